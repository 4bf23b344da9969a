/*
 * Fixes which numeric type a value ends up with, in two opposite directions. One function walks a
 * value tree in place and turns whole doubles into integers; the other builds a value from an
 * integer and prefers a double once 32 bits are too few. The tests sit on the borders of the
 * types, where an off-by-one comparison or a rounding cast would show.
 */
#include "Helper/integral_doubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Helper/json_text.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv {
namespace {

TEST(IntegralDoubles, whole_numbers_become_the_smallest_integer_type) {
    struct Case {
        double input;
        ValueType type;
        int64_t expected;
    };
    // Int is used up to 2147483647, and one more moves to Int64. Negative zero becomes plain 0.
    // The lowest int64_t is -2^63, which a double holds exactly, so it still converts.
    Case const cases[] = {
        {3.0, ValueType::Int, 3},
        {-0.0, ValueType::Int, 0},
        {2147483647.0, ValueType::Int, 2147483647},
        {-2147483648.0, ValueType::Int, -2147483648LL},
        {2147483648.0, ValueType::Int64, 2147483648LL},
        {5e9, ValueType::Int64, 5000000000LL},
        {-9223372036854775808.0, ValueType::Int64, std::numeric_limits<int64_t>::min()},
    };
    for (auto const& c : cases) {
        Value value(c.input);
        normalize_integral_doubles(value);
        EXPECT_EQ(value.type(), c.type) << c.input;
        EXPECT_EQ(value.get_int64(), c.expected) << c.input;
    }
}

TEST(IntegralDoubles, fractions_non_finite_and_out_of_range_stay_double) {
    // 9223372036854775808.0 is 2^63, one past the largest int64_t. That largest value has no exact
    // double and rounds up to 2^63, so a range check written as "not greater than max" would let
    // this case through to an overflowing cast.
    for (double const d : {2.5, -0.5, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 9223372036854775808.0, 1e300}) {
        Value value(d);
        normalize_integral_doubles(value);
        EXPECT_EQ(value.type(), ValueType::Double) << d;
    }
}

TEST(IntegralDoubles, walks_vectors_and_maps_and_leaves_other_nodes) {
    // The string "7.0" must stay a string, and 4e9 sits in a map inside a vector inside a map,
    // which proves the walk descends through both kinds of container.
    Value tree = Json::parse(R"({"a":[1.0,2.5,{"b":4e9}],"c":"7.0","d":true,"e":6})");
    normalize_integral_doubles(tree);
    EXPECT_EQ(tree["a"][0].type(), ValueType::Int);
    EXPECT_EQ(tree["a"][1].type(), ValueType::Double);
    EXPECT_EQ(tree["a"][2]["b"].type(), ValueType::Int64);
    EXPECT_EQ(tree["a"][2]["b"].get_int64(), 4000000000LL);
    EXPECT_EQ(tree["c"].type(), ValueType::String);
    EXPECT_EQ(tree["d"].type(), ValueType::Bool);
    EXPECT_EQ(tree["e"].type(), ValueType::Int);
    // A reference to no value has to be accepted; the call passes by returning.
    normalize_integral_doubles(ValueRef());
}

TEST(IntegerValue, numbers_for_clients_stay_off_the_64_bit_types_while_a_double_holds_them) {
    struct Case {
        int64_t input;
        ValueType type;
        char const* json;
    };
    // Doubles represent consecutive integers without gaps up to 2^53. The switch comes at that
    // border: 9007199254740991 is still a Double, 9007199254740992 is an Int64. In JSON the Double
    // form is recognisable by its ".0".
    Case const cases[] = {
        {0, ValueType::Int, "0"},
        {-2147483648LL, ValueType::Int, "-2147483648"},
        {2147483647, ValueType::Int, "2147483647"},
        {2147483648LL, ValueType::Double, "2147483648.0"},
        {-2147483649LL, ValueType::Double, "-2147483649.0"},
        {9007199254740991LL, ValueType::Double, "9007199254740991.0"},
        {-9007199254740991LL, ValueType::Double, "-9007199254740991.0"},
        {9007199254740992LL, ValueType::Int64, "9007199254740992"},
        {std::numeric_limits<int64_t>::min(), ValueType::Int64, "-9223372036854775808"},
    };
    for (auto const& c : cases) {
        Value const value = integer_value(c.input);
        EXPECT_EQ(value.type(), c.type) << c.input;
        EXPECT_EQ(Json::to_string(value), c.json) << c.input;
        if (c.type != ValueType::Int64)
            EXPECT_EQ(value.get_double(), static_cast<double>(c.input)) << c.input;
        else
            EXPECT_EQ(value.get_int64(), c.input);
    }
    struct Unsigned {
        uint64_t input;
        ValueType type;
    };
    // The same order holds for unsigned input: Int if it fits, then Double below 2^53, then Int64,
    // and UInt64 just for what exceeds int64_t. 4294967295 therefore becomes a Double.
    Unsigned const unsigned_cases[] = {
        {4294967295u, ValueType::Double},
        {2147483647u, ValueType::Int},
        {9223372036854775807ULL, ValueType::Int64},
        {std::numeric_limits<uint64_t>::max(), ValueType::UInt64},
    };
    for (auto const& c : unsigned_cases) {
        EXPECT_EQ(integer_value(c.input).type(), c.type) << c.input;
    }
    EXPECT_EQ(integer_value(std::numeric_limits<uint64_t>::max()).get_uint64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(integer_value(uint32_t{7}).type(), ValueType::Int);
    EXPECT_EQ(integer_value(int32_t{-7}).get_int32(), -7);
}

}  // namespace
}  // namespace OrvixSrv
