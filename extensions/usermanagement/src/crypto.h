#pragma once

// The cryptographic primitives of the accounts: Argon2id through libargon2 (the system's libcrypto has no
// Argon2), everything else through libcrypto's EVP interface. Every function answers nothing (or an empty text)
// instead of throwing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace OrvixUserManagement {

using Bytes = std::vector<uint8_t>;

// Argon2id (version 0x13) over the password's bytes. At most one derivation per core runs at a time, since each
// holds `memory_kib` KiB; the others wait for a free slot.
std::optional<Bytes> argon2id_derive(std::string_view password, std::span<uint8_t const> salt, uint32_t passes,
                                     uint32_t memory_kib, uint32_t lanes, std::size_t length);
// The same derivation with a secret key and associated data, which the accounts never use; it lets the
// derivation be checked against published vectors that carry both.
std::optional<Bytes> argon2id_derive_keyed(std::span<uint8_t const> password, std::span<uint8_t const> salt,
                                           std::span<uint8_t const> secret, std::span<uint8_t const> associated,
                                           uint32_t passes, uint32_t memory_kib, uint32_t lanes, std::size_t length);
// The length of every account hash made with Argon2id.
inline constexpr std::size_t kArgon2idHashSize = 32;
// The kArgon2idHashSize-byte output as lower-case hex; empty when the derivation failed.
std::string argon2id_hex(std::string_view password, std::span<uint8_t const> salt, uint32_t passes, uint32_t memory_kib,
                         uint32_t lanes);
// How many derivations may run at once, and the most that ran at once since the last reset.
unsigned argon2id_slots();
unsigned argon2id_peak_in_flight();
void reset_argon2id_peak();

// PBKDF2 with HMAC-SHA512; empty when it failed.
std::string pbkdf2_sha512_hex(std::string_view password, std::span<uint8_t const> salt, uint32_t iterations,
                              std::size_t length);
std::string sha256_hex_of_bytes(std::span<uint8_t const> bytes);
std::optional<Bytes> hmac_sha1(std::span<uint8_t const> key, std::span<uint8_t const> data);

// AES-256-GCM: the ciphertext followed by the 16-byte tag, and back (a wrong tag answers nothing).
std::optional<Bytes> aes_256_gcm_encrypt(std::span<uint8_t const> key, std::span<uint8_t const> iv,
                                         std::span<uint8_t const> plain);
std::optional<Bytes> aes_256_gcm_decrypt(std::span<uint8_t const> key, std::span<uint8_t const> iv,
                                         std::span<uint8_t const> sealed);
// AES-256-CBC with standard block padding, as the oldest stored secrets were written.
std::optional<Bytes> aes_256_cbc_decrypt(std::span<uint8_t const> key, std::span<uint8_t const> iv,
                                         std::span<uint8_t const> cipher);

std::string to_hex(std::span<uint8_t const> bytes);
std::span<uint8_t const> as_bytes(std::string_view text);

}  // namespace OrvixUserManagement
