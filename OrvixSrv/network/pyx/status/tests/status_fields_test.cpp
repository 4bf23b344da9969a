/*
 * Pins down how status record members turn into versions, bytes, text and numbers. The tests call
 * the conversion functions directly, mostly through tables of input and expected result, with no
 * server involved. The common thread is that malformed or mistyped input gives a zero, an empty
 * text or an empty list.
 */
#include <gtest/gtest.h>

#include <string>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "status_fields.h"

namespace OrvixSrv {
namespace {

TEST(StatusFields, parse_status_version_needs_four_numbers_and_small_major_and_minor) {
    struct Case {
        char const* text;
        StatusVersion version;
    };
    Case const cases[] = {
        {"1.2.3.4", {1, 2, 3, 4}},
        {"14.3.100.0", {14, 3, 100, 0}},
        {"14.3.1002.0", {14, 3, 1002, 0}},
        {"1.2.3", {0, 0, 0, 0}},
        {"1.2.3.4.5", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"256.1.1.1", {0, 1, 1, 1}},
        {"300.1.2.3", {0, 1, 2, 3}},
        {"1.256.2.3", {1, 0, 2, 3}},
        {"1.2.70000.4", {1, 2, 0, 4}},
        {"1.2.65535.65535", {1, 2, 65535, 65535}},
        {"1.x.3.4", {1, 0, 3, 4}},
        {"1..3.4", {1, 0, 3, 4}},
        {"-1.2.3.4", {0, 2, 3, 4}},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_status_version(c.text), c.version) << c.text;
}

TEST(StatusFields, version_bytes_are_four_little_endian_words) {
    std::string out;
    append_status_version(out, {14, 3, 1002, 0x01020304});
    // The explicit length keeps the embedded NULs. 1002 is 0x3EA, so its word is EA 03 00 00.
    EXPECT_EQ(out, std::string("\x0e\0\0\0\x03\0\0\0\xea\x03\0\0\x04\x03\x02\x01", 16));
}

TEST(StatusFields, string_list_counts_only_strings) {
    struct Case {
        char const* json;
        std::string bytes;
    };
    // The count covers the strings kept, not the elements seen. In the third case "a" and the
    // empty string count, giving 4 + 2 + 1 = 7 bytes.
    Case const cases[] = {
        {R"(["a", "bc"])", std::string("\x02\0\0\0a\0bc\0", 9)},
        {R"([])", std::string("\0\0\0\0", 4)},
        {R"(["a", 1, null, {"x": "y"}, ["z"], ""])", std::string("\x02\0\0\0a\0\0", 7)},
        {R"("not a list")", std::string("\0\0\0\0", 4)},
        {R"({"a": "b"})", std::string("\0\0\0\0", 4)},
    };
    for (Case const& c : cases) {
        // Starting from a filled string shows that the encoder appends and leaves earlier bytes
        // alone.
        std::string out = "prefix";
        encode_string_list(out, Json::parse(c.json));
        EXPECT_EQ(out, "prefix" + c.bytes) << c.json;
    }
    std::string out;
    encode_string_list(out, ConstValueRef());
    EXPECT_EQ(out, std::string("\0\0\0\0", 4));
}

TEST(StatusFields, server_time_reads_a_date_time_or_its_text) {
    int64_t const noon = 1709208000LL * 1000000000LL;  // 2024-02-29T12:00:00Z
    // JSON has no date-time type, so the Timestamp is put into the parsed object by hand.
    Value with_time = Json::parse(R"({"x": 1})");
    ValueRef(with_time).get_object().insert_or_update("serverTime", Value(Timestamp(noon)));
    EXPECT_EQ(server_time_text(with_time), "2024-02-29T12:00:00Z");
    EXPECT_EQ(server_time_nanoseconds(with_time), noon);

    struct Case {
        char const* json;
        char const* text;
        int64_t nanoseconds;
    };
    // Text comes back as written, offset included: 13:00 at +01:00 keeps its text yet equals noon
    // UTC. Text that is no date-time still reads as text but gives 0 nanoseconds.
    Case const cases[] = {
        {R"({"serverTime": "2024-02-29T12:00:00Z"})", "2024-02-29T12:00:00Z", noon},
        {R"({"serverTime": "2024-02-29T13:00:00+01:00"})", "2024-02-29T13:00:00+01:00", noon},
        {R"({"serverTime": "yesterday"})", "yesterday", 0},
        {R"({"serverTime": "PT1H"})", "PT1H", 0},
        {R"({"serverTime": 12})", "", 0},
        {R"({})", "", 0},
    };
    for (Case const& c : cases) {
        Value const record = Json::parse(c.json);
        EXPECT_EQ(server_time_text(record), c.text) << c.json;
        EXPECT_EQ(server_time_nanoseconds(record), c.nanoseconds) << c.json;
    }
}

TEST(StatusFields, members_of_another_type_read_as_their_defaults) {
    // No conversion takes place between types: "true" is not a bool, "12" is not a number, and
    // true does not read as 1.
    Value const record = Json::parse(R"({"architecture": 5, "creatorMode": "true", "pid": "12", "state": true})");
    EXPECT_EQ(record_text(record, "architecture"), "");
    EXPECT_FALSE(record_bool(record, "creatorMode"));
    EXPECT_EQ(record_int(record, "pid"), 0);
    EXPECT_EQ(record_int(record, "state"), 0);
    EXPECT_EQ(record_int(record, "missing"), 0);
}

}  // namespace
}  // namespace OrvixSrv
