/*
 * Draws random bytes from OpenSSL, retrying a failed draw a fixed number of times, and returns
 * them raw, as a 32-bit number or as hex text, the last under a mutex held for each draw.
 */
#include "Helper/secure_random.h"

#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "text_chars.h"

namespace OrvixSrv::SSL {

namespace {

constexpr int kAttempts = 10;
constexpr int kHexTokenAttempts = 11;
constexpr std::size_t kHexTokenBytes = 64;

constinit std::mutex g_hex_token_mutex;

// The count is narrowed to int for OpenSSL, so it must fit in one.
bool fill(uint8_t* buffer, std::size_t count, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (::RAND_bytes(buffer, static_cast<int>(count)) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::vector<uint8_t>> random_bytes(std::size_t count) {
    if (count > kMaxRandomBytes) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(count);
    // Zero bytes skips the draw and yields an empty vector, distinct from the nullopt of a
    // failure.
    if (count != 0 && !fill(bytes.data(), count, kAttempts)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<uint32_t> random_uint32() {
    uint8_t bytes[sizeof(uint32_t)];
    if (!fill(bytes, sizeof(bytes), kAttempts)) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

ErrorValue generate_random_hex(std::string& out) {
    uint8_t bytes[kHexTokenBytes];
    for (int attempt = 0; attempt < kHexTokenAttempts; ++attempt) {
        bool filled = false;
        {
            std::lock_guard lock(g_hex_token_mutex);
            filled = ::RAND_bytes(bytes, sizeof(bytes)) == 1;
        }
        if (filled) {
            std::string text;
            text.reserve(2 * sizeof(bytes));
            for (uint8_t const byte : bytes) {
                // High half first: 0xA7 picks digits 10 and 7, so 64 bytes become 128 characters.
                text += kLowerHexDigits[byte >> 4];
                text += kLowerHexDigits[byte & 0xF];
            }
            // Assigned only after a successful draw, so a failure leaves the caller's string
            // unchanged.
            out = std::move(text);
            return ErrorValue::SUCCESS;
        }
    }
    return ErrorValue::CREATE_SESSION;
}

}  // namespace OrvixSrv::SSL
