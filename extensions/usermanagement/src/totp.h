#pragma once

// Time-based one-time codes over HMAC-SHA1 with base32 secrets, the set of codes already used, and the stored
// form of an account's two-factor secret.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/threading.h"
#include "OrvixSrvExt.h"
#include "crypto.h"

namespace OrvixUserManagement {

// The wall clock the codes are computed from, in whole seconds since 1970; tests pin it.
namespace TotpClock {
int64_t now_seconds();
// Pins the clock to a fixed second; nullopt gives the system clock back.
void pin(std::optional<int64_t> seconds);
}  // namespace TotpClock

// The RFC 4648 alphabet, upper-case only; a malformed or empty text gives no bytes.
Bytes base32_decode(std::string_view text);

struct TOTP {
    static constexpr int64_t kPeriod = 30;
    static constexpr uint16_t kDigits = 6;
    static constexpr uint16_t kWindow = 8;
    static constexpr int64_t kTimeOffset = 0;
    // How long an accepted code stays used: the whole window on both sides and one step more.
    static constexpr int64_t kUsedLifetime = (kWindow + 1) * kPeriod;

    // Strings that leave the set on their own after a lifetime; the expiry runs on the set's own thread.
    class ExpiringSet {
    public:
        ExpiringSet();
        ~ExpiringSet();
        ExpiringSet(ExpiringSet const&) = delete;
        ExpiringSet& operator=(ExpiringSet const&) = delete;

        // False when the value is in the set already.
        bool insert(std::string const& value, int64_t lifetime_seconds);
        bool contains(std::string const& value) const;

    private:
        struct Entry {
            std::string value;
            uint64_t id;
        };
        void expire(uint64_t id, std::string const& value);

        mutable std::mutex mutex_;
        std::list<Entry> entries_;
        uint64_t next_id_ = 0;
        OrvixSrv::Threading pool_{1};
    };

    static std::string generate(std::span<uint8_t const> key, int64_t offset_seconds);
    static bool verify(std::string_view code, std::string_view secret, std::string_view account, ExpiringSet& used);
    static bool is_used(std::string_view code, std::string_view account, ExpiringSet const& used);
    static std::string used_token_key(std::string_view code, std::string_view account);
};

// The SECRET struct of an account (version 1, key by Argon2id over the password), or a null value.
OrvixSrv::Value encrypt_secret(std::string_view secret, std::string_view password);
// Version 1 and the older version 0 (AES-256-CBC under part of the password's SHA-256).
std::optional<std::string> decrypt_secret(OrvixSrv::ConstValueRef stored, std::string_view password);
// Whether a stored SECRET holds a secret in an older form than encrypt_secret writes.
bool is_old_secret(OrvixSrv::ConstValueRef stored);
// Whether a stored SECRET holds a secret at all.
bool has_secret(OrvixSrv::ConstValueRef stored);

}  // namespace OrvixUserManagement
