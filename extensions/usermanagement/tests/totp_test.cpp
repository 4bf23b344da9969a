// Time-based codes against oathtool and the published vectors, the base32 reader, the used-code set, and
// the stored secret in both its forms.

#include <gtest/gtest.h>

#include "totp.h"
#include "user_host.h"

namespace OrvixUserManagement {
namespace {

using OrvixSrv::UserTesting::run_program;

// Checks one-time codes at fixed moments by pinning the clock that generation and verification
// read, and comparing with known codes or with oathtool's output for the same time. Verification
// also takes a set of used codes, which each test owns and passes in, so acceptance depends on
// both the pinned time and that set. The base32 and stored-secret tests need no clock.
constexpr char kSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
// The ASCII seed "12345678901234567890" of the published SHA-1 vectors.
constexpr char kVectorSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// -b reads the secret as base32 and -N @ sets the time in Unix seconds. The rest is left at
// oathtool's defaults: SHA-1, six digits and steps of 30 seconds.
std::string oathtool_code(char const* secret, int64_t at) {
    return run_program("oathtool --totp -b -N @" + std::to_string(at) + " " + secret);
}

class PinnedClock : public ::testing::Test {
protected:
    // The pin is static state and would otherwise stay in force for later tests in the same
    // process.
    void TearDown() override { TotpClock::pin(std::nullopt); }
};

TEST_F(PinnedClock, codes_match_the_published_vectors_and_oathtool) {
    struct Case {
        // 1111111109 and 1111111111 lie on either side of a step boundary at 1111111110, hence
        // their different codes. 20000000000 does not fit in 32 bits.
        int64_t time;
        char const* code;
    };
    // The last six digits of the eight-digit SHA-1 vectors.
    for (Case const c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                         Case{1234567890, "005924"}, Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
        TotpClock::pin(c.time);
        // generate takes the decoded bytes, whereas verify takes the base32 text.
        EXPECT_EQ(TOTP::generate(base32_decode(kVectorSecret), 0), c.code) << c.time;
        EXPECT_EQ(oathtool_code(kVectorSecret, c.time), c.code) << c.time;
    }
}

TEST_F(PinnedClock, eight_steps_either_side_are_accepted_and_nine_are_not) {
    int64_t const now = 1700000000;
    TotpClock::pin(now);
    struct Case {
        int64_t steps;
        bool accepted;
    };
    for (Case const c :
         {Case{-9, false}, Case{-8, true}, Case{-1, true}, Case{0, true}, Case{8, true}, Case{9, false}}) {
        // A new set for each case keeps an earlier acceptance from deciding a later one.
        TOTP::ExpiringSet used;
        std::string const code = oathtool_code(kSecret, now + c.steps * TOTP::kPeriod);
        EXPECT_EQ(TOTP::verify(code, kSecret, "bob", used), c.accepted) << c.steps;
    }
}

TEST_F(PinnedClock, an_accepted_code_is_refused_again_for_the_same_account_only) {
    int64_t const now = 1700000000;
    TotpClock::pin(now);
    TOTP::ExpiringSet used;
    std::string const code = oathtool_code(kSecret, now);
    EXPECT_TRUE(TOTP::verify(code, kSecret, "bob", used));
    // Still inside the window 270 seconds later, and still used.
    TotpClock::pin(now + 240);
    // Here the code is 240 seconds, or 8 steps, old, which the window still accepts. The refusal
    // therefore comes from the used set, as carol's success with the same code confirms.
    EXPECT_FALSE(TOTP::verify(code, kSecret, "bob", used));
    EXPECT_TRUE(TOTP::is_used(code, "bob", used));
    EXPECT_TRUE(TOTP::verify(code, kSecret, "carol", used));
    EXPECT_EQ(TOTP::used_token_key(code, "bob"), "bob" + code);
}

TEST(ExpiringSet, an_entry_leaves_after_its_lifetime) {
    TOTP::ExpiringSet set;
    EXPECT_TRUE(set.insert("a", 0));
    // A lifetime of 0 still may not end at the very moment of the insert, so the test polls.
    EXPECT_TRUE(OrvixSrv::UserTesting::eventually([&] { return !set.contains("a"); }));
    EXPECT_TRUE(set.insert("b", 60));
    EXPECT_FALSE(set.insert("b", 60));
}

TEST(Base32, only_the_upper_case_alphabet_with_exact_padding_decodes) {
    struct Case {
        char const* text;
        char const* hex;  // empty: refused
    };
    // "MY" and "MZ" both carry 10 bits, one byte and two spare bits. The spare bits are 00 for
    // "MY", which decodes to 66, but 01 for "MZ", which is refused. Padding may be left out
    // entirely, but if present it must fill the last group of eight exactly.
    Case const cases[] = {
        {"MZXW6YTBOI======", "666f6f626172"},
        {"MZXW6YTBOI", "666f6f626172"},
        {"MY======", "66"},
        {"MZXQ====", "666f"},
        {"MZXW6===", "666f6f"},
        {"MZXW6YQ=", "666f6f62"},
        {"mzxw6ytboi", ""},
        {"MZXW6YTBOI=====", ""},
        {"MZXW6YTBOI=A====", ""},
        {"MZXW6YTB", "666f6f6261"},
        {"MZXW6YTB========", ""},
        {"M", ""},
        {"MZX", ""},
        {"MZ", ""},  // bits left over
        {"", ""},
        {"MZXW1YTB", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(to_hex(base32_decode(c.text)), c.hex) << c.text;
}

TEST(StoredSecret, both_forms_decrypt_and_only_the_current_one_is_not_old) {
    OrvixSrv::Value const current = encrypt_secret(kSecret, "pw");
    ASSERT_EQ(current.type(), OrvixSrv::ValueType::Struct);
    EXPECT_EQ(OrvixSrv::ConstValueRef(current)["version"].get_int32(), 1);
    EXPECT_EQ(decrypt_secret(current, "pw"), std::optional<std::string>(kSecret));
    // A wrong password must give no value at all, not a garbled secret.
    EXPECT_FALSE(decrypt_secret(current, "other"));
    EXPECT_FALSE(is_old_secret(current));

    OrvixSrv::Value const old = OrvixSrv::UserTesting::version_zero_secret(kSecret, "pw");
    // The caller does not say which form it passes; decrypt_secret has to tell that from the
    // value.
    EXPECT_EQ(decrypt_secret(old, "pw"), std::optional<std::string>(kSecret));
    EXPECT_TRUE(is_old_secret(old));
}

}  // namespace
}  // namespace OrvixUserManagement
