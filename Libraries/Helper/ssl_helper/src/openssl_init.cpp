#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "Helper/ssl/tls.h"

namespace OrvixSrv::SSL {

namespace {

constexpr char kLegacyProvider[] = "legacy";
constexpr char kDefaultProvider[] = "default";
constexpr char kInitFailed[] = "Initializing OpenSSL failed";
constexpr char kTls12Failed[] = "Unable to set TLS 1.2 cipher list";
constexpr char kTls13Failed[] = "Unable to set TLS 1.3 cipher suites";

}  // namespace

OpenSslInit::OpenSslInit() {
    // The library's own module directory, fixed when it was built: provider modules are code that runs in
    // the server, so neither the program's directory nor OPENSSL_MODULES may choose them.
    char const* const modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    if (modules == nullptr || OSSL_PROVIDER_set_default_search_path(nullptr, modules) != 1) {
        throw std::runtime_error(kInitFailed);
    }
    legacy_ = OSSL_PROVIDER_load(nullptr, kLegacyProvider);
    default_ = OSSL_PROVIDER_load(nullptr, kDefaultProvider);
    if (legacy_ == nullptr || default_ == nullptr) {
        // The destructor does not run for a constructor that throws.
        if (legacy_ != nullptr) {
            OSSL_PROVIDER_unload(legacy_);
        }
        if (default_ != nullptr) {
            OSSL_PROVIDER_unload(default_);
        }
        throw std::runtime_error(kInitFailed);
    }
}

OpenSslInit::~OpenSslInit() {
    if (legacy_ != nullptr) {
        OSSL_PROVIDER_unload(legacy_);
    }
    if (default_ != nullptr) {
        OSSL_PROVIDER_unload(default_);
    }
}

std::shared_ptr<OpenSslInit> OpenSslInit::instance() {
    // A constructor that throws leaves the static uninitialised, so the next call tries again.
    static std::shared_ptr<OpenSslInit> const the_instance = std::make_shared<OpenSslInit>();
    return the_instance;
}

void set_cipher_lists(SSL_CTX* context) {
    if (context == nullptr) {
        return;
    }
    if (SSL_CTX_set_cipher_list(context, kTls12CipherList) != 1) {
        throw std::runtime_error(kTls12Failed);
    }
    if (SSL_CTX_set_ciphersuites(context, kTls13CipherSuites) != 1) {
        throw std::runtime_error(kTls13Failed);
    }
}

}  // namespace OrvixSrv::SSL
