/*
 * Computes and checks password hashes and keeps an account record in step with them. Checks run
 * with the scheme and settings stored in the record, so older records stay usable after the
 * constants for new hashes change. New hashes come from set_password, which also moves the old
 * hash into the history and encrypts the secret again; rebuild empties the record and then relies
 * on it. AccountRecord works directly on the value it refers to and stores nothing itself, so its
 * callers write the record back after success.
 */
#include "account_record.h"

#include "Helper/base64.h"
#include "Helper/secure_random.h"
#include "Helper/ssl/digests.h"
#include "totp.h"
#include "value_reads.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

// A floating-point number or a numeric string is no integer here, even if its value is whole.
bool is_integer_value(ConstValueRef value) {
    switch (value.type()) {
    case ValueType::Int:
    case ValueType::Int64:
    case ValueType::UInt32:
    case ValueType::UInt64: return true;
    default: return false;
    }
}

namespace {

// Fixed for scheme 1: an ITERATIONS member in such a record has no influence on its hash.
constexpr uint32_t kSchemeOneIterations = 1000;

// The span borrows the bytes of the value and must not outlive it or a change to it.
std::span<uint8_t const> binary_bytes(ConstValueRef value) {
    OrvixSrv::BinaryView const view = value.binary_view();
    return {view.data, static_cast<std::size_t>(view.size)};
}

}  // namespace

std::string hash_password(int32_t scheme, std::string_view password, std::span<uint8_t const> salt, uint32_t iterations,
                          uint32_t memory_kib, uint32_t lanes) {
    // Only the text before the first NUL is hashed. Without a NUL, find returns npos and substr
    // takes the whole password.
    std::string_view const text = password.substr(0, password.find('\0'));
    // Only the low byte selects the scheme, so 0x103 is handled as 3. has_outdated_hash applies
    // the same mask.
    switch (scheme & 0xff) {
    case 1: return pbkdf2_sha512_hex(text, salt, kSchemeOneIterations, 64);
    case 2: return pbkdf2_sha512_hex(text, salt, iterations, 64);
    case 3: return argon2id_hex(text, salt, iterations, memory_kib, lanes);
    default: {
        // The salt comes before the password; swapping them would make the existing hashes of this
        // scheme fail.
        Bytes input(salt.begin(), salt.end());
        input.insert(input.end(), text.begin(), text.end());
        return sha256_hex_of_bytes(input);
    }
    }
}

bool verify_password_hash(ConstValueRef record, std::string_view password) {
    ConstValueRef const stored = record[Member::kPassword];
    char const* const expected = stored.type() == ValueType::String ? stored.get_string() : nullptr;
    if (expected == nullptr) return false;
    // A missing ITERATIONS reads as the default; a present one counts whatever its number type.
    ConstValueRef const iterations = record[Member::kIterations];
    std::string const computed = hash_password(
        record[Member::kAlgorithm].get_int32(), password, binary_bytes(record[Member::kSalt]),
        iterations.isset() ? iterations.get_uint32() : kDefaultIterations,
        integer_or(record[Member::kMemoryCost], kHashMemoryKib), integer_or(record[Member::kParallelism], kHashLanes));
    // An empty result means that hashing failed. It is refused before the comparison, because it
    // would otherwise equal an empty stored PASSWORD.
    return !computed.empty() && OrvixSrv::SSL::constant_time_equals(computed, expected);
}

OrvixSrv::Value unmatchable_record() {
    // Without random bytes the zeros serve as well: what counts is that the check runs the whole hash.
    Bytes const salt = OrvixSrv::SSL::random_bytes(kSaltSize).value_or(Bytes(kSaltSize));
    Bytes const hash = OrvixSrv::SSL::random_bytes(kArgon2idHashSize).value_or(Bytes(kArgon2idHashSize));
    Value record;
    OrvixSrv::ObjectView const members = ValueRef(record).ensure_object();
    members.insert(Member::kAlgorithm, Value(kCurrentAlgorithm));
    members.insert(Member::kIterations, Value(static_cast<int>(kHashPasses)));
    members.insert(Member::kMemoryCost, Value(static_cast<int>(kHashMemoryKib)));
    members.insert(Member::kParallelism, Value(static_cast<int>(kHashLanes)));
    // Stored as hex text, because verify_password_hash compares PASSWORD as a string.
    members.insert(Member::kPassword, Value(to_hex(hash)));
    members.insert(Member::kSalt, Value(OrvixSrv::Binary{salt.size(), salt.data()}));
    return record;
}

bool AccountRecord::set_password(std::string_view password, ConstValueRef secret_copy, int32_t history_size) {
    // The salt is drawn before the record is touched, so a failure here leaves it unchanged.
    std::optional<Bytes> const salt = OrvixSrv::SSL::random_bytes(kSaltSize);
    if (!salt) return false;

    OrvixSrv::ObjectView const members = record_.ensure_object();
    ConstValueRef const old_hash = record_[Member::kPassword];
    ConstValueRef const old_salt = record_[Member::kSalt];
    // Only a hash that can be checked again later, with its algorithm and salt, enters the
    // history. With a history size of 0 an existing history is left as it is.
    if (history_size > 0 && old_hash.type() == ValueType::String && !old_hash.empty() &&
        record_[Member::kAlgorithm].isset() && !binary_bytes(old_salt).empty()) {
        Value entry;
        OrvixSrv::ObjectView const fields = ValueRef(entry).ensure_object();
        fields.insert("hash", Value(old_hash));
        fields.insert("algorithm", Value(ConstValueRef(record_[Member::kAlgorithm])));
        // Settings the record lacks are left out of the entry and not filled with today's values,
        // which the old hash may not have been made with.
        if (record_[Member::kIterations].isset())
            fields.insert("iterations", Value(ConstValueRef(record_[Member::kIterations])));
        if (record_[Member::kMemoryCost].isset())
            fields.insert("memory_cost", Value(ConstValueRef(record_[Member::kMemoryCost])));
        if (record_[Member::kParallelism].isset())
            fields.insert("parallelism", Value(ConstValueRef(record_[Member::kParallelism])));
        std::span<uint8_t const> const salt_bytes = binary_bytes(old_salt);
        // The history keeps the salt as base64 text, while SALT in the record itself is binary.
        fields.insert(
            "salt", Value(OrvixSrv::Encoding::base64_encode(salt_bytes.data(), salt_bytes.data() + salt_bytes.size())));

        Value history;
        OrvixSrv::VectorView const kept = ValueRef(history).ensure_vector();
        kept << std::move(entry);
        ConstValueRef const before = record_[Member::kPasswordHistory];
        if (before.type() == ValueType::Vector) {
            // Newest first: with a size of 3 and three older entries, the new entry and the first
            // two are kept and the oldest falls out.
            for (ConstValueRef const older : before.get_vector()) {
                if (kept.size() >= static_cast<uint64_t>(history_size)) break;
                kept << older;
            }
        }
        members.insert_or_update(Member::kPasswordHistory, std::move(history));
    }

    // From here on a false return leaves the record partly changed, so the caller must then
    // discard it.
    members.insert_or_update(Member::kAlgorithm, Value(kCurrentAlgorithm));
    members.insert_or_update(Member::kIterations, Value(static_cast<int>(kHashPasses)));
    members.insert_or_update(Member::kMemoryCost, Value(static_cast<int>(kHashMemoryKib)));
    members.insert_or_update(Member::kParallelism, Value(static_cast<int>(kHashLanes)));

    std::string const hash = argon2id_hex(password, *salt, kHashPasses, kHashMemoryKib, kHashLanes);
    if (hash.empty()) return false;
    members.insert_or_update(Member::kPassword, Value(hash));
    members.insert_or_update(Member::kLastPasswordChange, Value(OrvixSrv::Timestamp::now()));
    members.insert_or_update(Member::kSalt, Value(OrvixSrv::Binary{salt->size(), salt->data()}));

    if (secret_copy.type() == ValueType::Struct && has_secret(secret_copy)) {
        ConstValueRef const old_password = secret_copy["old_password"];
        char const* const old_text = old_password.type() == ValueType::String ? old_password.get_string() : "";
        std::optional<std::string> const plain = decrypt_secret(secret_copy, old_text);
        // A secret that cannot be decrypted fails the whole change, since it would be unreadable
        // under the new password.
        if (!plain) return false;
        Value encrypted = encrypt_secret(*plain, password);
        if (encrypted.type() != ValueType::Struct) return false;
        members.insert_or_update(Member::kSecret, std::move(encrypted));
    }
    return true;
}

int AccountRecord::rebuild(std::string_view password, bool enabled, bool two_factor, int32_t history_size) {
    // A leading NUL counts as empty, because hash_password would cut such a password down to
    // nothing.
    if (password.empty() || password.front() == '\0') return 4;
    Value history;
    bool const had_history = record_[Member::kPasswordHistory].isset();
    if (had_history) history.set(ConstValueRef(record_[Member::kPasswordHistory]));
    record_.set(Value());
    OrvixSrv::ObjectView const members = record_.ensure_object();
    members.insert(Member::kEnabled, Value(enabled));
    members.insert(Member::kTwoFactorEnabled, Value(two_factor));
    if (had_history) members.insert(Member::kPasswordHistory, std::move(history));
    // PASSWORD is gone by now, so set_password adds no history entry and the kept history passes
    // through unchanged. The empty reference means that no secret is carried over.
    return set_password(password, ConstValueRef(), history_size) ? 0 : 1;
}

bool AccountRecord::has_outdated_hash() const {
    ConstValueRef const iterations = record_[Member::kIterations];
    ConstValueRef const memory = record_[Member::kMemoryCost];
    ConstValueRef const lanes = record_[Member::kParallelism];
    // The test is for equality, so a hash with higher settings than the constants counts as
    // outdated too.
    bool const current = (record_[Member::kAlgorithm].get_int32() & 0xff) == kCurrentAlgorithm && iterations.isset() &&
                         iterations.get_int64() == kHashPasses && is_integer_value(memory) &&
                         memory.get_int64() == kHashMemoryKib && is_integer_value(lanes) &&
                         lanes.get_int64() == kHashLanes;
    return !current;
}

}  // namespace OrvixUserManagement
