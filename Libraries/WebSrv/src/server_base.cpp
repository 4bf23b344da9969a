/*
 * Builds the TLS context that a web server's connections share. The constructor looks up the
 * command host's side of the given host and, when TLS is wanted, runs configure_tls(), which
 * throws instead of leaving a half-configured server behind. Certificate, key and DH parameters
 * arrive as PEM bytes in memory and pass through the use_... helpers, which return false on
 * failure. The OpenSSL error queue links the two levels: a helper leaves its errors there, and
 * configure_tls() either reports or clears them. password_callback() remains registered for
 * encrypted keys.
 */
#include "WebSrv/server_base.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/memory.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/openssl_handles.h"
#include "WebSrv/command_host.h"
#include "WebSrv/endpoint_status.h"

namespace OrvixWebSrv {

using OrvixSrv::ErrorValue;
using OrvixSrv::HmiSrvException;
using OrvixSrv::ResultPair;

namespace {

using OrvixSrv::SSL::Bio;

// Takes the oldest queued error, usually the root cause, and drops the rest so that a later
// OpenSSL call does not find them. The text is cut to fit the 256 bytes, terminator included.
std::string library_error() {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    ERR_clear_error();
    return text.data();
}

// The BIO reads the vector's bytes in place without copying them, so the vector must outlive it
// and stay unchanged.
Bio memory_bio(std::vector<uint8_t> const& bytes) {
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The server certificate first, then the rest of the chain.
bool use_certificate_chain(SSL_CTX* context, std::vector<uint8_t> const& chain) {
    Bio bio = memory_bio(chain);
    X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (leaf == nullptr) {
        return false;
    }
    // OpenSSL takes its own reference to the leaf, so ours is released whether or not the call
    // succeeded.
    int const used = SSL_CTX_use_certificate(context, leaf);
    X509_free(leaf);
    // Chain certificates left from an earlier call are removed, or the loop below would append to
    // them.
    if (used != 1 || SSL_CTX_clear_chain_certs(context) != 1) {
        return false;
    }
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The add0 form takes over the reference on success only; a refused certificate is still
        // ours to free.
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            return false;
        }
    }
    // The end of the text is the expected way out of the loop; anything else is a broken block.
    unsigned long const last = ERR_peek_last_error();
    // When no further PEM block is found, the reader queues PEM_R_NO_START_LINE. That is cleared
    // as a normal end, while other errors stay queued for library_error().
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    return last == 0;
}

bool use_private_key(SSL_CTX* context, std::vector<uint8_t> const& key) {
    Bio bio = memory_bio(key);
    // Uses the passphrase callback registered on the context, so configure_tls() has to install it
    // before it calls this.
    EVP_PKEY* private_key = PEM_read_bio_PrivateKey(bio.get(), nullptr, SSL_CTX_get_default_passwd_cb(context),
                                                    SSL_CTX_get_default_passwd_cb_userdata(context));
    if (private_key == nullptr) {
        return false;
    }
    // With a certificate already in the context, OpenSSL refuses a key that does not match it;
    // hence the chain is loaded first. The context holds its own reference to the key.
    int const used = SSL_CTX_use_PrivateKey(context, private_key);
    EVP_PKEY_free(private_key);
    return used == 1;
}

bool use_temp_dh(SSL_CTX* context, std::vector<uint8_t> const& parameters) {
    Bio bio = memory_bio(parameters);
    EVP_PKEY* dh = PEM_read_bio_Parameters(bio.get(), nullptr);
    if (dh == nullptr) {
        return false;
    }
    // The set0 form takes ownership on success, so the parameters are freed here only on failure.
    if (SSL_CTX_set0_tmp_dh_pkey(context, dh) != 1) {
        EVP_PKEY_free(dh);
        return false;
    }
    return true;
}

}  // namespace

// Members are initialised in the order the class declares them. context_ reads command_host_,
// which must therefore be declared before it. A null host is accepted without TLS and leaves
// context_ a default Context.
ServerBase::ServerBase(OrvixSrv::IOrvixSrvExtHost* host, bool tls)
    : tls_library_(OrvixSrv::SSL::OpenSslInit::instance()), tls_context_(boost::asio::ssl::context::tls), host_(host),
      command_host_(dynamic_cast<OrvixSrv::ICommandHost*>(host)),
      context_(command_host_ != nullptr ? command_host_->server_context() : OrvixSrv::Context()), tls_(tls) {
    if (tls_) {
        configure_tls();
    }
}

ServerBase::~ServerBase() = default;

void ServerBase::configure_tls() {
    SSL_CTX* const context = tls_context_.native_handle();
    if (host_ == nullptr || command_host_ == nullptr) {
        throw HmiSrvException(ErrorValue::WEBSERVER_UNEXPECTED, "no host");
    }
    SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_RENEGOTIATION);
    // The options alone leave versions the options do not name (and future defaults) to the library.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "set_min_proto_version");
    }
    boost::system::error_code installed;
    // The callback captures this, so the object must stay at its address for as long as the
    // context can ask for a passphrase.
    tls_context_.set_password_callback(
        [this](std::size_t max_length, boost::asio::ssl::context::password_purpose purpose) {
            return password_callback(max_length, purpose);
        },
        installed);
    if (installed) {
        throw std::system_error(installed, "set_password_callback");
    }

    std::vector<uint8_t> key;
    std::vector<uint8_t> chain;
    std::string passphrase;
    // The guards are set up before the loader fills the buffers, so that an exit by exception is
    // covered too.
    OrvixSrv::Memory::Wiped<std::vector<uint8_t>> const wipe_key(key);
    OrvixSrv::Memory::Wiped<std::vector<uint8_t>> const wipe_chain(chain);
    OrvixSrv::Memory::Wiped<std::string> const wipe_passphrase(passphrase);
    ResultPair const loaded = OrvixSrv::SSL::load_server_certificate(
        *host_, context_, command_host_->is_creator_or_ide_mode(), key, chain, passphrase);
    // INVALID_PARAMETER does not end the setup here; whether the loaded bytes are usable is
    // decided by the certificate step below.
    if (loaded != ErrorValue::SUCCESS && loaded != ErrorValue::INVALID_PARAMETER) {
        throw HmiSrvException(loaded);
    }

    // The loaded chain may be a PKCS#12 bundle instead of PEM text. An empty result means that it
    // is taken as PEM, with the separately loaded key.
    std::vector<uint8_t> bundle_chain = OrvixSrv::SSL::pkcs12_certificate_pem(chain, passphrase);
    OrvixSrv::Memory::Wiped<std::vector<uint8_t>> const wipe_bundle_chain(bundle_chain);
    std::vector<uint8_t> bundle_key;
    OrvixSrv::Memory::Wiped<std::vector<uint8_t>> const wipe_bundle_key(bundle_key);
    bool const bundle = !bundle_chain.empty();
    if (bundle) {
        bundle_key = OrvixSrv::SSL::pkcs12_private_key_pem(chain, passphrase);
    }
    // Both arms are lvalues of the same type, so the references bind to the guarded buffers. A
    // copy made here would escape the wiping.
    std::vector<uint8_t> const& used_chain = bundle ? bundle_chain : chain;
    std::vector<uint8_t> const& used_key = bundle ? bundle_key : key;

    if (!use_certificate_chain(context, used_chain)) {
        throw HmiSrvException(ErrorValue::WEBSERVER_UNEXPECTED,
                              std::string(kCertificateChainRefused) + ": " + library_error());
    }
    if (!used_key.empty() && !use_private_key(context, used_key)) {
        ERR_clear_error();
        throw HmiSrvException(ErrorValue::WEBSERVER_UNEXPECTED, "use private key");
    }

    std::vector<uint8_t> dh = host_->get_config_value(context_, kConfigTempDh);
    std::vector<uint8_t> plain_dh;
    // If unprotecting fails, the configured value is used unchanged as PEM. An empty value skips
    // the DH step.
    if (OrvixSrv::SSL::unprotect_data(dh, plain_dh)) {
        dh.swap(plain_dh);
    }
    if (!dh.empty() && !use_temp_dh(context, dh)) {
        ERR_clear_error();
        throw HmiSrvException(ErrorValue::WEBSERVER_UNEXPECTED, "use temp dh");
    }
}

// Returns an empty passphrase on failure, after wiping whatever was read and logging the result's
// text. A result without text counts as success.
std::string ServerBase::password_callback(std::size_t max_length,
                                          boost::asio::ssl::context::password_purpose /*purpose*/) {
    std::string passphrase;
    bool const unprotect = command_host_ == nullptr || !command_host_->is_creator_or_ide_mode();
    ResultPair const result =
        host_ == nullptr ? ResultPair(ErrorValue::INVALID_PARAMETER, "SSL_NO_PASSPHRASE")
                         : OrvixSrv::SSL::read_key_passphrase(context_, *host_, passphrase, unprotect, max_length);
    std::string const name = result.text() != nullptr ? result.text() : "";
    if (name.empty()) {
        return passphrase;
    }
    OrvixSrv::Memory::secure_zero(passphrase.data(), passphrase.size());
    OrvixSrv::Log(OrvixSrv::Severity::Error, name.c_str(), OrvixSrv::kServerDomain);
    return {};
}

}  // namespace OrvixWebSrv
