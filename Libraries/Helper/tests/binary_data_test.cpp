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

File::ByteRange span(std::optional<int64_t> first, std::optional<int64_t> last) {
    return File::ByteRange{first.value_or(0), first.has_value(), last.value_or(0), last.has_value()};
}

TEST(BinaryDataRange, resolves_a_stored_range_for_a_file_of_500_bytes) {
    using Resolved = std::optional<std::pair<uint64_t, uint64_t>>;
    struct Case {
        char const* name;
        File::ByteRange range;
        Resolved resolved;
    };
    Case const cases[] = {
        {"first and last", span(0, 99), std::pair<uint64_t, uint64_t>{0, 99}},
        {"first byte only", span(0, 0), std::pair<uint64_t, uint64_t>{0, 0}},
        {"one byte inside", span(5, 5), std::pair<uint64_t, uint64_t>{5, 5}},
        {"last beyond the end", span(400, 9999), std::pair<uint64_t, uint64_t>{400, 499}},
        {"open end", span(400, std::nullopt), std::pair<uint64_t, uint64_t>{400, 499}},
        {"suffix", span(std::nullopt, 100), std::pair<uint64_t, uint64_t>{400, 499}},
        {"whole suffix", span(std::nullopt, 500), std::pair<uint64_t, uint64_t>{0, 499}},
        // A start at the end is kept so the file host can answer the whole file; it resolves to the end.
        {"first at the end", span(500, 510), std::pair<uint64_t, uint64_t>{499, 499}},
        {"last before first", span(10, 5), std::nullopt},
        {"suffix longer than the file", span(std::nullopt, 501), std::nullopt},
        {"empty suffix", span(std::nullopt, 0), std::nullopt},
        {"no positions", span(std::nullopt, std::nullopt), std::nullopt},
    };
    for (auto const& c : cases) {
        BinaryData data;
        data.set_range(c.range);
        EXPECT_EQ(data.resolve_range(500), c.resolved) << c.name;
    }
    BinaryData data;
    EXPECT_EQ(data.resolve_range(500), std::nullopt);
    data.set_range(span(0, 0));
    EXPECT_EQ(data.resolve_range(0), std::nullopt);
}

}  // namespace
}  // namespace OrvixSrv
