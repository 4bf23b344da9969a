#pragma once

// The server's layer over the TLS library: the one library instance with the providers the server needs,
// the cipher policy of every TLS context the server creates, and the server certificate, key and key
// passphrase read from the configuration.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv::SSL {

inline constexpr char const kTls12CipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
inline constexpr char const kTls13CipherSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Configuration keys of the server certificate.
inline constexpr char const kConfigKey[] = "KEY";
inline constexpr char const kConfigCertificate[] = "CERTIFICATE";
inline constexpr char const kConfigKeyPassword[] = "KEYPASSWORD";

// Keeps the "legacy" and the "default" provider of the default library context loaded. The modules are
// taken from the library's own module directory, never from the program's directory or a path in the
// environment, so nobody who can write beside the program can place code in the server. One instance per
// process, shared by everything that may use TLS or the legacy algorithms.
class OpenSslInit {
public:
    // Throws std::runtime_error("Initializing OpenSSL failed") when a provider does not load.
    OpenSslInit();
    ~OpenSslInit();
    OpenSslInit(OpenSslInit const&) = delete;
    OpenSslInit& operator=(OpenSslInit const&) = delete;
    OpenSslInit(OpenSslInit&&) = delete;
    OpenSslInit& operator=(OpenSslInit&&) = delete;

    // Made on the first call and kept until the program exits; a failed start is tried again by the next
    // call. Safe from any thread.
    static std::shared_ptr<OpenSslInit> instance();

private:
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
};

// Sets the TLS 1.2 cipher list and the TLS 1.3 cipher suites above; a null context is ignored. Throws
// std::runtime_error when the library refuses either.
void set_cipher_lists(SSL_CTX* context);

// Reads "KEYPASSWORD" into `passphrase`. INVALID_PARAMETER with "SSL_NO_PASSPHRASE" when it is empty,
// "SSL_ERROR_DECRYPT" when `unprotect` is set and it does not unprotect, "SSL_PASSPHRASE_INVALID" when
// `max_length` is not 0 and the passphrase has that many bytes or more (it is still in `passphrase`).
// Without `unprotect` a passphrase that is stored plainly is written back protected at once.
ResultPair read_key_passphrase(Context const& context, IOrvixSrvExtHost& host, std::string& passphrase, bool unprotect,
                               uint64_t max_length);

// Reads "KEY", "CERTIFICATE" and the passphrase. Normally all are stored protected and are unprotected here
// (DECRYPT "ssl key" or "ssl certificate" when they do not). With `stored_plainly` the values may stand
// plainly in the configuration; each such value is written back protected at once and used as read, and
// one that is already protected is unprotected. WEBSERVER_UNEXPECTED "empty ssl certificate" for no
// certificate; an empty key is allowed. The rest is `read_key_passphrase`.
ResultPair load_server_certificate(IOrvixSrvExtHost& host, Context const& context, bool stored_plainly,
                                   std::vector<uint8_t>& key, std::vector<uint8_t>& certificate,
                                   std::string& passphrase);

}  // namespace OrvixSrv::SSL
