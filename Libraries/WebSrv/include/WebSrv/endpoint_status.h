#pragma once

// The start record of one endpoint: what the trial bind of the web server reports and what the
// configuration keeps per endpoint URL after a start. Both sides see it here, since neither links the other.

#include <cstdint>
#include <string>

namespace OrvixWebSrv {

enum class EndpointState : uint8_t {
    Started = 0,
    SocketError = 1,
    AddressFamilyUnsupported = 2,
    AddressInUse = 3,
    AccessDenied = 4,
    // Set by the endpoint start, never by the probe.
    Failed = 5,
};

// How the web server's TLS listener begins the text of a certificate chain it could not use; the
// configuration reports a start that failed so as an invalid certificate.
inline constexpr char kCertificateChainRefused[] = "use certificate chain";

struct EndpointStatus {
    EndpointState state = EndpointState::Started;
    // The socket error number, for SocketError only.
    int32_t error = 0;
    // Left empty and 0 by the probe; the endpoint start fills them where it needs to.
    std::string text;
    int32_t result = 0;
};

}  // namespace OrvixWebSrv
