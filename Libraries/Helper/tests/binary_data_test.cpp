// Response headers of an answer: created on first use, first value of a name kept, replaced whole.

#include <gtest/gtest.h>

#include <OrvixSrv/Value.h>
#include <OrvixSrv/Views.h>

#include "Helper/binary_data.h"

namespace OrvixSrv {
namespace {

std::string header(BinaryData const& data, char const* name) {
    auto const found = ConstValueRef(*data.headers()).get_object().find(name);
    return found->get_string();
}

TEST(BinaryDataHeaders, start_absent_and_keep_the_first_value_of_a_name) {
    BinaryData data;
    EXPECT_FALSE(data.headers().has_value());
    data.add_header("ETag", "\"1\"");
    data.add_header("Location", "/next");
    data.add_header("ETag", "\"2\"");
    ASSERT_TRUE(data.headers().has_value());
    EXPECT_EQ(data.headers()->type(), ValueType::Map);
    EXPECT_EQ(data.headers()->size(), 2u);
    EXPECT_EQ(header(data, "ETag"), "\"1\"");
    EXPECT_EQ(header(data, "Location"), "/next");
}

TEST(BinaryDataHeaders, set_headers_replaces_them_with_a_copy_that_later_headers_join) {
    BinaryData data;
    data.add_header("ETag", "\"1\"");
    Value headers;
    headers.ensure_object().insert("Content-Type", "text/html");
    data.set_headers(headers);
    headers.get_object().insert("Extra", "no");
    EXPECT_EQ(data.headers()->size(), 1u);
    data.add_header("Set-Cookie", "a=b");
    EXPECT_EQ(data.headers()->size(), 2u);
    EXPECT_EQ(header(data, "Content-Type"), "text/html");
    EXPECT_EQ(header(data, "Set-Cookie"), "a=b");
}

}  // namespace
}  // namespace OrvixSrv
