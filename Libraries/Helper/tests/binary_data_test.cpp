// The answer record: its headers (created on first use, first value of a name kept, replaced whole), its
// body as the byte buffer the file readers fill, and a copy that carries every field.

#include <gtest/gtest.h>

#include <OrvixSrv/Value.h>
#include <OrvixSrv/Views.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Helper/binary_data.h"

namespace OrvixSrv {
namespace {

// Both the headers and the name must exist, since neither is checked before it is dereferenced.
std::string header(BinaryData const& data, char const* name) {
    auto const found = ConstValueRef(*data.headers()).get_object().find(name);
    return found->get_string();
}

TEST(BinaryDataHeaders, start_absent_and_keep_the_first_value_of_a_name) {
    BinaryData data;
    // A new record has no headers value at all, which is different from an empty map.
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
    // Changes the source after the call. The size stays 1, so the record holds its own copy, and
    // the earlier ETag is gone as well.
    headers.get_object().insert("Extra", "no");
    EXPECT_EQ(data.headers()->size(), 1u);
    data.add_header("Set-Cookie", "a=b");
    EXPECT_EQ(data.headers()->size(), 2u);
    EXPECT_EQ(header(data, "Content-Type"), "text/html");
    EXPECT_EQ(header(data, "Set-Cookie"), "a=b");
}

TEST(BinaryDataBody, is_the_buffer_a_file_reader_fills) {
    // The process id keeps test runs that overlap from sharing the file.
    std::filesystem::path const path =
        std::filesystem::temp_directory_path() / ("binary_data_test." + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(path, std::ios::binary) << "abcdef";
    for (int32_t const mode : {0, 1}) {
        SCOPED_TRACE(mode);
        BinaryData data;
        // Filled through the interface, the way the file readers see the record.
        File::IBinaryContainer& buffer = data;
        EXPECT_EQ(buffer.is_binary(), 0);
        buffer.set_binary(mode);
        int64_t offset = 0;
        ASSERT_TRUE(File::read_file_part(buffer, path.string(), offset, 0));
        // Text mode puts a zero byte behind a whole file.
        std::string const expected = mode == 0 ? std::string("abcdef", 7) : std::string("abcdef");
        EXPECT_EQ(std::string(data.body().begin(), data.body().end()), expected);
        // In text mode the added zero byte counts in size(), giving 7, but total_size() keeps the
        // 6 bytes of the file.
        EXPECT_EQ(buffer.size(), expected.size());
        EXPECT_EQ(buffer.total_size(), 6u);
    }
    std::filesystem::remove(path);

    BinaryData data;
    uint8_t const bytes[] = {1, 2, 3};
    data.assign(bytes, 3);
    EXPECT_EQ(data.size(), 3u);
    // A null source empties the body whatever length is given, and data() is then null.
    data.assign(nullptr, 3);
    EXPECT_EQ(data.size(), 0u);
    EXPECT_EQ(data.data(), nullptr);
    // allocate sizes the body at once and fills it with zeros, so the four bytes already count
    // before anyone writes to them.
    ASSERT_NE(data.allocate(4), nullptr);
    EXPECT_EQ(data.body(), std::vector<uint8_t>(4, 0));
}

TEST(BinaryDataCopy, carries_every_field) {
    // Each setter here has its check on the copy below. A field added to BinaryData needs both, or
    // a copy could lose it unnoticed. Similar fields get different values, such as 206 and 302 for
    // the two status codes, so swapping them would show.
    BinaryData data;
    data.add_header("ETag", "\"1\"");
    data.set_status_code(206);
    data.set_rule_status_code(302);
    data.set_status_page(true);
    data.set_marker(1);
    data.set_served_path("/login.html");
    data.set_header_text("X-A: 1");
    data.set_rule_header_text("X-B: 2");
    data.set_status_line("HTTP/1.1 502 Bad Gateway");
    data.set_body({1, 2, 3});
    data.set_content_type("text/plain");
    data.set_file_name("/srv/a.txt");
    data.set_flags(0x88);
    data.set_uri("/a.txt?x=1");
    data.set_content_encoding("gzip");
    data.set_entity_tag("\"3-7\"");
    data.set_cacheable(true);
    data.set_range(File::ByteRange{1, true, 2, true});
    // Differs from the three body bytes, so the copy has to carry the stored number and not derive
    // it from the body.
    data.set_total_size(99);
    data.set_binary(1);

    BinaryData const copy(data);
    EXPECT_EQ(header(copy, "ETag"), "\"1\"");
    EXPECT_EQ(copy.status_code(), 206);
    EXPECT_EQ(copy.rule_status_code(), 302);
    EXPECT_TRUE(copy.status_page());
    EXPECT_EQ(copy.marker(), 1u);
    EXPECT_EQ(copy.served_path(), "/login.html");
    EXPECT_EQ(copy.header_text(), "X-A: 1");
    EXPECT_EQ(copy.rule_header_text(), "X-B: 2");
    EXPECT_EQ(copy.status_line(), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(copy.body(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(copy.content_type(), "text/plain");
    EXPECT_EQ(copy.file_name(), "/srv/a.txt");
    EXPECT_EQ(copy.flags(), 0x88u);
    EXPECT_EQ(copy.uri(), "/a.txt?x=1");
    EXPECT_EQ(copy.content_encoding(), "gzip");
    EXPECT_EQ(copy.entity_tag(), "\"3-7\"");
    EXPECT_TRUE(copy.cacheable());
    ASSERT_TRUE(copy.range());
    EXPECT_EQ(copy.range()->last, 2);
    EXPECT_EQ(copy.total_size(), 99u);
    EXPECT_EQ(copy.is_binary(), 1);
}

// An absent position becomes 0 with its flag false, so the flag alone tells "first byte" from "not
// given": span(0, 0) is one byte, while an absent first with last 0 is an empty suffix.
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
    // Resolved ends are inclusive, so 0 to 499 is the whole file. Without a first position, last
    // is a count from the end: 100 gives 500 - 100 = 400 to 499. A last position past the end is
    // cut to 499, but a suffix of 501 is refused and not cut to the whole file.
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
    // No stored range resolves to nothing, the same answer as for a range that cannot be met.
    EXPECT_EQ(data.resolve_range(500), std::nullopt);
    data.set_range(span(0, 0));
    // An empty file has no first byte, so even 0 to 0 cannot resolve.
    EXPECT_EQ(data.resolve_range(0), std::nullopt);
}

}  // namespace
}  // namespace OrvixSrv
