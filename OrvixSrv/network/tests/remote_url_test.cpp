// How a REMOTESERVERS URL is reached: which transport its parsed scheme picks, and the URL the connection
// then uses.

#include <gtest/gtest.h>

#include <string>

#include "network/remote_server.h"

namespace OrvixSrv::s2s {
namespace {

TEST(RemoteUrl, the_scheme_as_parsed_picks_the_transport_whatever_its_case) {
    struct Case {
        char const* url;
        RemoteTransport transport;
    };
    Case const cases[] = {
        {"ws://127.0.0.1:8080/", RemoteTransport::Plain},
        {"http://127.0.0.1:8080/", RemoteTransport::Plain},
        {"WS://127.0.0.1:8080/", RemoteTransport::Plain},
        {"wss://127.0.0.1:8443/", RemoteTransport::Tls},
        {"https://127.0.0.1:8443/", RemoteTransport::Tls},
        // The test of the text would have sent these plainly, the password with them.
        {"WSS://127.0.0.1:8443/", RemoteTransport::Tls},
        {"HTTPS://127.0.0.1:8443/", RemoteTransport::Tls},
        // A host whose name holds "wss" is no reason for TLS, nor is a path that holds "https".
        {"ws://wssgate.example:8080/", RemoteTransport::Plain},
        {"ws://127.0.0.1:8080/https", RemoteTransport::Plain},
        // Without a scheme the connection's own ("ws") is taken.
        {"127.0.0.1:8080/x", RemoteTransport::Plain},
        {"ftp://127.0.0.1/", RemoteTransport::Refused},
        {"wsx://127.0.0.1/", RemoteTransport::Refused},
        {"", RemoteTransport::Refused},
        {"ws:///OrvixServer", RemoteTransport::Refused},
    };
    for (Case const& c : cases) EXPECT_EQ(remote_transport(c.url), c.transport) << c.url;
}

TEST(RemoteUrl, normalisation_gives_the_scheme_of_the_transport_and_the_loopback_address_for_localhost) {
    struct Case {
        char const* url;
        bool secure;
        char const* expected;
    };
    Case const cases[] = {
        {"127.0.0.1:8080/OrvixServer", false, "ws://127.0.0.1:8080/OrvixServer"},
        {"127.0.0.1:8080/OrvixServer", true, "wss://127.0.0.1:8080/OrvixServer"},
        {"https://server.example:8443/x", true, "wss://server.example:8443/x"},
        {"http://server.example:8080/x", false, "ws://server.example:8080/x"},
        {"http://localhost:8080/path?a=1", false, "ws://127.0.0.1:8080/path?a=1"},
        {"ws://LOCALHOST:9000/", false, "ws://127.0.0.1:9000/"},
        {"ws://localhost:9000", false, "ws://127.0.0.1:9000"},
        // A WebSocket scheme stays, also when it disagrees with the connection's.
        {"ws://127.0.0.1:8080/", true, "ws://127.0.0.1:8080/"},
        {"wss://127.0.0.1:8443/", false, "wss://127.0.0.1:8443/"},
        {"WSS://10.0.0.5:8443/", true, "wss://10.0.0.5:8443/"},
    };
    for (Case const& c : cases) EXPECT_EQ(normalize_remote_url(c.url, c.secure), c.expected) << c.url;
}

}  // namespace
}  // namespace OrvixSrv::s2s
