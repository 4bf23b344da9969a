/*
 * Computes SHA-256 and MD5 digests, renders them as lower-case hex and compares byte strings
 * without an early exit. The file digest feeds blocks through an incremental MD5 object, whose
 * set-up, update and finish steps share one library context. A failing step shows in the return
 * value: an empty string, no value or false.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "Helper/ssl/digests.h"
#include "Helper/ssl/openssl_handles.h"
#include "text_chars.h"

namespace OrvixSrv::SSL {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

}  // namespace

std::string hex_of_bytes(uint8_t const* data, std::size_t length) {
    std::string text;
    if (data == nullptr) {
        return text;
    }
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: the byte 0x3C gives '3' and then 'c', so the text is twice as long as
        // the data.
        text.push_back(kLowerHexDigits[data[i] >> 4]);
        text.push_back(kLowerHexDigits[data[i] & 0x0F]);
    }
    return text;
}

std::string sha256_hex(uint8_t const* data, std::size_t length) {
    if (data == nullptr || length == 0) {
        return kSha256OfEmpty;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    unsigned int digest_length = 0;
    if (EVP_Digest(data, length, digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length != SHA256_DIGEST_LENGTH) {
        // An empty string marks a failed digest, since a real result has 64 characters.
        return {};
    }
    return hex_of_bytes(digest, digest_length);
}

std::string sha256_hex_of(std::string_view text) {
    return sha256_hex(reinterpret_cast<uint8_t const*>(text.data()), text.size());
}

std::optional<std::string> file_md5_hex(std::string const& path) {
    // Read mode refuses a directory, which would otherwise read as an empty file.
    File::FileHandle const handle = File::open(path, File::kModeRead, File::kShareRead);
    if (handle == File::kNullHandle) {
        return std::nullopt;
    }
    Md5Digest digest;
    File::BinaryManaged block;
    block.set_binary(1);
    int64_t offset = 0;
    bool ok = true;
    // read_chunk moves the offset on, and the loop ends once it is no longer above zero. The block
    // is hashed before that test, so the last piece read counts too.
    do {
        ok = File::read_chunk(block, handle, offset, static_cast<int64_t>(kMd5FileBlock)) &&
             digest.update(block.data(), block.size());
    } while (ok && offset > 0);
    // Closed before the outcome is looked at, so that a failed read or update does not leak the
    // handle.
    File::close(handle);
    uint8_t result[kMd5Length];
    if (!ok || !digest.finish(result)) {
        return std::nullopt;
    }
    return hex_of_bytes(result, kMd5Length);
}

// A failed set-up is not reported here: the context is taken over only after MD5 has been
// initialised, and update() and finish() return false while the member is null.
Md5Digest::Md5Digest() {
    DigestContext context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1) {
        context_ = context.release();
    }
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(context_); }

bool Md5Digest::update(uint8_t const* data, std::size_t length) {
    if (context_ == nullptr) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return EVP_DigestUpdate(context_, data, length) == 1;
}

bool Md5Digest::finish(uint8_t (&digest)[kMd5Length]) {
    if (context_ == nullptr) {
        return false;
    }
    // The library writes into a buffer large enough for its longest digest; the caller's array is
    // touched only after the length has proved right.
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, buffer, &length) != 1 || length != kMd5Length) {
        return false;
    }
    std::copy(buffer, buffer + kMd5Length, digest);
    return true;
}

bool constant_time_equals(std::span<uint8_t const> a, std::span<uint8_t const> b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Equal lengths are settled by now, so two empty inputs match without handing their possibly
    // null pointers to the library.
    if (a.empty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    return constant_time_equals(std::span(reinterpret_cast<uint8_t const*>(a.data()), a.size()),
                                std::span(reinterpret_cast<uint8_t const*>(b.data()), b.size()));
}

}  // namespace OrvixSrv::SSL
