#pragma once

// The account record under USERS::<name>: its hash schemes, the check of a password against it, new hashes
// with the password history, and the test for hashes made with weaker settings than new ones get.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "OrvixSrvExt.h"
#include "crypto.h"

namespace OrvixUserManagement {

namespace Member {
inline constexpr char kPassword[] = "PASSWORD";
inline constexpr char kSalt[] = "SALT";
inline constexpr char kAlgorithm[] = "ALGORITHM";
inline constexpr char kIterations[] = "ITERATIONS";
inline constexpr char kMemoryCost[] = "MEMORY_COST";
inline constexpr char kParallelism[] = "PARALLELISM";
inline constexpr char kLastPasswordChange[] = "LAST_PASSWORD_CHANGE";
inline constexpr char kPasswordHistory[] = "PASSWORD_HISTORY";
inline constexpr char kEnabled[] = "ENABLED";
inline constexpr char kForcePasswordChange[] = "FORCE_PASSWORD_CHANGE";
inline constexpr char kTwoFactorEnabled[] = "TWO_FACTOR_AUTHENTICATION_ENABLED";
inline constexpr char kSecret[] = "SECRET";
}  // namespace Member

// The settings of every new hash.
inline constexpr int32_t kCurrentAlgorithm = 3;
inline constexpr uint32_t kHashPasses = 2;
inline constexpr uint32_t kHashMemoryKib = 19456;
inline constexpr uint32_t kHashLanes = 1;
inline constexpr std::size_t kSaltSize = 64;
// ITERATIONS of schemes 2 and 3 when a record has none.
inline constexpr uint32_t kDefaultIterations = 210000;

// Scheme 0 (and above 3): SHA-256 of salt and password; 1: PBKDF2-HMAC-SHA512 with 1000 iterations; 2: the same
// with `iterations`; 3: Argon2id. Empty when Argon2id fails.
std::string hash_password(int32_t scheme, std::string_view password, std::span<uint8_t const> salt, uint32_t iterations,
                          uint32_t memory_kib, uint32_t lanes);

bool verify_password_hash(OrvixSrv::ConstValueRef record, std::string_view password);

// A record with the settings of a new hash whose PASSWORD no password matches: random bytes stand in for the
// hash (one chance in 2^256 that a password meets them), so that checking a password against it costs what a
// real account's check costs.
OrvixSrv::Value unmatchable_record();

bool is_integer_value(OrvixSrv::ConstValueRef value);

class AccountRecord {
public:
    AccountRecord(OrvixSrv::ValueRef record, std::string name) : record_(record), name_(std::move(name)) {}

    // A new hash of the password; the old one goes to the front of the history. A SECRET copy (a struct with
    // "old_password" beside the stored members) is encrypted again under the new password.
    bool set_password(std::string_view password, OrvixSrv::ConstValueRef secret_copy, int32_t history_size);
    // Empties the record but for its history and starts it anew: 0 done, 4 empty password, 1 failure.
    int rebuild(std::string_view password, bool enabled, bool two_factor, int32_t history_size);
    bool has_outdated_hash() const;

    std::string const& name() const noexcept { return name_; }

private:
    OrvixSrv::ValueRef record_;
    std::string name_;
};

}  // namespace OrvixUserManagement
