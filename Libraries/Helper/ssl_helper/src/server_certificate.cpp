#include <openssl/crypto.h>

#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/tls.h"

#include "key_material.h"

namespace OrvixSrv::SSL {

namespace {

constexpr char kNoPassphrase[] = "SSL_NO_PASSPHRASE";
constexpr char kPassphraseNotDecrypted[] = "SSL_ERROR_DECRYPT";
constexpr char kPassphraseTooLong[] = "SSL_PASSPHRASE_INVALID";
constexpr char kKeyNotDecrypted[] = "ssl key";
constexpr char kCertificateNotDecrypted[] = "ssl certificate";
constexpr char kEmptyCertificate[] = "empty ssl certificate";

std::vector<uint8_t> config_bytes(IOrvixSrvExtHost& host, Context const& context, char const* name) {
    Value value = host.get_config_value(context, name);
    std::vector<uint8_t> bytes = value;
    value.clear();
    return bytes;
}

// A secret that may stand plainly in the configuration: a value that is already protected is unprotected;
// a plain one is used as read and replaced at once by its protected form, so it does not stay at rest in
// the clear. The stored value is left alone when it cannot be protected.
void take_plain_secret(IOrvixSrvExtHost& host, Context const& context, char const* name, std::vector<uint8_t>& stored,
                       std::vector<uint8_t>& out) {
    out.clear();
    if (stored.empty()) {
        return;
    }
    if (unprotect_data(stored, out)) {
        return;
    }
    out = stored;
    std::vector<uint8_t> sealed;
    if (protect_data(stored, sealed)) {
        Value const protected_value(Binary{sealed.size(), sealed.data()});
        host.set_config_value(context, name, &protected_value);
    }
}

}  // namespace

ResultPair read_key_passphrase(Context const& context, IOrvixSrvExtHost& host, std::string& passphrase, bool unprotect,
                               uint64_t max_length) {
    passphrase.clear();
    std::vector<uint8_t> stored = config_bytes(host, context, kConfigKeyPassword);
    if (stored.empty()) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kNoPassphrase);
    }
    std::vector<uint8_t> plain;
    if (unprotect) {
        if (!unprotect_data(stored, plain)) {
            wipe(stored);
            return ResultPair(ErrorValue::INVALID_PARAMETER, kPassphraseNotDecrypted);
        }
    } else {
        take_plain_secret(host, context, kConfigKeyPassword, stored, plain);
    }
    wipe(stored);
    passphrase.assign(plain.begin(), plain.end());
    wipe(plain);
    if (max_length != 0 && passphrase.size() >= max_length) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kPassphraseTooLong);
    }
    return ResultPair(ErrorValue::SUCCESS);
}

ResultPair load_server_certificate(IOrvixSrvExtHost& host, Context const& context, bool stored_plainly,
                                   std::vector<uint8_t>& key, std::vector<uint8_t>& certificate,
                                   std::string& passphrase) {
    std::vector<uint8_t> stored_key = config_bytes(host, context, kConfigKey);
    std::vector<uint8_t> stored_certificate = config_bytes(host, context, kConfigCertificate);
    if (stored_plainly) {
        take_plain_secret(host, context, kConfigKey, stored_key, key);
        take_plain_secret(host, context, kConfigCertificate, stored_certificate, certificate);
    } else {
        key.clear();
        if (!stored_key.empty() && !unprotect_data(stored_key, key)) {
            wipe(stored_key);
            return ResultPair(ErrorValue::DECRYPT, kKeyNotDecrypted);
        }
        certificate.clear();
        if (!stored_certificate.empty() && !unprotect_data(stored_certificate, certificate)) {
            wipe(stored_key);
            return ResultPair(ErrorValue::DECRYPT, kCertificateNotDecrypted);
        }
    }
    wipe(stored_key);
    if (certificate.empty()) {
        return ResultPair(ErrorValue::WEBSERVER_UNEXPECTED, kEmptyCertificate);
    }
    return read_key_passphrase(context, host, passphrase, !stored_plainly, 0);
}

}  // namespace OrvixSrv::SSL
