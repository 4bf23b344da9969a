#pragma once

// What the files that handle keys and secrets do alike.

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

namespace OrvixSrv::SSL {

// Overwrites a secret before its memory goes back to the allocator, and empties the vector.
inline void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

// Never ask on the terminal for a passphrase that was not given.
inline int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace OrvixSrv::SSL
