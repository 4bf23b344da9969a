#include "Helper/ssl/self_signed_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "Helper/host_name.h"
#include "Helper/net_address.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/openssl_handles.h"
#include "Helper/url.h"

namespace OrvixSrv::Certificates {
namespace {

using SSL::Bio;
using Certificate = std::unique_ptr<X509, SSL::X509Free>;
using Key = std::unique_ptr<EVP_PKEY, SSL::KeyFree>;
using Request = std::unique_ptr<X509_REQ, SSL::RequestFree>;

Bio memory_bio(std::vector<uint8_t> const& bytes) {
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::vector<uint8_t> drain(BIO* bio) {
    std::vector<uint8_t> out(BIO_ctrl_pending(bio));
    if (!out.empty()) {
        BIO_read(bio, out.data(), static_cast<int>(out.size()));
    }
    return out;
}

Certificate read_certificate(std::vector<uint8_t> const& bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    Bio bio = memory_bio(bytes);
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Every certificate block of the PEM text, re-encoded; key blocks and other text are dropped.
std::vector<uint8_t> certificates_only(std::vector<uint8_t> const& bytes) {
    Bio in = memory_bio(bytes);
    Bio out(BIO_new(BIO_s_mem()));
    while (Certificate certificate{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
        PEM_write_bio_X509(out.get(), certificate.get());
    }
    return drain(out.get());
}

// Protected values are unprotected; anything that does not unprotect is taken as it stands.
std::vector<uint8_t> plain_bytes(std::vector<uint8_t> const& bytes) {
    std::vector<uint8_t> plain;
    if (SSL::unprotect_data(bytes, plain)) {
        return plain;
    }
    return bytes;
}

ResultPair set_serial_number(X509* certificate) {
    std::array<unsigned char, 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, "RAND_bytes");
    }
    random[0] |= 0x80;
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> number(
        BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr), BN_free);
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) == nullptr) {
        return ResultPair(ErrorValue::CERTIFICATE, "BN_to_ASN1_INTEGER");
    }
    return ErrorValue::SUCCESS;
}

ResultPair add_extension(X509* subject, X509* issuer, int nid, std::string const& value, char const* failure) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        return ResultPair(ErrorValue::CERTIFICATE, failure);
    }
    int const added = X509_add_ext(subject, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, failure);
    }
    return ErrorValue::SUCCESS;
}

bool is_wildcard_or_loopback(std::string const& host) {
    return host == "0.0.0.0" || host == "127.0.0.1" || host == "::" || host == "::1" ||
           Net::is_loopback_address(host) != Net::kAddressNone;
}

}  // namespace

int64_t validity_seconds(Timespan validity) {
    int64_t const seconds = validity.nanoseconds() / 1'000'000'000;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return seconds >= 0 && seconds <= kMax ? seconds : kMax;
}

std::string alternative_names(std::vector<std::string> const& endpoints, LogList& logs) {
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1";
    names += ",DNS:" + Net::host_name();
    if (std::optional<std::string> const qualified = Net::fully_qualified_host_name()) {
        names += ",DNS:" + *qualified;
    }
    std::set<std::string> const addresses = Net::local_addresses(Net::kAddressNone);
    if (addresses.empty()) {
        logs.push_back(std::make_unique<Log>(Severity::Warning, kInvalidEndpoints, kServerDomain));
    }
    for (std::string const& address : addresses) {
        names += ",IP:" + address;
    }
    for (EndpointName const& name : endpoint_names(endpoints)) {
        names += (name.address ? ",IP:" : ",DNS:") + name.host;
    }
    return names;
}

std::vector<EndpointName> endpoint_names(std::vector<std::string> const& endpoints) {
    std::vector<EndpointName> names;
    for (std::string const& endpoint : endpoints) {
        std::string const host = Http::parse_url(endpoint).host;
        if (host.empty()) {
            continue;
        }
        bool const address = Net::address_family(host) != Net::kAddressNone;
        if (address && is_wildcard_or_loopback(host)) {
            continue;
        }
        names.push_back({address, host});
    }
    return names;
}

std::vector<std::string> hosts_to_add(std::vector<uint8_t> const& certificate_pem, std::vector<uint8_t> const& root_pem,
                                      std::vector<uint8_t> const& root_key_pem,
                                      std::vector<std::string> const& endpoints) {
    std::vector<std::string> missing;
    Certificate const certificate = read_certificate(certificate_pem);
    Certificate const root = read_certificate(root_pem);
    Key root_key;
    if (!root_key_pem.empty()) {
        Bio bio = memory_bio(root_key_pem);
        root_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }
    EVP_PKEY* const root_public = root ? X509_get0_pubkey(root.get()) : nullptr;
    bool const issued = certificate && root_key && root_public != nullptr &&
                        X509_check_private_key(root.get(), root_key.get()) == 1 &&
                        X509_verify(certificate.get(), root_public) == 1;
    // A key or signature that does not match leaves its reason on the thread's error queue.
    ERR_clear_error();
    if (!issued) {
        return missing;
    }
    for (EndpointName const& name : endpoint_names(endpoints)) {
        bool const named =
            name.address ? X509_check_ip_asc(certificate.get(), name.host.c_str(), 0) == 1
                         : X509_check_host(certificate.get(), name.host.data(), name.host.size(), 0, nullptr) == 1;
        if (!named && std::find(missing.begin(), missing.end(), name.host) == missing.end()) {
            missing.push_back(name.host);
        }
    }
    return missing;
}

ResultPair set_name(X509_NAME* name, std::string const& common_name) {
    auto add = [name](char const* field, std::string const& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<unsigned char const*>(value.c_str()), -1, -1, 0) == 1;
    };
    if (!add("C", kCountry) || !add("O", kOrganization) || !add("CN", common_name)) {
        return ResultPair(ErrorValue::CERTIFICATE, "X509_NAME_add_entry_by_txt");
    }
    return ErrorValue::SUCCESS;
}

ResultPair add_extensions(X509* subject, X509* issuer, std::vector<std::string> const& endpoints, LogList& logs) {
    bool const self_issued = subject == issuer;
    ResultPair result = add_extension(subject, issuer, NID_subject_alt_name, alternative_names(endpoints, logs),
                                      "X509V3_EXT_conf_nid/1");
    if (result == ErrorValue::SUCCESS) {
        result = add_extension(subject, issuer, NID_subject_key_identifier, "hash", "X509V3_EXT_conf_nid/2");
    }
    if (result == ErrorValue::SUCCESS) {
        result = add_extension(subject, issuer, NID_authority_key_identifier, "keyid:always", "X509V3_EXT_conf_nid/2a");
    }
    if (result == ErrorValue::SUCCESS) {
        result = add_extension(subject, issuer, NID_basic_constraints,
                               self_issued ? "critical,CA:TRUE" : "critical,CA:FALSE", "X509V3_EXT_conf_nid/3");
    }
    if (result == ErrorValue::SUCCESS) {
        result =
            add_extension(subject, issuer, NID_key_usage,
                          self_issued ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment",
                          "X509V3_EXT_conf_nid/4");
    }
    return result;
}

ResultPair create_certificate(X509*& certificate, EVP_PKEY*& key, X509* issuer, Timespan validity, int key_bits,
                              std::vector<std::string> const& endpoints, bool root_ca, LogList& logs) {
    certificate = nullptr;
    Key made_here;
    if (key == nullptr) {
        ResultPair const generated = SSL::generate_rsa_key(key, key_bits);
        made_here.reset(key);
        if (generated != ErrorValue::SUCCESS) {
            key = nullptr;
            return generated;
        }
    }
    Certificate made(X509_new());
    if (!made) {
        return ResultPair(ErrorValue::CERTIFICATE, "X509_new");
    }
    ResultPair result = set_serial_number(made.get());
    if (result == ErrorValue::SUCCESS &&
        (X509_set_version(made.get(), X509_VERSION_3) != 1 ||
         X509_gmtime_adj(X509_getm_notBefore(made.get()), 0) == nullptr ||
         X509_gmtime_adj(X509_getm_notAfter(made.get()), static_cast<long>(validity_seconds(validity))) == nullptr ||
         X509_set_pubkey(made.get(), key) != 1)) {
        result = ResultPair(ErrorValue::CERTIFICATE, "X509_set_pubkey");
    }
    if (result == ErrorValue::SUCCESS) {
        std::string const host = Net::host_name();
        result = set_name(X509_get_subject_name(made.get()), root_ca ? host + kRootSuffix : host);
    }
    if (result == ErrorValue::SUCCESS) {
        result = add_extensions(made.get(), issuer != nullptr ? issuer : made.get(), endpoints, logs);
    }
    if (result == ErrorValue::SUCCESS && root_ca) {
        if (X509_set_issuer_name(made.get(), X509_get_subject_name(made.get())) != 1 ||
            X509_sign(made.get(), key, EVP_sha256()) <= 0) {
            result = ResultPair(ErrorValue::CERTIFICATE, "X509_sign");
        }
    }
    if (result != ErrorValue::SUCCESS) {
        if (made_here) {
            key = nullptr;
        }
        return result;
    }
    made_here.release();
    certificate = made.release();
    return ErrorValue::SUCCESS;
}

ResultPair create_request(X509_REQ*& request, EVP_PKEY* key) {
    request = nullptr;
    Request made(X509_REQ_new());
    if (!made || X509_REQ_set_version(made.get(), 0) != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, "X509_REQ_set_version");
    }
    ResultPair const named = set_name(X509_REQ_get_subject_name(made.get()), Net::host_name());
    if (named != ErrorValue::SUCCESS) {
        return named;
    }
    if (X509_REQ_set_pubkey(made.get(), key) != 1) {
        return ResultPair(ErrorValue::CERTIFICATE, "X509_REQ_set_pubkey");
    }
    if (X509_REQ_sign(made.get(), key, EVP_sha256()) <= 0) {
        return ResultPair(ErrorValue::CERTIFICATE, "X509_REQ_sign");
    }
    request = made.release();
    return ErrorValue::SUCCESS;
}

ResultPair sign_request(X509*& certificate, X509_REQ* request, EVP_PKEY* root_key, X509* root, Timespan validity,
                        int key_bits, std::vector<std::string> const& endpoints, LogList& logs) {
    certificate = nullptr;
    Key public_key(X509_REQ_get_pubkey(request));
    if (!public_key || X509_REQ_verify(request, public_key.get()) != 1) {
        return ErrorValue::UNEXPECTED;
    }
    EVP_PKEY* key = public_key.get();
    X509* made_raw = nullptr;
    ResultPair const made_result = create_certificate(made_raw, key, root, validity, key_bits, endpoints, false, logs);
    Certificate made(made_raw);
    if (made_result != ErrorValue::SUCCESS) {
        return made_result;
    }
    if (X509_set_issuer_name(made.get(), X509_get_subject_name(root)) != 1) {
        return ErrorValue::UNEXPECTED;
    }
    // A root key that matches the new certificate would make the server certificate its own issuer.
    bool const same_key = X509_check_private_key(made.get(), root_key) == 1;
    // The expected mismatch leaves an entry on the thread's error queue that nobody else should read.
    ERR_clear_error();
    if (same_key) {
        return ErrorValue::UNEXPECTED;
    }
    if (X509_sign(made.get(), root_key, EVP_sha256()) <= 0) {
        return ErrorValue::UNEXPECTED;
    }
    certificate = made.release();
    return ErrorValue::SUCCESS;
}

ResultPair to_pem(std::vector<uint8_t>& certificate_bytes, std::vector<uint8_t>& key_bytes, X509* certificate,
                  EVP_PKEY* key) {
    certificate_bytes.clear();
    key_bytes.clear();
    Bio key_bio(BIO_new(BIO_s_mem()));
    if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        BIO_ctrl_pending(key_bio.get()) == 0) {
        return ResultPair(ErrorValue::CERTIFICATE, "BIO_ctrl_pending/1");
    }
    key_bytes = drain(key_bio.get());
    Bio certificate_bio(BIO_new(BIO_s_mem()));
    if (!certificate_bio || PEM_write_bio_X509(certificate_bio.get(), certificate) != 1 ||
        BIO_ctrl_pending(certificate_bio.get()) == 0) {
        return ResultPair(ErrorValue::CERTIFICATE, "BIO_ctrl_pending/2");
    }
    certificate_bytes = drain(certificate_bio.get());
    return ErrorValue::SUCCESS;
}

ResultPair create_server_certificate(std::vector<uint8_t>& root_certificate, std::vector<uint8_t>& root_key,
                                     std::vector<uint8_t>& certificate, std::vector<uint8_t>& key, Timespan validity,
                                     int key_bits, std::vector<std::string> const& endpoints) {
    LogList logs;
    Certificate root;
    Key root_private;
    if (!root_certificate.empty() && !root_key.empty()) {
        root = read_certificate(root_certificate);
        if (root) {
            Bio bio = memory_bio(root_key);
            root_private.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        }
        if (!root || !root_private) {
            root_key.clear();
        }
    }
    if (root_certificate.empty() || root_key.empty()) {
        X509* made = nullptr;
        EVP_PKEY* made_key = nullptr;
        ResultPair const result =
            create_certificate(made, made_key, nullptr, validity, key_bits, endpoints, true, logs);
        root.reset(made);
        root_private.reset(made_key);
        if (result != ErrorValue::SUCCESS) {
            return result;
        }
        ResultPair const written = to_pem(root_certificate, root_key, root.get(), root_private.get());
        if (written != ErrorValue::SUCCESS) {
            return written;
        }
    }
    EVP_PKEY* server_raw = nullptr;
    ResultPair result = SSL::generate_rsa_key(server_raw, key_bits);
    Key server_key(server_raw);
    if (result != ErrorValue::SUCCESS) {
        return result;
    }
    X509_REQ* request_raw = nullptr;
    result = create_request(request_raw, server_key.get());
    Request request(request_raw);
    if (result != ErrorValue::SUCCESS) {
        return result;
    }
    X509* server_raw_certificate = nullptr;
    result = sign_request(server_raw_certificate, request.get(), root_private.get(), root.get(), validity, key_bits,
                          endpoints, logs);
    Certificate server(server_raw_certificate);
    if (result != ErrorValue::SUCCESS) {
        return result;
    }
    result = to_pem(certificate, key, server.get(), server_key.get());
    if (result != ErrorValue::SUCCESS) {
        return result;
    }
    certificate.insert(certificate.end(), root_certificate.begin(), root_certificate.end());
    return ErrorValue::SUCCESS;
}

void export_certificate(std::vector<uint8_t> const& root_bytes, std::vector<uint8_t> const& certificate_bytes,
                        std::string const& passphrase, BinaryData& response) {
    std::vector<uint8_t> bytes = plain_bytes(certificate_bytes);
    if (bytes.empty()) {
        return;
    }
    Certificate certificate = read_certificate(bytes);
    if (!certificate) {
        std::vector<uint8_t> pem = SSL::pkcs12_certificate_pem(bytes, passphrase);
        if (!pem.empty()) {
            bytes = std::move(pem);
            certificate = read_certificate(bytes);
        }
    }
    if (!certificate) {
        return;
    }
    std::vector<uint8_t> body;
    char const* file_name = kCertificateFileName;
    std::vector<uint8_t> const root_plain = plain_bytes(root_bytes);
    if (Certificate root = read_certificate(root_plain)) {
        EVP_PKEY* root_public = X509_get0_pubkey(root.get());
        if (root_public != nullptr && X509_verify(certificate.get(), root_public) == 1) {
            body = certificates_only(root_plain);
            file_name = kChainFileName;
        }
    }
    if (file_name == kCertificateFileName) {
        body = certificates_only(bytes);
    }
    response.set_body(std::move(body));
    response.set_file_name(file_name);
    response.set_content_type(kPemContentType);
    response.set_flags(response.flags() | 4 | 8);
    if ((response.flags() & 8) != 0) {
        std::string const disposition = std::string("inline; filename=\"") + file_name + "\"";
        response.add_header("Content-Disposition", disposition.c_str());
    }
}

std::optional<Value> find_by_fingerprint(X509 const* reference, bool empty_matches, std::vector<Value> const& entries) {
    std::string const wanted = SSL::certificate_fingerprint(reference);
    for (Value const& entry : entries) {
        Binary const binary = ConstValueRef(entry).get_binary();
        if (binary.size == 0 || binary.data == nullptr) {
            if (empty_matches) {
                return entry;
            }
            return std::nullopt;
        }
        Certificate const certificate = read_certificate(std::vector<uint8_t>(binary.data, binary.data + binary.size));
        if (certificate && !wanted.empty() && SSL::certificate_fingerprint(certificate.get()) == wanted) {
            return entry;
        }
    }
    return std::nullopt;
}

bool is_acceptable_peer(X509 const* certificate, int verify_error, bool pinned) {
    if (certificate == nullptr || X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
        return false;
    }
    switch (verify_error) {
    case X509_V_OK: return true;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return pinned;
    default: return false;
    }
}

}  // namespace OrvixSrv::Certificates
