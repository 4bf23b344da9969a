// Conditional requests and byte ranges of a 500-byte file: which answer the headers ask for, which range is
// stored, and the Content-Range that goes out with it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Helper/time_text.h"
#include "WebSrv/range_requests.h"
#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::BinaryData;
using OrvixSrv::FileFacts;

constexpr int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The double quotes are part of the tag, so it can stand in a header value as it is, and a W/ in
// front of it makes the weak form that some cases send.
constexpr char kTag[] = "\"1f4-2ebc6f61\"";
constexpr int64_t kLength = 500;

// Each call builds a new value, so a test may alter its own copy, as the Content-Range test does
// with the kind, without touching what other tests compare against.
FileFacts file_facts() { return FileFacts{kModified, kLength, 0, 0}; }

using Headers = std::vector<std::pair<char const*, std::string>>;

// Headers are appended in the order listed. An empty list gives a request that has only its
// method, which is what the case without conditions relies on.
std::shared_ptr<HttpRequest> request_with(char const* method, Headers const& headers) {
    auto request = testing::make_request();
    request->set_method(method);
    for (auto const& [name, value] : headers) request->add_header(name, value, HeaderMode::Append);
    return request;
}

// The result carries the strength of the match as well as the match itself: Strong needs both
// sides without W/, and a weak mark on either side lowers it to Weak. A star matches whatever tag
// is there and takes its strength from that tag.
TEST(EntityTagList, items_split_at_commas_and_trimmed) {
    struct Case {
        char const* list;
        char const* tag;
        EntityTagMatch match;
    };
    // Empty items, as in a doubled or trailing comma, are passed over and do not end the search.
    // An empty tag matches nothing, and neither does an empty list.
    Case const cases[] = {
        {"*", "\"a\"", EntityTagMatch::Strong},
        {"*", "W/\"a\"", EntityTagMatch::Weak},
        {"\"a\"", "\"a\"", EntityTagMatch::Strong},
        {"\"x\", \"a\"", "\"a\"", EntityTagMatch::Strong},
        // Written without blanks, or with several: every item is whole.
        {"\"x\",\"a\"", "\"a\"", EntityTagMatch::Strong},
        {"\"x\" ,   \"a\" ", "\"a\"", EntityTagMatch::Strong},
        {"\"x\",,\"a\",", "\"a\"", EntityTagMatch::Strong},
        {"W/\"a\"", "\"a\"", EntityTagMatch::Weak},
        {"\"a\"", "W/\"a\"", EntityTagMatch::Weak},
        {"\"x\", \"y\"", "\"a\"", EntityTagMatch::None},
        {"\"a\"", "", EntityTagMatch::None},
        {"", "\"a\"", EntityTagMatch::None},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(match_entity_tags(c.list, c.tag), c.match) << c.list << " vs " << c.tag;
    }
}

// The method matters for If-None-Match: the same matching tag gives NotModified on GET and HEAD
// but PreconditionFailed on POST. ApplyRange and IgnoreRange come up only where If-Range is sent
// along with Range; a Range alone yields Proceed, leaving the range to be handled by apply_range.
TEST(ConditionalRequest, headers_decide_between_answer_range_304_and_412) {
    // HTTP dates count whole seconds, so one second either way is the smallest difference a header
    // can express and puts the cases right at the boundary.
    std::string const date = OrvixSrv::Http::format_date(kModified);
    std::string const earlier = OrvixSrv::Http::format_date(kModified - 1);
    std::string const later = OrvixSrv::Http::format_date(kModified + 1);
    struct Case {
        char const* name;
        char const* method;
        Headers headers;
        char const* tag;
        ConditionResult result;
    };
    // Several rows fix less obvious rules. If-Match compares strongly, so the weak form of the
    // right tag fails. With no tag to compare, If-Match does not block the request. Seven blanks
    // after an otherwise equal date make If-Modified-Since count for nothing. Where If-Match or
    // If-None-Match lets the request through, If-Range still decides about the range.
    Case const cases[] = {
        {"no conditions", "GET", {}, kTag, ConditionResult::Proceed},
        {"no conditions with a range", "GET", {{"Range", "bytes=0-9"}}, kTag, ConditionResult::Proceed},
        {"If-None-Match equal on GET", "GET", {{"If-None-Match", kTag}}, kTag, ConditionResult::NotModified},
        {"If-None-Match star on GET", "GET", {{"If-None-Match", "*"}}, kTag, ConditionResult::NotModified},
        {"If-None-Match in a list on HEAD",
         "HEAD",
         {{"If-None-Match", "\"x\",\"1f4-2ebc6f61\""}},
         kTag,
         ConditionResult::NotModified},
        {"If-None-Match equal on POST", "POST", {{"If-None-Match", kTag}}, kTag, ConditionResult::PreconditionFailed},
        {"If-None-Match other", "GET", {{"If-None-Match", "\"x\""}}, kTag, ConditionResult::Proceed},
        {"If-Match weak only", "GET", {{"If-Match", "W/\"1f4-2ebc6f61\""}}, kTag, ConditionResult::PreconditionFailed},
        {"If-Match other", "GET", {{"If-Match", "\"x\""}}, kTag, ConditionResult::PreconditionFailed},
        {"If-Match equal", "GET", {{"If-Match", kTag}}, kTag, ConditionResult::Proceed},
        {"If-Match without a tag", "GET", {{"If-Match", "\"x\""}}, "", ConditionResult::Proceed},
        {"If-Modified-Since same text", "GET", {{"If-Modified-Since", date}}, kTag, ConditionResult::NotModified},
        {"If-Modified-Since same text on HEAD",
         "HEAD",
         {{"If-Modified-Since", date}},
         kTag,
         ConditionResult::NotModified},
        {"If-Modified-Since a second earlier", "GET", {{"If-Modified-Since", earlier}}, kTag, ConditionResult::Proceed},
        {"If-Modified-Since too long",
         "GET",
         {{"If-Modified-Since", date + "       "}},
         kTag,
         ConditionResult::Proceed},
        {"If-Unmodified-Since older",
         "GET",
         {{"If-Unmodified-Since", earlier}},
         kTag,
         ConditionResult::PreconditionFailed},
        {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", later}}, kTag, ConditionResult::Proceed},
        {"If-Range older date",
         "GET",
         {{"Range", "bytes=0-9"}, {"If-Range", earlier}},
         kTag,
         ConditionResult::IgnoreRange},
        {"If-Range weak tag",
         "GET",
         {{"Range", "bytes=0-9"}, {"If-Range", "W/\"1f4-2ebc6f61\""}},
         kTag,
         ConditionResult::IgnoreRange},
        {"If-Range same tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kTag}}, kTag, ConditionResult::ApplyRange},
        {"If-Range same date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", date}}, kTag, ConditionResult::ApplyRange},
        {"If-Match equal and If-Range holds",
         "GET",
         {{"Range", "bytes=0-9"}, {"If-Match", kTag}, {"If-Range", kTag}},
         kTag,
         ConditionResult::ApplyRange},
        {"If-None-Match other and If-Range fails",
         "GET",
         {{"Range", "bytes=0-9"}, {"If-None-Match", "\"x\""}, {"If-Range", earlier}},
         kTag,
         ConditionResult::IgnoreRange},
    };
    // The tag and the modification time are passed separately from the request, so a row can leave
    // the file without a tag while its time stays the same.
    for (auto const& c : cases) {
        auto const request = request_with(c.method, c.headers);
        EXPECT_EQ(evaluate_conditions(*request, c.tag, kModified), c.result) << c.name;
    }
}

TEST(ConditionalRequest, a_time_beyond_http_dates_makes_every_header_count_for_nothing) {
    // With an ordinary time either header would decide by itself: the equal If-None-Match would
    // give NotModified, the differing If-Match PreconditionFailed. Proceed therefore shows that
    // both were skipped, tag comparisons included, and not just the date headers.
    auto const request = request_with("GET", {{"If-None-Match", kTag}, {"If-Match", "\"x\""}});
    EXPECT_EQ(evaluate_conditions(*request, kTag, 2147472000), ConditionResult::Proceed);
}

struct RangeOutcome {
    std::optional<std::pair<uint64_t, uint64_t>> stored;  // resolved for the 500-byte file
    // Whether apply_range raised the FileLength flag on the request.
    bool file_length = false;
};

// Runs apply_range on a fresh request and answer, so no range or flag carries over from one value
// to the next. It also checks for each value that the flag is raised exactly when a range is
// stored; a change that sets one without the other fails here, whatever the table expects.
RangeOutcome apply(char const* value) {
    auto const request = testing::make_request();
    auto const answer = std::make_shared<BinaryData>();
    apply_range(request, value, answer, file_facts());
    RangeOutcome outcome;
    outcome.file_length = (request->flags() & HttpRequestFlag::FileLength) != 0;
    // resolve_range turns the stored form into first and last byte, both inclusive: a suffix of
    // 100 on 500 bytes becomes 400 to 499.
    if (answer->range()) outcome.stored = answer->resolve_range(kLength);
    EXPECT_EQ(outcome.file_length, answer->range().has_value()) << value;
    return outcome;
}

TEST(RangeSelection, stores_one_range_or_none) {
    using Span = std::pair<uint64_t, uint64_t>;
    struct Case {
        char const* value;
        std::optional<Span> stored;
    };
    // Two ranges are stored as one span if they ascend and lie close together: 0-99 and 150-199
    // leave 50 bytes between them and become 0-199, while 0-99 and 300-399 leave 200 and store
    // nothing. Descending pairs and three ranges store nothing either, even when they touch. A
    // suffix must be at least 1 and no longer than the file, so -0 and -501 are dropped.
    Case const cases[] = {
        {"bytes=0-99", Span{0, 99}},
        {"bytes=5-5", Span{5, 5}},
        {"bytes=0-0", Span{0, 0}},
        {"bytes=-100", Span{400, 499}},
        {"bytes=400-", Span{400, 499}},
        {"bytes=0-99, 150-199", Span{0, 199}},
        {"bytes=0-10,20-30", Span{0, 30}},
        // Kept so the file host answers the whole file; the resolved span is only the end.
        {"bytes=500-", Span{499, 499}},
        {"bytes=600-", Span{499, 499}},
        {"bytes=500-510", Span{499, 499}},
        {"bytes=0-99, 300-399", std::nullopt},
        {"bytes=100-199, 0-50", std::nullopt},
        {"bytes=0-9, 10-19, 20-29", std::nullopt},
        {"bytes=99-10", std::nullopt},
        {"bytes=-501", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"bytes=", std::nullopt},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(apply(c.value).stored, c.stored) << c.value;
    }
}

// The same bytes=0-0 is stored for the 500-byte file. With a length of 0 there is no first byte to
// serve, so the flag must stay clear too.
TEST(RangeSelection, an_empty_file_takes_no_range) {
    auto const request = testing::make_request();
    auto const answer = std::make_shared<BinaryData>();
    apply_range(request, "bytes=0-0", answer, FileFacts{kModified, 0, 0, 0});
    EXPECT_FALSE(answer->range().has_value());
    EXPECT_EQ(request->flags() & HttpRequestFlag::FileLength, 0u);
}

// The parser only splits the text and knows no file length. For -100 it reports 100 as the last
// position with no first one, and the caller has to read that as a count from the end.
TEST(RangeSpec, reads_first_and_last_positions) {
    struct Case {
        char const* spec;
        bool has_first;
        int64_t first;
        bool has_last;
        int64_t last;
    };
    // The two sides treat other text differently: x-5 still has a first position, 0, whereas 3-x
    // has no last one. A number without a dash is an open range, and a second dash voids both
    // sides.
    Case const cases[] = {
        {"0-99", true, 0, true, 99}, {"400-", true, 400, false, 0}, {"-100", false, 0, true, 100},
        {"x-5", true, 0, true, 5},   {"7", true, 7, false, 0},      {"3-x", true, 3, false, 0},
        {"", false, 0, false, 0},    {"1-2-3", false, 0, false, 0},
    };
    for (auto const& c : cases) {
        auto const range = parse_range_spec(c.spec);
        EXPECT_EQ(range.has_first, c.has_first) << c.spec;
        EXPECT_EQ(range.has_last, c.has_last) << c.spec;
        // Where a side is absent the zero in the table is only filler, so the number is not
        // compared.
        if (c.has_first) {
            EXPECT_EQ(range.first, c.first) << c.spec;
        }
        if (c.has_last) {
            EXPECT_EQ(range.last, c.last) << c.spec;
        }
    }
}

// Follows a range through both steps: apply_range stores it, the body stands in for what the file
// host read, and write_content_range derives the header and the length from them.
TEST(ContentRange, written_for_a_served_range_with_its_length) {
    struct Case {
        char const* value;
        std::size_t body_bytes;  // what the file host put into the answer
        uint32_t kind;
        std::optional<std::string> header;
        uint64_t length;
    };
    // A directory's total size is written as a star, while the span and its length stay as for a
    // file.
    Case const cases[] = {
        {"bytes=0-99", 100, 0, "bytes 0-99/500", 100},
        {"bytes=5-5", 1, 0, "bytes 5-5/500", 1},
        {"bytes=0-0", 1, 0, "bytes 0-0/500", 1},
        {"bytes=-100", 100, 0, "bytes 400-499/500", 100},
        {"bytes=0-99", 100, OrvixSrv::kFileKindDirectory, "bytes 0-99/*", 100},
        // Starts at or beyond the end: the whole file goes out under its own length.
        {"bytes=500-510", 500, 0, std::nullopt, kLength},
        {"bytes=600-", 500, 0, std::nullopt, kLength},
    };
    for (auto const& c : cases) {
        auto const request = testing::make_request();
        auto const answer = std::make_shared<BinaryData>();
        apply_range(request, c.value, answer, file_facts());
        answer->set_body(std::vector<uint8_t>(c.body_bytes, 'x'));
        auto const response = testing::make_request();
        // Passed in as the whole file's length and overwritten for a served range: 0-99 turns 500
        // into 100. The last two rows need it left alone.
        uint64_t length = kLength;
        FileFacts facts = file_facts();
        // Changed only after apply_range has run with plain file facts, so the kind can influence
        // nothing but the header.
        facts.kind = c.kind;
        write_content_range(*response, *answer, facts, length);
        // An expected nullopt means the header must be absent, not empty.
        EXPECT_EQ(response->find_header("Content-Range"), c.header) << c.value;
        EXPECT_EQ(length, c.length) << c.value;
    }
}

// An answer that never went through apply_range must leave both the headers and the caller's
// length as they were.
TEST(ContentRange, nothing_without_a_range) {
    auto const response = testing::make_request();
    BinaryData answer;
    uint64_t length = kLength;
    write_content_range(*response, answer, file_facts(), length);
    EXPECT_FALSE(response->find_header("Content-Range").has_value());
    EXPECT_EQ(length, static_cast<uint64_t>(kLength));
}

}  // namespace
}  // namespace OrvixWebSrv
