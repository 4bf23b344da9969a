/*
 * Checks `value_to_text`, which gives scalars their plain text without converting the source
 * value.
 */
#include <gtest/gtest.h>

#include <string>

#include "Helper/json_text.h"
#include "Helper/string_helper.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::Strings {
namespace {

TEST(ValueToText, uses_the_value_text_form_and_leaves_the_source_alone) {
    Value const number(42);
    EXPECT_EQ(value_to_text(number), "42");
    EXPECT_EQ(number.type(), ValueType::Int);
    EXPECT_EQ(value_to_text(Value("abc")), "abc");
    EXPECT_EQ(value_to_text(Value(true)), "true");
    Value const text = Json::parse(R"({"a":"b"})");
    EXPECT_EQ(value_to_text(text["a"]), "b");
}

TEST(ValueToText, value_without_text_form_gives_empty_text) {
    EXPECT_EQ(value_to_text(ConstValueRef()), "");
    // Unlike `value_text`, which describes a vector as "[ARRAY: ...]", this function returns
    // nothing for it, so callers cannot tell it from an empty string.
    EXPECT_EQ(value_to_text(Json::parse("[1,2]")), "");
}

}  // namespace
}  // namespace OrvixSrv::Strings
