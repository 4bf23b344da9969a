// A test-only authentication extension for the OAuth 2.0 login cases: registered for its own domain (the
// provider's authentication domain), it accepts a login only when the signed login data the server attached
// verifies with the server's OAuth signature public key (oauthSignaturePublicKey of its start data) and names
// the user that logs in. Anything else, a password login included, is refused.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"

namespace {

using namespace OrvixSrv;

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so the '=' signs are subtracted at the end: "TQ==" decodes to length 3, minus 2, leaving one
// byte.
std::vector<uint8_t> base64_decode(std::string const& text) {
    std::vector<uint8_t> out(text.size());
    int const length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
    // Malformed text becomes an empty vector, the same result as empty text; init relies on this
    // to refuse an unusable key.
    if (length < 0) return {};
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// Checks a SHA-256 signature over the text with a key given as PEM text. A key that cannot be
// parsed counts as a failed check, so the caller has a single outcome to handle.
bool verifies(std::vector<uint8_t> const& public_pem, std::string const& text, std::vector<uint8_t> const& signature) {
    BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    // The parsed key does not depend on the BIO, so it can go before the key is tested; BIO_free
    // accepts null.
    BIO_free(bio);
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // OpenSSL answers 1 for a match but 0 or a negative number otherwise, so the results are
    // compared with 1 instead of being used as booleans.
    bool const good = context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                      EVP_DigestVerify(context, signature.data(), signature.size(),
                                       reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return good;
}

class SignedLoginCheck final : public IOrvixSrvAuthListener {
public:
    // Runs from cheap to costly: the payload's shape, then its signature, and only then the name
    // inside it, so nothing in the payload is believed before the signature holds.
    ErrorValue on_login(Context const& context, Value& credentials) override {
        ConstValueRef const data = ConstValueRef(credentials)["oauth"]["2.0"];
        ConstValueRef const payload = data["payload"];
        if (payload.type() != ValueType::Map && payload.type() != ValueType::Struct) return ErrorValue::AUTH_FAILED;
        std::string text;
        // The signature is checked over this re-encoded JSON, so it matches only if the signer
        // signed exactly the text that encode_json produces.
        if (payload.encode_json(text) != ErrorValue::SUCCESS) return ErrorValue::AUTH_FAILED;
        if (!verifies(public_key, text, base64_decode(data["signature"].get_string()))) return ErrorValue::AUTH_FAILED;
        std::string const valid = payload["validUserName"].get_string();
        std::string const user = ConstValueRef(credentials)["userName"].get_string();
        // The signed name may be bare or qualified: for user "bob" in domain "Dom", both "bob" and
        // "Dom::bob" are accepted.
        std::string const qualified = std::string(context.domain()) + "::" + user;
        return valid == user || valid == qualified ? ErrorValue::SUCCESS : ErrorValue::AUTH_FAILED;
    }
    ErrorValue on_logout(Context const&) override { return ErrorValue::SUCCESS; }

    std::vector<uint8_t> public_key;
};

class OAuthTestAuth final : public IOrvixSrvExt {
public:
    // The host holds a pointer to listener_, which is a member, so it is unregistered here while
    // it still exists. The context is rebuilt from the domain name that init stored.
    ~OAuthTestAuth() override {
        Context const context(domain_.c_str());
        host()->unregister_listener(context, &listener_);
    }

    ResultPair init(Context const& context, Value const& start) override {
        domain_ = context.domain();
        // The key is in place before the listener is registered, so no login can reach it without
        // one. After decoding, the bytes are still PEM text, which verifies parses at each login.
        listener_.public_key = base64_decode(ConstValueRef(start)["oauthSignaturePublicKey"].get_string());
        if (listener_.public_key.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, "no OAuth signature key");
        ErrorValue const registered = host()->register_listener(context, &listener_);
        if (registered != ErrorValue::SUCCESS) return ResultPair(registered, "registering the login check failed");
        return ResultPair();
    }

    String error_string(ErrorValue code) override {
        return String(("OAuth test login error " + std::to_string(static_cast<int32_t>(code))).c_str());
    }

private:
    std::string domain_;
    SignedLoginCheck listener_;
};

}  // namespace

ORVIX_EXTENSION_ENTRY ErrorValue ext_get_api_version(int32_t* version) {
    if (version == nullptr) return ErrorValue::INVALID_PARAMETER;
    *version = OrvixSrv::kApiVersion;
    return ErrorValue::SUCCESS;
}

ORVIX_EXTENSION_ENTRY ErrorValue ext_create(IOrvixSrvExtHost* host, IOrvixSrvExt** extension) {
    if (host == nullptr || extension == nullptr) return ErrorValue::INVALID_PARAMETER;
    initialize_api(host);
    *extension = new (std::nothrow) OAuthTestAuth;
    // The nothrow new turns a failed allocation into a null pointer, reported here as an error
    // code.
    return *extension == nullptr ? ErrorValue::EXTENSION_LOAD : ErrorValue::SUCCESS;
}
