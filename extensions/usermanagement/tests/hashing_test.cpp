// The hash schemes and the Argon2id derivation against independent implementations: the published Argon2id
// vector, Python's hashlib for the older schemes and python3-argon2 for the stored hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "account_record.h"
#include "crypto.h"
#include "json_values.h"
#include "user_host.h"

namespace OrvixUserManagement {
namespace {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::UserTesting::run_program;

// Checks the extension's password hashes against results computed elsewhere: a fixed tag for keyed
// Argon2id, and digests printed by a Python child process for the stored records. The record tests
// fill a Value, through AccountRecord or field by field, and then read that same Value back or
// pass it to verify_password_hash. The concurrency test relies on a peak counter that outlives a
// single derivation, so it resets the counter before starting its threads. Python and its argon2
// module must be installed for the comparisons to run.
constexpr char kPython[] = "/usr/bin/python3";

// The code is placed between single quotes on the command line, so it must not contain one itself;
// the callers write their Python strings with double quotes.
std::string python(std::string const& code) { return run_program(std::string(kPython) + " -c '" + code + "'"); }

TEST(Argon2id, the_published_vector_with_secret_and_associated_data) {
    Bytes const password(32, 0x01);
    Bytes const salt(16, 0x02);
    Bytes const secret(8, 0x03);
    Bytes const associated(12, 0x04);
    // The numbers are 3 passes, 32 KiB of memory, 4 lanes and a 32-byte tag. Argon2 needs at least
    // 8 KiB for each lane, so 32 is the smallest memory that 4 lanes allow.
    std::optional<Bytes> const tag = argon2id_derive_keyed(password, salt, secret, associated, 3, 32, 4, 32);
    ASSERT_TRUE(tag);
    EXPECT_EQ(to_hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, a_new_hash_is_what_python3_argon2_computes_from_the_same_record) {
    Value record;
    // The account works on `record` through a reference, so what rebuild writes is visible in
    // `record` afterwards.
    AccountRecord account(ValueRef(record), "bob");
    ASSERT_EQ(account.rebuild("s3cret-ä", true, false, 0), 0);

    ConstValueRef const stored(record);
    EXPECT_EQ(stored["ALGORITHM"].get_int32(), 3);
    EXPECT_EQ(stored["ITERATIONS"].get_int32(), 2);
    EXPECT_EQ(stored["MEMORY_COST"].get_int32(), 19456);
    EXPECT_EQ(stored["PARALLELISM"].get_int32(), 1);
    OrvixSrv::BinaryView const salt = stored["SALT"].binary_view();
    ASSERT_EQ(salt.size, 64u);
    EXPECT_EQ(stored["LAST_PASSWORD_CHANGE"].type(), OrvixSrv::ValueType::DateTime);
    EXPECT_FALSE(account.has_outdated_hash());

    std::string const salt_hex = to_hex({salt.data, salt.size});
    // Python's encode() yields UTF-8, so the two hashes agree only if the extension hashes the
    // UTF-8 bytes of the "ä" unchanged. The costs repeat the values checked above and have to
    // change together with them.
    std::string const recomputed =
        python("from argon2.low_level import hash_secret_raw, Type; "
               "print(hash_secret_raw(\"s3cret-ä\".encode(), bytes.fromhex(\"" +
               salt_hex + "\"), time_cost=2, memory_cost=19456, parallelism=1, hash_len=32, type=Type.ID).hex())");
    EXPECT_EQ(recomputed, stored["PASSWORD"].get_string());
    EXPECT_TRUE(verify_password_hash(stored, "s3cret-ä"));
    // Only the accent differs, so a check that folded or dropped non-ASCII characters would fail
    // here.
    EXPECT_FALSE(verify_password_hash(stored, "s3cret-a"));
}

// Records of the older schemes, their hashes made by Python's hashlib.
TEST(HashSchemes, older_records_verify_with_the_scheme_their_algorithm_names) {
    std::string const salt_hex = "00112233445566778899aabbccddeeff";
    // These are the bytes of salt_hex: Python hashes with the text form and the record stores this
    // one, so an edit to one needs the same edit to the other.
    Bytes const salt = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    struct Case {
        int algorithm;
        // Without a value the field is left out of the record, which makes scheme 2 fall back to
        // 210000 rounds.
        std::optional<int> iterations;
        std::string python_hash;
    };
    std::string const salted = "bytes.fromhex(\"" + salt_hex + "\")";
    // Number 7 expects the same digest as 0: an algorithm number without a scheme of its own is
    // checked as SHA-256 over the salt followed by the password.
    Case const cases[] = {
        {0, std::nullopt, "hashlib.sha256(" + salted + " + b\"pw\").hexdigest()"},
        {7, std::nullopt, "hashlib.sha256(" + salted + " + b\"pw\").hexdigest()"},
        // ITERATIONS does not change scheme 1.
        {1, 5, "hashlib.pbkdf2_hmac(\"sha512\", b\"pw\", " + salted + ", 1000).hex()"},
        {2, 600000, "hashlib.pbkdf2_hmac(\"sha512\", b\"pw\", " + salted + ", 600000).hex()"},
        {2, std::nullopt, "hashlib.pbkdf2_hmac(\"sha512\", b\"pw\", " + salted + ", 210000).hex()"},
    };
    for (Case const& c : cases) {
        std::string const hash = python("import hashlib; print(" + c.python_hash + ")");
        Value record;
        OrvixSrv::ObjectView const fields = ValueRef(record).ensure_object();
        fields.insert("PASSWORD", Value(hash));
        fields.insert("SALT", Value(OrvixSrv::Binary{salt.size(), salt.data()}));
        fields.insert("ALGORITHM", Value(c.algorithm));
        if (c.iterations) fields.insert("ITERATIONS", Value(*c.iterations));
        EXPECT_TRUE(verify_password_hash(record, "pw")) << c.algorithm;
        EXPECT_FALSE(verify_password_hash(record, "pW")) << c.algorithm;
        // This holds for the record with 600000 rounds too: a high count does not make an older
        // scheme current.
        EXPECT_TRUE(AccountRecord(ValueRef(record), "x").has_outdated_hash()) << c.algorithm;
    }
}

TEST(HashSchemes, history_keeps_the_newest_former_hashes_first) {
    Value record;
    AccountRecord account(ValueRef(record), "bob");
    ASSERT_EQ(account.rebuild("first", true, false, 2), 0);
    // The hashes are copied into strings because the next password change overwrites the field
    // they come from.
    std::vector<std::string> hashes{ConstValueRef(record)["PASSWORD"].get_string()};
    for (char const* next : {"second", "third", "fourth"}) {
        ASSERT_TRUE(account.set_password(next, ConstValueRef(), 2));
        hashes.push_back(ConstValueRef(record)["PASSWORD"].get_string());
    }
    ConstValueRef const history = ConstValueRef(record)["PASSWORD_HISTORY"];
    ASSERT_EQ(history.size(), 2u);
    // `hashes` holds first, second, third, fourth at 0 to 3. The fourth is the current password
    // and stays out of the history, so the two places go to the third (2) and the second (1), and
    // the first has dropped out.
    EXPECT_EQ(std::string(history[0]["hash"].get_string()), hashes[2]);
    EXPECT_EQ(std::string(history[1]["hash"].get_string()), hashes[1]);
    EXPECT_EQ(OrvixSrv::Testing::json_text(history[0]["memory_cost"]), "19456");
    // The record itself keeps its salt as binary, but a history entry keeps it as text, so code
    // that reads both must handle two forms.
    EXPECT_EQ(history[0]["salt"].type(), OrvixSrv::ValueType::String);
}

TEST(Argon2id, no_more_derivations_run_at_once_than_there_are_cores) {
    // Earlier derivations in the same process may already have raised the peak.
    reset_argon2id_peak();
    // Three threads for each slot make the derivations compete, so that a missing limit can show
    // as a peak above the slot count.
    unsigned const threads = argon2id_slots() * 3;
    std::vector<std::thread> workers;
    Bytes const salt(16, 0x07);
    std::atomic<int> failures{0};
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            if (!argon2id_derive("pw", salt, 1, 4096, 1, 32)) ++failures;
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(argon2id_peak_in_flight(), argon2id_slots());
    // Without this lower bound, a counter that stayed at zero would satisfy the check above.
    EXPECT_GE(argon2id_peak_in_flight(), 1u);
}

}  // namespace
}  // namespace OrvixUserManagement
