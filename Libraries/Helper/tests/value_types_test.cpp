/*
 * Pins the display name of each value type to its number, and checks which types count as the same
 * kind.
 */
#include "Helper/value_types.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace OrvixSrv {
namespace {

TEST(ValueTypeNames, every_type_number_has_its_display_name) {
    struct Case {
        int32_t number;
        char const* name;
    };
    Case const cases[] = {
        {0, "Null"},    {1, "Bool"},    {2, "Int"},    {3, "Double"},   {4, "String"},    {5, "Vector"},
        {6, "Map"},     {7, "Struct"},  {8, "Binary"}, {9, "Int64"},    {10, "DateTime"}, {11, "TimeSpan"},
        {12, "UInt64"}, {13, "UInt32"}, {64, "Event"}, {65, "Message"}, {66, "Alarm"},    {256, "Any"},
        {14, "Null"},   {-1, "Null"},   {67, "Null"},  {255, "Null"},
    };
    // The last four numbers, such as 14 and 255, belong to no listed type and must fall back to
    // "Null". The name function and the stream operator are checked together so that they cannot
    // drift apart.
    for (auto const& c : cases) {
        auto const type = static_cast<ValueType>(c.number);
        EXPECT_STREQ(value_type_name(type), c.name) << c.number;
        std::ostringstream out;
        out << type;
        EXPECT_EQ(out.str(), c.name) << c.number;
    }
}

TEST(ValueTypeNames, map_and_struct_are_one_kind) {
    EXPECT_TRUE(same_value_kind(ValueType::Map, ValueType::Struct));
    EXPECT_TRUE(same_value_kind(ValueType::Struct, ValueType::Map));
    EXPECT_TRUE(same_value_kind(ValueType::Int, ValueType::Int));
    // Two integer types of different width are different kinds; only Map and Struct are treated as
    // interchangeable here.
    EXPECT_FALSE(same_value_kind(ValueType::Int, ValueType::Int64));
    EXPECT_FALSE(same_value_kind(ValueType::Map, ValueType::Vector));
}

}  // namespace
}  // namespace OrvixSrv
