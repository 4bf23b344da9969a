/*
 * Turns stored certificate bytes into a details record and PEM text. One reader handles PEM and
 * another handles PKCS#12; the details functions try PEM first and open the bytes as a container
 * only when that result is not a success. The two functions that return a single PEM run the same
 * container reader and drop its other outputs. Key text passes through a memory buffer and local
 * vectors, which are wiped when a later step fails.
 */
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string_view>

#include "Helper/hmi_srv_exception.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/openssl_handles.h"

#include "key_material.h"

namespace OrvixSrv::SSL {

namespace {

constexpr char kUnreadablePem[] = "Unable to read pem.";
constexpr char kUnparsablePem[] = "Unable to parse pem.";
constexpr char kInvalidPassphrase[] = "Invalid passphrase.";

Bio read_bio(std::vector<uint8_t> const& bytes) {
    // An empty buffer would make the library measure a NUL-terminated text instead.
    if (bytes.empty()) {
        // An empty memory buffer gives the PEM reader nothing to find, so empty input fails like
        // any other unreadable text.
        return Bio(BIO_new(BIO_s_mem()));
    }
    // The library reads the vector's memory in place, so the vector must stay alive and unchanged
    // for as long as the returned handle is used.
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Moves the memory buffer's content into `out`; with `secret` the buffer is wiped before it is freed.
bool take_bio_bytes(BIO* bio, std::vector<uint8_t>& out, bool secret) {
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio, &data);
    // An encoder that wrote nothing counts as a failure, so callers never take an empty vector for
    // a finished PEM.
    if (length <= 0 || data == nullptr) {
        return false;
    }
    // The bytes still belong to the BIO here; they are copied before the wipe below destroys them.
    out.assign(data, data + length);
    if (secret) {
        OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    }
    return true;
}

}  // namespace

ResultPair read_pem_certificate(Value& details, std::vector<uint8_t> const& bytes) {
    Bio bio = read_bio(bytes);
    // The callback takes the place of the library's default one, which would ask for a passphrase
    // on the terminal and could block the server.
    std::unique_ptr<X509, X509Free> certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)
                                                    : nullptr);
    if (!certificate) {
        return ResultPair(ErrorValue::CERTIFICATE_NOT_VALID, kUnreadablePem);
    }
    // An unreadable validity time throws from here. `read_certificate_info` does not catch it, so
    // such a certificate is not tried as a container afterwards.
    details = certificate_details(certificate.get());
    if (details.empty()) {
        return ResultPair(ErrorValue::CERTIFICATE_NOT_VALID, kUnparsablePem);
    }
    return ResultPair(ErrorValue::SUCCESS);
}

ResultPair read_pkcs12(Value& details, std::vector<uint8_t> const& container, std::string const& passphrase,
                       std::vector<uint8_t>& key_pem, std::vector<uint8_t>& certificate_pem) {
    // Both outputs are emptied before the first return, so no failure can leave a caller with the
    // key or certificate of an earlier call.
    wipe(key_pem);
    certificate_pem.clear();
    ResultPair const failure(ErrorValue::CERTIFICATE, kInvalidPassphrase);

    // The decoder advances the pointer it is given, so it gets a separate cursor. Empty input
    // skips the call because data() may then be null.
    unsigned char const* cursor = container.data();
    std::unique_ptr<PKCS12, Pkcs12Free> parsed(
        container.empty() ? nullptr : d2i_PKCS12(nullptr, &cursor, static_cast<long>(container.size())));
    if (!parsed) {
        return failure;
    }
    EVP_PKEY* raw_key = nullptr;
    X509* raw_certificate = nullptr;
    STACK_OF(X509)* raw_chain = nullptr;
    int const opened = PKCS12_parse(parsed.get(), passphrase.c_str(), &raw_key, &raw_certificate, &raw_chain);
    // The raw results go into handles before `opened` is looked at, so each return below frees
    // whatever the library handed out.
    std::unique_ptr<EVP_PKEY, KeyFree> key(raw_key);
    std::unique_ptr<X509, X509Free> certificate(raw_certificate);
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(raw_chain);
    // Without a private key the library matches no certificate to it and lists them all as the chain;
    // the container's own certificate is then the first one.
    if (opened == 1 && !key && !certificate && chain && sk_X509_num(chain.get()) > 0) {
        // Shifting removes the certificate from the stack. Otherwise both this handle and the
        // chain's deleter would free it.
        certificate.reset(sk_X509_shift(chain.get()));
    }
    if (opened != 1 || !certificate) {
        return failure;
    }

    // This may throw for an unreadable validity time; both PEM outputs are still empty then. When
    // a later encoding step fails, `details` keeps the record set here.
    details = certificate_details(certificate.get());
    // The PEM texts are collected in local vectors and handed over together at the end, so a
    // failing certificate step cannot leave a key in the caller's output.
    std::vector<uint8_t> key_bytes;
    if (key) {
        Bio bio(BIO_new(BIO_s_mem()));
        // The null cipher is what makes the PKCS#8 output unencrypted, so neither a passphrase nor
        // a callback is needed.
        bool const written =
            bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        // The buffer is wiped whether or not the key came out whole.
        bool const taken = bio && take_bio_bytes(bio.get(), key_bytes, true);
        if (!written || !taken) {
            wipe(key_bytes);
            return failure;
        }
    }
    std::vector<uint8_t> certificate_bytes;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1 ||
        !take_bio_bytes(bio.get(), certificate_bytes, false)) {
        wipe(key_bytes);
        return failure;
    }
    // Moving hands over the vector's own buffer, so no second copy of the key text is left behind
    // to wipe.
    key_pem = std::move(key_bytes);
    certificate_pem = std::move(certificate_bytes);
    return ResultPair(ErrorValue::SUCCESS);
}

Value read_certificate_info(std::vector<uint8_t> const& bytes, std::string const& passphrase) {
    Value details;
    if (read_pem_certificate(details, bytes) == ErrorValue::SUCCESS) {
        return details;
    }
    std::vector<uint8_t> key_pem;
    std::vector<uint8_t> certificate_pem;
    ResultPair result = read_pkcs12(details, bytes, passphrase, key_pem, certificate_pem);
    // The key was only a by-product of reading the details. It is wiped before the result is
    // checked, so the throwing path is covered too.
    wipe(key_pem);
    if (result != ErrorValue::SUCCESS) {
        throw HmiSrvException(std::move(result));
    }
    return details;
}

Value certificate_info(std::vector<uint8_t> const& bytes, std::string const& passphrase) {
    try {
        // Covers both kinds of exception: the one for bytes that neither reader accepts and the
        // one for a validity time that cannot be read.
        return read_certificate_info(bytes, passphrase);
    } catch (...) {
        return Value();
    }
}

void collect_certificate_host_names(Value const& details, std::set<std::string>& names) {
    if (details.type() != ValueType::Map && details.type() != ValueType::Struct) return;
    ConstValueRef const record(details);
    ConstValueRef const name = record[kDetailCommonName];
    if (name.type() == ValueType::String && !std::string_view(name.get_string()).empty()) {
        // The set merges repeats: a common name "hmi" with the alternatives "hmi", "" and "plant"
        // adds just "hmi" and "plant".
        names.insert(std::string(name.get_string()));
    }
    ConstValueRef const alternatives = record[kDetailAlternativeNames];
    if (alternatives.type() != ValueType::Vector) return;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        ConstValueRef const alternative = alternatives[i];
        if (alternative.type() == ValueType::String && !std::string_view(alternative.get_string()).empty()) {
            names.insert(std::string(alternative.get_string()));
        }
    }
}

std::vector<uint8_t> pkcs12_certificate_pem(std::vector<uint8_t> const& container, std::string const& passphrase) {
    Value details;
    std::vector<uint8_t> key_pem;
    std::vector<uint8_t> certificate_pem;
    try {
        // The result can be ignored because a failed read leaves `certificate_pem` empty, which is
        // this function's own sign of failure.
        read_pkcs12(details, container, passphrase, key_pem, certificate_pem);
    } catch (...) {
        certificate_pem.clear();
    }
    wipe(key_pem);
    return certificate_pem;
}

std::vector<uint8_t> pkcs12_private_key_pem(std::vector<uint8_t> const& container, std::string const& passphrase) {
    Value details;
    std::vector<uint8_t> key_pem;
    std::vector<uint8_t> certificate_pem;
    try {
        // A container without a private key also gives an empty vector, so a caller cannot tell
        // that case from a failed read.
        read_pkcs12(details, container, passphrase, key_pem, certificate_pem);
    } catch (...) {
        wipe(key_pem);
    }
    return key_pem;
}

}  // namespace OrvixSrv::SSL
