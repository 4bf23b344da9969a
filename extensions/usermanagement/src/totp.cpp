/*
 * Computes and checks time-based one-time codes, and seals the secret behind them under the
 * account's password. verify decodes the base32 secret, refuses a code that is already in the
 * caller's ExpiringSet, compares the code with those of the neighbouring time steps and puts a
 * match into the set. The set guards its entries with a mutex, since a timer thread removes them
 * later. encrypt_secret writes its key derivation costs next to the ciphertext, and decrypt_secret
 * reads them back from there. All codes take their time from TotpClock, which can be pinned.
 */
#include "totp.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "Helper/base64.h"
#include "Helper/secure_random.h"
#include "Helper/ssl/digests.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// The smallest 64-bit value marks an unpinned clock, so one atomic holds both the state and the
// time, and that value itself cannot be pinned.
constexpr int64_t kUnpinned = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> pinned_seconds{kUnpinned};

// These costs apply to newly sealed secrets only. Stored ones carry their own, so changing the
// constants leaves them readable.
constexpr uint32_t kSecretPasses = 2;
constexpr uint32_t kSecretMemoryKib = 19456;
constexpr uint32_t kSecretLanes = 1;

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

Bytes bytes_of(ConstValueRef text_value) {
    char const* const text = text_value.type() == ValueType::String ? text_value.get_string() : nullptr;
    if (text == nullptr) return {};
    return OrvixSrv::Encoding::base64_decode(text);
}

}  // namespace

int64_t TotpClock::now_seconds() {
    // Loaded once, so a pin call between the test and the return cannot make the marker itself
    // come back as the time.
    int64_t const pinned = pinned_seconds.load();
    if (pinned != kUnpinned) return pinned;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void TotpClock::pin(std::optional<int64_t> seconds) { pinned_seconds.store(seconds ? *seconds : kUnpinned); }

Bytes base32_decode(std::string_view text) {
    std::size_t const first_pad = text.find('=');
    std::string_view const body = text.substr(0, first_pad);
    if (body.empty()) return {};
    std::size_t const remainder = body.size() % 8;
    // Whole bytes never end in a group of 1, 3 or 6 characters: one character holds only 5 bits,
    // and three hold 15, which is still one byte and already fits in two.
    if (remainder == 1 || remainder == 3 || remainder == 6) return {};
    // Padding may be left out, but if present it must fill the last group of eight exactly:
    // "MY======" has two characters and six pads. A body that is already a multiple of eight takes
    // none.
    if (first_pad != std::string_view::npos) {
        std::string_view const padding = text.substr(first_pad);
        if (padding.find_first_not_of('=') != std::string_view::npos) return {};
        std::size_t expected = 0;
        switch (remainder) {
        case 2: expected = 6; break;
        case 4: expected = 4; break;
        case 5: expected = 3; break;
        case 7: expected = 1; break;
        default: return {};
        }
        if (padding.size() != expected || text.size() % 8 != 0) return {};
    }
    Bytes out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char const c : body) {
        int const value = base32_value(c);
        if (value < 0) return {};
        // For "MY" the values are 12 and 24: the buffer becomes 12 * 32 + 24 = 408 with 10 bits,
        // 408 >> 2 gives the byte 102 ('f'), and two zero bits remain.
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // Left-over bits must be zero, so that each byte string has one spelling: "MZ" would also give
    // 'f' but leaves a 1 and is refused.
    if (buffer != 0) return {};
    return out;
}

// ---- ExpiringSet

TOTP::ExpiringSet::ExpiringSet() = default;

TOTP::ExpiringSet::~ExpiringSet() {
    // The pending expiry jobs refer to this object: they end (aborted) before the entries go.
    pool_.stop(5000, false);
}

// The search and the insertion share one lock, so of two threads adding the same value just one
// gets true. verify relies on this.
bool TOTP::ExpiringSet::insert(std::string const& value, int64_t lifetime_seconds) {
    uint64_t id = 0;
    {
        std::lock_guard const lock(mutex_);
        for (Entry const& entry : entries_) {
            if (entry.value == value) return false;
        }
        id = next_id_++;
        entries_.push_back(Entry{value, id});
    }
    // The delay is in milliseconds. The job carries copies of the id and value, because the
    // caller's string may be gone when it runs, and it is posted after the lock is released, as
    // expire takes the same mutex.
    pool_.post_delayed(lifetime_seconds * 1000, [this, id, value](OrvixSrv::TimerError) { expire(id, value); });
    return true;
}

bool TOTP::ExpiringSet::contains(std::string const& value) const {
    std::lock_guard const lock(mutex_);
    for (Entry const& entry : entries_) {
        if (entry.value == value) return true;
    }
    return false;
}

void TOTP::ExpiringSet::expire(uint64_t id, std::string const& value) {
    std::lock_guard const lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id == id && it->value == value) {
            entries_.erase(it);
            return;
        }
    }
}

// ---- Codes

std::string TOTP::generate(std::span<uint8_t const> key, int64_t offset_seconds) {
    // Integer division numbers the 30-second steps: second 59 falls into step 59 / 30 = 1, second
    // 60 into step 2.
    int64_t const counter = (kTimeOffset + TotpClock::now_seconds() + offset_seconds) / kPeriod;
    uint8_t message[8];
    // The counter is hashed as eight bytes, most significant first, so step 1 becomes seven zero
    // bytes and a 1.
    for (int i = 7; i >= 0; --i) message[7 - i] = static_cast<uint8_t>(static_cast<uint64_t>(counter) >> (i * 8));
    std::optional<Bytes> const mac = hmac_sha1(key, message);
    if (!mac || mac->size() != 20) return std::string();
    Bytes const& h = *mac;
    // The low four bits of the last byte pick a start from 0 to 15, so the four bytes read end at
    // index 18 at the latest, within the 20 checked above. The 0x7f mask drops the top bit and
    // leaves a 31-bit number.
    unsigned const o = h[19] & 0x0f;
    uint32_t const v = (static_cast<uint32_t>(h[o] & 0x7f) << 24) | (static_cast<uint32_t>(h[o + 1]) << 16) |
                       (static_cast<uint32_t>(h[o + 2]) << 8) | static_cast<uint32_t>(h[o + 3]);
    uint32_t modulus = 1;
    for (uint16_t i = 0; i < kDigits; ++i) modulus *= 10;
    std::string code = std::to_string(v % modulus);
    // Leading zeros belong to the code: a remainder of 4711 must come out as "004711" to match
    // what the user types.
    if (code.size() < kDigits) code.insert(0, kDigits - code.size(), '0');
    return code;
}

std::string TOTP::used_token_key(std::string_view code, std::string_view account) {
    std::string key(account);
    key.append(code);
    return key;
}

bool TOTP::is_used(std::string_view code, std::string_view account, ExpiringSet const& used) {
    return used.contains(used_token_key(code, account));
}

bool TOTP::verify(std::string_view code, std::string_view secret, std::string_view account, ExpiringSet& used) {
    Bytes const key = base32_decode(secret);
    if (key.empty()) return false;
    if (is_used(code, account, used)) return false;
    // With a window of 8 this tries 17 steps, from 240 seconds back to 240 seconds ahead.
    for (int64_t step = -static_cast<int64_t>(kWindow); step <= static_cast<int64_t>(kWindow); ++step) {
        std::string const candidate = generate(key, step * kPeriod);
        if (candidate.size() == code.size() && OrvixSrv::SSL::constant_time_equals(candidate, code)) {
            // The insertion decides the result: if two logins present the same code at once, both
            // may pass the is_used test above, but only the first to insert succeeds.
            return used.insert(used_token_key(code, account), kUsedLifetime);
        }
    }
    return false;
}

// ---- Stored secrets

Value encrypt_secret(std::string_view secret, std::string_view password) {
    // Salt and nonce are drawn anew for each call, so sealing the same secret twice gives
    // different results. GCM must not see a nonce twice under one key.
    std::optional<Bytes> const salt = OrvixSrv::SSL::random_bytes(16);
    std::optional<Bytes> const iv = OrvixSrv::SSL::random_bytes(12);
    if (!salt || !iv) return Value();
    std::optional<Bytes> const key =
        argon2id_derive(password, *salt, kSecretPasses, kSecretMemoryKib, kSecretLanes, 32);
    if (!key) return Value();
    std::optional<Bytes> const sealed = aes_256_gcm_encrypt(*key, *iv, as_bytes(secret));
    if (!sealed) return Value();

    Value stored;
    ValueRef(stored).set_type(ValueType::Struct);
    OrvixSrv::ObjectView const members = ValueRef(stored).get_object();
    members.insert("configuration", Value(0));
    members.insert("algorithm", Value(0));
    members.insert("version", Value(1));
    members.insert("salt", Value(OrvixSrv::Encoding::base64_encode(*salt)));
    members.insert("iterations", Value(static_cast<int>(kSecretPasses)));
    members.insert("memoryCost", Value(static_cast<int>(kSecretMemoryKib)));
    members.insert("parallelism", Value(static_cast<int>(kSecretLanes)));
    members.insert("iv", Value(OrvixSrv::Encoding::base64_encode(*iv)));
    members.insert("value", Value(OrvixSrv::Encoding::base64_encode(*sealed)));
    return stored;
}

namespace {

bool is_integer(ConstValueRef value) {
    switch (value.type()) {
    case ValueType::Int:
    case ValueType::Int64:
    case ValueType::UInt32:
    case ValueType::UInt64: return true;
    default: return false;
    }
}

}  // namespace

std::optional<std::string> decrypt_secret(ConstValueRef stored, std::string_view password) {
    Bytes const sealed = bytes_of(stored["value"]);
    Bytes const iv = bytes_of(stored["iv"]);
    if (sealed.empty() || iv.empty()) return std::nullopt;
    ConstValueRef const version = stored["version"];
    std::optional<Bytes> plain;
    // A non-zero low byte of the version selects Argon2id with AES-GCM. A missing or non-integer
    // version counts as the older form.
    if (is_integer(version) && (version.get_int64() & 0xff) != 0) {
        Bytes const salt = bytes_of(stored["salt"]);
        uint32_t const passes = stored["iterations"].get_uint32();
        uint32_t const memory = stored["memoryCost"].get_uint32();
        uint32_t const lanes = stored["parallelism"].get_uint32();
        if (salt.empty() || passes == 0 || memory == 0 || lanes == 0) return std::nullopt;
        std::optional<Bytes> const key = argon2id_derive(password, salt, passes, memory, lanes, 32);
        if (!key) return std::nullopt;
        plain = aes_256_gcm_decrypt(*key, iv, sealed);
    } else {
        if (iv.size() < 16) return std::nullopt;
        // The older form hashes the password only up to its first zero byte; without one, find
        // returns npos and substr keeps the whole text.
        std::string_view const text = password.substr(0, password.find('\0'));
        std::string const digest = sha256_hex_of_bytes(as_bytes(text));
        if (digest.size() < 32) return std::nullopt;
        // The key is the first 32 characters of the hex digest as text, not decoded bytes.
        // Decoding them would yield 16 bytes and make existing secrets unreadable.
        plain = aes_256_cbc_decrypt(as_bytes(std::string_view(digest).substr(0, 32)),
                                    std::span<uint8_t const>(iv).first(16), sealed);
    }
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

bool has_secret(ConstValueRef stored) {
    ConstValueRef const value = stored["value"];
    return value.type() == ValueType::String && value.get_string() != nullptr && value.get_string()[0] != '\0';
}

bool is_old_secret(ConstValueRef stored) {
    if (stored.type() != ValueType::Struct || !has_secret(stored)) return false;
    ConstValueRef const version = stored["version"];
    // Stricter than decrypt_secret: only a low byte of exactly 1 is current, though any non-zero
    // one is read with the newer scheme.
    return !(is_integer(version) && (version.get_int64() & 0xff) == 1);
}

}  // namespace OrvixUserManagement
