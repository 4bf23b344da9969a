/*
 * Checks the SSL random functions for length, format and changing output. Failure is reported
 * through an empty optional, or through an ErrorValue where the text is returned by reference, so
 * the result is tested before it is read.
 */
#include <gtest/gtest.h>

#include "Helper/secure_random.h"

namespace OrvixSrv {
namespace {

TEST(SecureRandomTest, random_bytes_gives_the_count_asked_for) {
    // Zero bytes is a success with an empty vector; failure is an optional without a value.
    std::optional<std::vector<uint8_t>> const none = SSL::random_bytes(0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    std::optional<std::vector<uint8_t>> const first = SSL::random_bytes(32);
    std::optional<std::vector<uint8_t>> const second = SSL::random_bytes(32);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
}

// The generator fills at most kMaxRandomBytes in one call; a larger count must not pass as an empty success.
TEST(SecureRandomTest, random_bytes_refuses_a_count_beyond_the_generator) {
    EXPECT_FALSE(SSL::random_bytes(SSL::kMaxRandomBytes + 1).has_value());
}

TEST(SecureRandomTest, random_uint32_values_differ) {
    std::optional<uint32_t> const first = SSL::random_uint32();
    std::optional<uint32_t> second;
    // Two 32-bit values agree by chance once in 2^32, so an equal draw is repeated, up to four
    // draws in total.
    for (int i = 0; i < 4 && (!second || *second == *first); ++i) {
        second = SSL::random_uint32();
    }
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
}

TEST(SecureRandomTest, random_hex_is_128_lower_case_digits_and_new_each_time) {
    std::string first;
    std::string second;
    ASSERT_EQ(SSL::generate_random_hex(first), ErrorValue::SUCCESS);
    ASSERT_EQ(SSL::generate_random_hex(second), ErrorValue::SUCCESS);
    // 128 hex digits carry 64 bytes.
    EXPECT_EQ(first.size(), 128u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace OrvixSrv
