#pragma once

// Cryptographic randomness from the TLS library's generator, for everything that protects something:
// session ids, access tokens, nonces, WebSocket masking keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv::SSL {

// The largest count that the generator fills in one call.
inline constexpr std::size_t kMaxRandomBytes = 2147483647;

// n random bytes; a present, empty vector for 0. No value when the generator keeps failing (10 attempts)
// or when n is above kMaxRandomBytes.
std::optional<std::vector<uint8_t>> random_bytes(std::size_t count);
// No value when the generator keeps failing (10 attempts).
std::optional<uint32_t> random_uint32();
// 64 random bytes as 128 lower-case hex digits. CREATE_SESSION, with `out` unchanged, when the generator
// keeps failing (11 attempts). Calls are serialised.
ErrorValue generate_random_hex(std::string& out);

}  // namespace OrvixSrv::SSL
