#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Helper/ssl/digests.h"

namespace OrvixSrv::SSL {

namespace {

constexpr char kReadKeyStep[] = "PEM_read_bio_PrivateKey";
constexpr char kInitStep[] = "EVP_DigestSignInit";
constexpr char kUpdateStep[] = "EVP_DigestSignUpdate";
constexpr char kFinalStep[] = "EVP_DigestSignFinal";
constexpr char kSignFailurePrefix[] = "Error while executing ";
constexpr char kSignFailureSuffix[] =
    ". Signature key might be broken. You can generate a new one by deleting the old.";

}  // namespace

Signer::Signer(std::vector<uint8_t> const& key_pem) : key_pem_(key_pem) {
    context_ = EVP_MD_CTX_new();
    BIO* bio = key_pem_.empty() ? nullptr : BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
    if (bio != nullptr) {
        // An empty passphrase callback: an encrypted key must fail here, never prompt on the terminal.
        key_ = PEM_read_bio_PrivateKey(
            bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
        BIO_free(bio);
    }
    if (key_ == nullptr) {
        error_ = kReadKeyStep;
        return;
    }
    if (context_ == nullptr || EVP_DigestSignInit(context_, nullptr, EVP_sha256(), nullptr, key_) != 1) {
        error_ = kInitStep;
    }
}

Signer::~Signer() {
    EVP_MD_CTX_free(context_);
    EVP_PKEY_free(key_);
    if (!key_pem_.empty()) {
        OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
    }
}

bool Signer::update(std::vector<uint8_t> data) {
    if (error_ || key_ == nullptr || data.empty()) {
        return true;
    }
    if (EVP_DigestSignUpdate(context_, data.data(), data.size()) != 1) {
        error_ = kUpdateStep;
        return false;
    }
    return true;
}

ResultPair Signer::sign(SignatureBuffer& out) {
    out = SignatureBuffer{};
    if (!error_) {
        std::size_t length = 0;
        unsigned char* buffer = nullptr;
        if (EVP_DigestSignFinal(context_, nullptr, &length) != 1 ||
            (buffer = static_cast<unsigned char*>(OPENSSL_malloc(length))) == nullptr ||
            EVP_DigestSignFinal(context_, buffer, &length) != 1) {
            // Nothing is handed out on failure, so the caller has nothing to release.
            OPENSSL_free(buffer);
            error_ = kFinalStep;
        } else {
            out.length = length;
            out.data = buffer;
        }
    }
    if (error_) {
        return ResultPair(ErrorValue::CERTIFICATE, kSignFailurePrefix + *error_ + kSignFailureSuffix);
    }
    return ResultPair(ErrorValue::SUCCESS);
}

}  // namespace OrvixSrv::SSL
