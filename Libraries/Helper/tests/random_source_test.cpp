/*
 * Checks the shared random generator and the shuffle. The tests draw from the one instance, so
 * results depend on chance, and they assert lengths, bounds and coverage instead of fixed values.
 * The loops are long enough that a correct generator fails them with negligible probability.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "Helper/random_source.h"

namespace OrvixSrv {
namespace {

TEST(RandomSourceTest, instance_is_one_generator) { EXPECT_EQ(&RandomSource::instance(), &RandomSource::instance()); }

TEST(RandomSourceTest, bytes_gives_exactly_the_count_asked_for) {
    // Counts next to 4 and 16 show that the length is not rounded to whole 32-bit words.
    for (std::size_t const count : {0u, 1u, 3u, 4u, 5u, 16u, 17u}) {
        EXPECT_EQ(RandomSource::instance().bytes(count).size(), count) << count;
        EXPECT_EQ(RandomSource::instance().next_uint32s(count).size(), count) << count;
    }
}

TEST(RandomSourceTest, in_range_stays_in_the_half_open_range) {
    RandomSource& source = RandomSource::instance();
    // An empty or reversed range yields its lower bound, so the result then lies outside the
    // half-open range.
    EXPECT_EQ(source.in_range(7, 7), 7u);
    EXPECT_EQ(source.in_range(9, 3), 9u);
    std::set<uint64_t> seen;
    // With three equally likely values, 300 draws miss one with a chance below 1 in 10^50.
    for (int i = 0; i < 300; ++i) {
        uint64_t const value = source.in_range(10, 13);
        ASSERT_GE(value, 10u);
        ASSERT_LT(value, 13u);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_LT(source.in_range(0, UINT64_MAX), UINT64_MAX);
}

TEST(RandomSourceTest, draws_use_the_whole_width) {
    RandomSource& source = RandomSource::instance();
    uint32_t any32 = 0;
    uint64_t any64_high = 0;
    // OR gathers the bits seen so far; a working bit stays zero through 64 draws with a chance of
    // 2^-64.
    for (int i = 0; i < 64; ++i) {
        any32 |= source.next_uint32();
        any64_high |= source.next_uint64() >> 32;
    }
    EXPECT_EQ(any32, UINT32_MAX);
    EXPECT_EQ(any64_high, UINT32_MAX);
}

TEST(ShuffleValuesTest, keeps_the_elements_and_reaches_every_order) {
    std::vector<int> const original{0, 1, 2};
    std::set<std::vector<int>> orders;
    for (int i = 0; i < 600; ++i) {
        std::vector<int> values = original;
        shuffle_values(values.begin(), values.end());
        // The three-iterator form needs the second range to be as long as the first, which holds
        // because values starts as a copy of original.
        ASSERT_TRUE(std::is_permutation(values.begin(), values.end(), original.begin()));
        orders.insert(values);
    }
    // All six, the identity included: a shuffle that always moves every element reaches only two.
    EXPECT_EQ(orders.size(), 6u);
}

TEST(ShuffleValuesTest, short_ranges_are_left_alone) {
    std::vector<int> values{5};
    shuffle_values(values.begin(), values.end());
    EXPECT_EQ(values, std::vector<int>{5});
    // Passing begin twice gives an empty range, which must not touch the element behind it.
    shuffle_values(values.begin(), values.begin());
    EXPECT_EQ(values, std::vector<int>{5});
}

}  // namespace
}  // namespace OrvixSrv
