#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Helper/time_text.h"

namespace OrvixSrv::Time {
namespace {

TEST(TimeSetting, reads_durations_and_date_times) {
    EXPECT_EQ(parse_time_or_throw("PT1.5S"), 1500000000);
    EXPECT_EQ(parse_time_or_throw(std::string("-PT1S")), -1000000000);
    EXPECT_EQ(parse_time_or_throw("1970-01-01T00:00:01Z"), 1000000000);
}

TEST(TimeSetting, throws_invalid_argument_for_anything_else) {
    for (char const* text : {"", "1 second", "PT", "2019-02-29", "-2020-01-01"}) {
        try {
            parse_time_or_throw(std::string(text));
            ADD_FAILURE() << text;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "invalid argument") << text;
        }
    }
    EXPECT_THROW(parse_time_or_throw(static_cast<char const*>(nullptr)), std::runtime_error);
}

}  // namespace
}  // namespace OrvixSrv::Time
