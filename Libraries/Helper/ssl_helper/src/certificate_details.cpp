/*
 * Builds the details record of a parsed certificate from its names, validity, serial number,
 * digest, public key and alternative names. A small table links the signature algorithm's name to
 * a hash; the fingerprint is computed with that hash and the record shows its name. Missing values
 * are treated in two ways: subject, common name, issuer and public key are left out when empty,
 * while version, serial number, thumbprint and the algorithm members are inserted even as empty
 * text. An unreadable validity time throws, and no record is returned.
 */
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string_view>

#include "Helper/ssl/certificates.h"
#include "Helper/ssl/digests.h"
#include "Helper/ssl/openssl_handles.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv::SSL {

namespace {

// The hash names that a signature algorithm's short name may hold, searched in this order.
struct HashName {
    // Looked for anywhere inside the algorithm's short name: "RSA-SHA256" contains "SHA256" and so
    // selects SHA-256. "RSASSA-PSS" contains none of the names and selects no hash.
    char const* in_algorithm;
    char const* digest_name;
    // The library's getter rather than its result, which lets the table be a compile-time
    // constant; it is called when a digest is made.
    EVP_MD const* (*digest)();
};
constexpr std::array<HashName, 5> kHashNames = {{
    {"SHA1", "sha1", EVP_sha1},
    {"SHA224", "sha224", EVP_sha224},
    {"SHA256", "sha256", EVP_sha256},
    {"SHA384", "sha384", EVP_sha384},
    {"SHA512", "sha512", EVP_sha512},
}};

// UTCTime: YYMMDDHHMMSSZ.
constexpr std::size_t kUtcTimeLength = 13;
// Two-digit years below the pivot belong to the 2000s and the others to the 1900s: 49 gives 2049
// and 50 gives 1950.
constexpr int kUtcCenturyPivot = 50;

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio, &data);
    return length > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string signature_algorithm(X509 const* certificate) {
    // The short name comes from the library's static table and must not be freed. An algorithm the
    // library does not know has the short name "UNDEF", which matches no hash.
    char const* name = OBJ_nid2sn(X509_get_signature_nid(certificate));
    return name != nullptr ? name : std::string();
}

// The UTF-8 text of a name entry's data; none for an entry without data or one that does not convert.
bool entry_text(X509_NAME_ENTRY const* entry, std::string& text) {
    ASN1_STRING const* data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr) {
        return false;
    }
    // The conversion allocates this buffer, so it is freed once the text is copied. An entry of
    // length 0 still succeeds with an empty text, and callers must allow for that.
    unsigned char* utf8 = nullptr;
    int const length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0 || utf8 == nullptr) {
        return false;
    }
    text.assign(reinterpret_cast<char const*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

bool is_common_name(X509_NAME_ENTRY const* entry) {
    return OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName;
}

bool two_digits(std::string_view text, std::size_t at, int& value) {
    // The length is tested first, so the indexing stays inside the text. `value` is left untouched
    // when the test fails.
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') {
        return false;
    }
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

// "YYYY-MM-DDTHH:MM:SSZ" from the ASN.1 time's text, "" when that is too short to hold one.
std::string iso_time_text(ASN1_TIME const* time) {
    if (time == nullptr) {
        return {};
    }
    // The view borrows the time's own bytes and is valid only while `time` lives; the result is
    // assembled as a separate string.
    std::string_view const raw(reinterpret_cast<char const*>(ASN1_STRING_get0_data(time)),
                               static_cast<std::size_t>(ASN1_STRING_length(time)));
    if (raw.size() < kUtcTimeLength) {
        return {};
    }
    std::string year;
    std::size_t position = 0;
    // The length alone tells the two forms apart: 13 characters have a two-digit year, anything
    // longer is read with a four-digit year. Apart from the two-digit year no characters are
    // checked here; that is left to the time parser.
    if (raw.size() == kUtcTimeLength) {
        int two = 0;
        if (!two_digits(raw, 0, two)) {
            return {};
        }
        year = std::to_string(two < kUtcCenturyPivot ? 2000 + two : 1900 + two);
        position = 2;
    } else {
        year = std::string(raw.substr(0, 4));
        position = 4;
    }
    // Month, day, hour, minute and second. They start at offsets 2, 4, 6, 8 and 10 after a
    // two-digit year and at 4, 6, 8, 10 and 12 after a four-digit one. The shortest texts that get
    // here have 13 and 14 characters, so all five pairs are complete.
    std::string_view const pair[5] = {raw.substr(position, 2), raw.substr(position + 2, 2), raw.substr(position + 4, 2),
                                      raw.substr(position + 6, 2), raw.substr(position + 8, 2)};
    std::string text = year;
    text.append("-").append(pair[0]).append("-").append(pair[1]).append("T").append(pair[2]).append(":");
    text.append(pair[3]).append(":").append(pair[4]).append("Z");
    return text;
}

Timestamp validity_time(ASN1_TIME const* time) {
    // The reader's "invalid argument" for an unreadable time leaves the details record unmade.
    return Timestamp(Time::parse_time_or_throw(iso_time_text(time)));
}

std::string serial_number_text(X509 const* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    if (number == nullptr) {
        return {};
    }
    // Upper-case hex with two digits per byte: a serial number of 10 reads "0A" and 4660 reads
    // "1234". The text is allocated by the library and released with OPENSSL_free.
    char* hex = BN_bn2hex(number);
    BN_free(number);
    if (hex == nullptr) {
        return {};
    }
    std::string text(hex);
    OPENSSL_free(hex);
    return text;
}

std::string public_key_text(X509 const* certificate) {
    // Borrowed from the certificate, hence a raw pointer and no owning handle. The result is the
    // library's readable, multi-line print of the key, not PEM.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    Bio bio(BIO_new(BIO_s_mem()));
    if (key == nullptr || !bio || EVP_PKEY_print_public(bio.get(), key, 0, nullptr) != 1) {
        return {};
    }
    return bio_text(bio.get());
}

void add_alternative_names(ObjectView members, X509 const* certificate) {
    // A certificate without the extension gets no member at all, whereas one whose extension
    // cannot be decoded gets an empty list.
    if (X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) < 0) {
        return;
    }
    Value list;
    // A view into `list`, so all names must be added before `list` is moved into the record.
    VectorView const names = list.ensure_vector();
    auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general == nullptr) {
        members.insert(kDetailAlternativeNames, std::move(list));
        return;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        GENERAL_NAME const* name = sk_GENERAL_NAME_value(general, i);
        std::string text;
        if (name->type == GEN_DNS) {
            unsigned char* utf8 = nullptr;
            int const length = ASN1_STRING_to_UTF8(&utf8, name->d.dNSName);
            if (length > 0 && utf8 != nullptr) {
                text.assign(reinterpret_cast<char const*>(utf8), static_cast<std::size_t>(length));
            }
            // Freed outside the length test because an empty name may still have a buffer; freeing
            // a null pointer does nothing.
            OPENSSL_free(utf8);
        } else if (name->type == GEN_IPADD && name->d.iPAddress != nullptr) {
            int const length = ASN1_STRING_length(name->d.iPAddress);
            unsigned char const* address = ASN1_STRING_get0_data(name->d.iPAddress);
            char buffer[INET6_ADDRSTRLEN] = {};
            // The byte count decides the family: 4 for IPv4, 16 for IPv6. Any other length leaves
            // the text empty and the entry is skipped, as are other kinds of name such as e-mail
            // addresses. IPv6 gets the square brackets it needs as a host in a URL.
            if (length == 4 && ::inet_ntop(AF_INET, address, buffer, sizeof(buffer)) != nullptr) {
                text = buffer;
            } else if (length == 16 && ::inet_ntop(AF_INET6, address, buffer, sizeof(buffer)) != nullptr) {
                text = std::string("[") + buffer + "]";
            }
        }
        if (!text.empty()) {
            names << Value(std::string_view(text));
        }
    }
    GENERAL_NAMES_free(general);
    members.insert(kDetailAlternativeNames, std::move(list));
}

void set_text(ObjectView members, char const* member, std::string const& text) {
    // Inserts empty text as well, so the member is present whatever the certificate holds.
    members.insert(member, Value(std::string_view(text)));
}

void set_if_not_empty(ObjectView members, char const* member, std::string const& text) {
    if (!text.empty()) {
        set_text(members, member, text);
    }
}

}  // namespace

std::string common_name(X509_NAME const* name) {
    int const count = name != nullptr ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY const* entry = X509_NAME_get_entry(name, i);
        std::string text;
        // An empty or unconvertible common name does not end the search; the next entry is tried.
        // A null name has a count of 0 and gives "".
        if (entry != nullptr && is_common_name(entry) && entry_text(entry, text) && !text.empty()) {
            return text;
        }
    }
    return {};
}

std::string name_one_line(X509_NAME const* name) {
    std::string common;
    std::string rest;
    int const count = name != nullptr ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY const* entry = X509_NAME_get_entry(name, i);
        std::string text;
        if (entry == nullptr || !entry_text(entry, text)) {
            continue;
        }
        if (is_common_name(entry)) {
            // A later common name replaces an earlier one, unlike in `common_name`. Entries CN=a,
            // O=Plant, CN=b, C=DE give "b, Plant, DE".
            common = text;
        } else {
            if (!rest.empty()) {
                rest += ", ";
            }
            rest += text;
        }
    }
    if (!common.empty() && !rest.empty()) {
        return common + ", " + rest;
    }
    // At most one of the two parts has text here, so no separator is added; with neither the
    // result is "".
    return common.empty() ? rest : common;
}

std::string certificate_fingerprint(X509 const* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    std::string const algorithm = signature_algorithm(certificate);
    for (HashName const& hash : kHashNames) {
        if (algorithm.find(hash.in_algorithm) == std::string::npos) {
            continue;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The digest covers the whole encoded certificate. With SHA-256 it is 32 bytes and so 64
        // hex digits; the buffer has room for the library's longest digest.
        if (X509_digest(certificate, hash.digest(), digest, &length) != 1) {
            return {};
        }
        return hex_of_bytes(digest, length);
    }
    return {};
}

Value certificate_details(X509 const* certificate) {
    if (certificate == nullptr) {
        return Value();
    }
    Value details;
    // A view into `details`: the inserts below fill the record that is returned.
    ObjectView const members = details.ensure_object();
    set_if_not_empty(members, kDetailSubject, name_one_line(X509_get_subject_name(certificate)));
    set_if_not_empty(members, kDetailCommonName, common_name(X509_get_subject_name(certificate)));
    set_if_not_empty(members, kDetailIssuer, name_one_line(X509_get_issuer_name(certificate)));
    // If either time cannot be read, the exception leaves the function and the partly filled
    // record is destroyed.
    members.insert(kDetailValidTo, Value(validity_time(X509_get0_notAfter(certificate))));
    members.insert(kDetailValidFrom, Value(validity_time(X509_get0_notBefore(certificate))));
    // The encoded version counts from 0, so a stored 2 is shown as "3".
    set_text(members, kDetailVersion, std::to_string(X509_get_version(certificate) + 1));
    set_text(members, kDetailSerialNumber, serial_number_text(certificate));
    set_text(members, kDetailThumbprint, certificate_fingerprint(certificate));

    std::string const algorithm = signature_algorithm(certificate);
    std::string digest_name;
    for (HashName const& hash : kHashNames) {
        if (Strings::icontains(algorithm, hash.in_algorithm)) {
            // The first match wins and ends the search. Without a match the name stays empty and
            // is inserted like that.
            digest_name = hash.digest_name;
            break;
        }
    }
    // Both members show the same name because `certificate_fingerprint` uses the hash of the
    // signature algorithm.
    set_text(members, kDetailThumbprintAlgorithm, digest_name);
    set_text(members, kDetailSignatureHashAlgorithm, digest_name);
    set_text(members, kDetailSignatureAlgorithm, algorithm);
    set_if_not_empty(members, kDetailPublicKey, public_key_text(certificate));
    add_alternative_names(members, certificate);
    return details;
}

}  // namespace OrvixSrv::SSL
