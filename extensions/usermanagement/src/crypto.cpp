/*
 * Turns passwords, keys and byte spans into hashes, MACs and AES results through libargon2 and
 * libcrypto. The Argon2id calls funnel into argon2id_derive_keyed, which waits on a process-wide
 * semaphore and updates two shared atomic counters; the other functions keep no state between
 * calls. A refused argument or a failing library call ends as nullopt or an empty string. The AES
 * functions each own a cipher context for one call and follow EVP's order of init, update and
 * final, with the GCM tag read after the final step or set before it.
 */
#include "crypto.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <semaphore>
#include <thread>

namespace OrvixUserManagement {

namespace {

// Upper bound of the semaphore's type; argon2id_slots() clamps to it because a larger starting
// count would break the semaphore's precondition.
constexpr std::ptrdiff_t kMaxSlots = 1024;

std::counting_semaphore<kMaxSlots>& argon2_slots_semaphore() {
    // Built on first use, so the slot count is read once and then stays fixed for the process.
    static std::counting_semaphore<kMaxSlots> slots(static_cast<std::ptrdiff_t>(argon2id_slots()));
    return slots;
}

// Counts derivations that hold a slot; threads still waiting in acquire() are not included.
std::atomic<unsigned> in_flight{0};
std::atomic<unsigned> peak_in_flight{0};

// Holds one derivation slot for its lifetime.
class SlotGuard {
public:
    SlotGuard() {
        argon2_slots_semaphore().acquire();
        unsigned const now = in_flight.fetch_add(1) + 1;
        unsigned seen = peak_in_flight.load();
        // A failed exchange reloads seen, so the loop ends once this value is stored or another
        // thread has stored one at least as high. With now 3 and seen 2, a concurrent store of 4
        // fails the exchange, sets seen to 4 and stops the loop.
        while (now > seen && !peak_in_flight.compare_exchange_weak(seen, now)) {}
    }
    // The count drops before the slot is released. In the other order a woken waiter could count
    // itself first and push the peak above the number of slots.
    ~SlotGuard() {
        in_flight.fetch_sub(1);
        argon2_slots_semaphore().release();
    }
    SlotGuard(SlotGuard const&) = delete;
    SlotGuard& operator=(SlotGuard const&) = delete;
};

// Lets unique_ptr free the context on every early return of the AES functions.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// libargon2 reads through non-const pointers but never writes the inputs.
uint8_t* mutable_data(std::span<uint8_t const> bytes) {
    // An empty span becomes null, which libargon2 accepts only together with a length of 0.
    return bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data());
}

}  // namespace

unsigned argon2id_slots() {
    unsigned const cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the number is unknown; the lower bound of 1 keeps
    // the first acquire() from blocking forever.
    return std::clamp(cores, 1u, static_cast<unsigned>(kMaxSlots));
}

unsigned argon2id_peak_in_flight() { return peak_in_flight.load(); }

// Restarts from the derivations now running instead of zero, since those have already passed the
// update in SlotGuard.
void reset_argon2id_peak() { peak_in_flight.store(in_flight.load()); }

// The result is a view into text and owns nothing, so the characters must outlive it.
std::span<uint8_t const> as_bytes(std::string_view text) {
    return {reinterpret_cast<uint8_t const*>(text.data()), text.size()};
}

std::string to_hex(std::span<uint8_t const> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t const byte : bytes) {
        // High nibble first: 0x3f becomes "3f".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<Bytes> argon2id_derive_keyed(std::span<uint8_t const> password, std::span<uint8_t const> salt,
                                           std::span<uint8_t const> secret, std::span<uint8_t const> associated,
                                           uint32_t passes, uint32_t memory_kib, uint32_t lanes, std::size_t length) {
    // Only these bounds are checked here; argon2_ctx rejects the rest, such as an output under 4
    // bytes or a salt under 8.
    if (length == 0 || length > 1024 || lanes == 0) return std::nullopt;
    Bytes out(length);
    argon2_context context{};
    context.out = out.data();
    context.outlen = static_cast<uint32_t>(out.size());
    context.pwd = mutable_data(password);
    context.pwdlen = static_cast<uint32_t>(password.size());
    context.salt = mutable_data(salt);
    context.saltlen = static_cast<uint32_t>(salt.size());
    context.secret = mutable_data(secret);
    context.secretlen = static_cast<uint32_t>(secret.size());
    context.ad = mutable_data(associated);
    context.adlen = static_cast<uint32_t>(associated.size());
    context.t_cost = passes;
    context.m_cost = memory_kib;
    context.lanes = lanes;
    context.threads = lanes;
    context.version = ARGON2_VERSION_13;
    // The default flags leave password and secret unwiped. The clearing flags would write through
    // the pointers whose const was cast away.
    context.flags = ARGON2_DEFAULT_FLAGS;
    // Taken after the argument check, so refused calls never wait, and held until return on both
    // paths.
    SlotGuard const slot;
    if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return std::nullopt;
    return out;
}

std::optional<Bytes> argon2id_derive(std::string_view password, std::span<uint8_t const> salt, uint32_t passes,
                                     uint32_t memory_kib, uint32_t lanes, std::size_t length) {
    // The password ends at its first zero byte.
    std::string_view const text = password.substr(0, password.find('\0'));
    return argon2id_derive_keyed(as_bytes(text), salt, {}, {}, passes, memory_kib, lanes, length);
}

std::string argon2id_hex(std::string_view password, std::span<uint8_t const> salt, uint32_t passes, uint32_t memory_kib,
                         uint32_t lanes) {
    std::optional<Bytes> const key = argon2id_derive(password, salt, passes, memory_kib, lanes, kArgon2idHashSize);
    // A 32-byte key gives 64 characters; no successful result is empty, so callers can read an
    // empty string as failure.
    return key ? to_hex(*key) : std::string();
}

std::string pbkdf2_sha512_hex(std::string_view password, std::span<uint8_t const> salt, uint32_t iterations,
                              std::size_t length) {
    // Cut at the first zero byte as in argon2id_derive: "ab\0cd" hashes like "ab". Without a zero
    // byte, find gives npos and substr keeps the whole text.
    std::string_view const text = password.substr(0, password.find('\0'));
    Bytes out(length);
    if (iterations == 0 || length == 0) return std::string();
    // OpenSSL takes the iteration count as an int, so larger values are capped at 0x7fffffff
    // instead of turning negative.
    if (PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(std::min<uint32_t>(iterations, 0x7fffffff)), EVP_sha512(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        return std::string();
    }
    return to_hex(out);
}

std::string sha256_hex_of_bytes(std::span<uint8_t const> bytes) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
    // Only the size bytes that were written are converted, 32 for SHA-256, not the whole buffer.
    return to_hex({digest, size});
}

std::optional<Bytes> hmac_sha1(std::span<uint8_t const> key, std::span<uint8_t const> data) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest, &size) ==
        nullptr) {
        return std::nullopt;
    }
    return Bytes(digest, digest + size);
}

std::optional<Bytes> aes_256_gcm_encrypt(std::span<uint8_t const> key, std::span<uint8_t const> iv,
                                         std::span<uint8_t const> plain) {
    // EVP takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
    // checked here.
    if (key.size() != 32 || iv.empty()) return std::nullopt;
    CipherContext const context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    // The cipher is selected first without key or IV, because the IV length must be set before the
    // IV itself is handed over.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    // GCM ciphertext is as long as the plaintext, so 16 more bytes hold the tag: 20 bytes in, 36
    // out. Empty input yields the tag alone.
    Bytes out(plain.size() + 16);
    int written = 0;
    if (!plain.empty() &&
        EVP_EncryptUpdate(context.get(), out.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &tail) != 1) return std::nullopt;
    std::size_t const cipher_size = static_cast<std::size_t>(written + tail);
    // The tag exists only after the final step, and goes directly behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + cipher_size) != 1) {
        return std::nullopt;
    }
    out.resize(cipher_size + 16);
    return out;
}

std::optional<Bytes> aes_256_gcm_decrypt(std::span<uint8_t const> key, std::span<uint8_t const> iv,
                                         std::span<uint8_t const> sealed) {
    // Anything shorter than a tag is refused; otherwise the unsigned subtraction below would wrap.
    if (key.size() != 32 || iv.empty() || sealed.size() < 16) return std::nullopt;
    std::span<uint8_t const> const cipher = sealed.first(sealed.size() - 16);
    // Copied because the control call takes a non-const pointer.
    Bytes tag(sealed.end() - 16, sealed.end());
    CipherContext const context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    Bytes out(cipher.size() + 16);
    int written = 0;
    if (!cipher.empty() &&
        EVP_DecryptUpdate(context.get(), out.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1) {
        return std::nullopt;
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
    int tail = 0;
    // The final step compares the tag. Until it succeeds the bytes in out are unverified, so a
    // mismatch drops them all.
    if (EVP_DecryptFinal_ex(context.get(), out.data() + written, &tail) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

std::optional<Bytes> aes_256_cbc_decrypt(std::span<uint8_t const> key, std::span<uint8_t const> iv,
                                         std::span<uint8_t const> cipher) {
    // CBC uses exactly 16 IV bytes; a longer IV is accepted and its remainder ignored.
    if (key.size() != 32 || iv.size() < 16 || cipher.empty()) return std::nullopt;
    CipherContext const context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    // EVP may write up to one block beyond the input length, so the buffer has room to spare.
    Bytes out(cipher.size() + 32);
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), out.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    // Fails on broken padding or an incomplete last block. CBC carries no tag, so success does not
    // prove that the key was right.
    if (EVP_DecryptFinal_ex(context.get(), out.data() + written, &tail) != 1) return std::nullopt;
    // Drops padding and spare room: for 20 plain bytes in 32 of ciphertext, written is 16 and tail
    // 4.
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

}  // namespace OrvixUserManagement
