/*
 * Checks the small functions used around a request: building an event from a message, matching
 * command groups, converting severities and versions, extending a path, comparing HTTP dates and
 * finding line breaks. The functions are independent of one another, so each test stands alone.
 * Much of the weight lies on odd input: null, empty, malformed and overflowing text must give a
 * defined result instead of an error.
 */
#include "Helper/request_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/time_text.h"

namespace OrvixSrv {
namespace {

TEST(RequestHelpers, event_carries_message_and_context_session) {
    Context context;
    Session session;
    session.set_user("operator");
    context.set_session(session);
    Message message(context, Severity::Warning, "TankLevel");
    message.set_domain("plant");
    message.parameters().ensure_object().insert("level", Value(7));

    // Taken before the event is built, so its receive time can't be earlier; equality is allowed
    // because both may fall on the same clock tick.
    Timestamp const before = Timestamp::now();
    Event const event = event_from_message(context, message);
    EXPECT_STREQ(event.name(), "TankLevel");
    EXPECT_STREQ(event.domain(), "plant");
    EXPECT_STREQ(event.session().user(), "operator");
    EXPECT_GE(event.time_received(), before);
    ConstMessageView const payload = event.payload().get_message();
    // Stops the test before an unbound payload is read.
    ASSERT_TRUE(payload.bound());
    EXPECT_STREQ(payload.name(), "TankLevel");
    EXPECT_EQ(payload.severity(), Severity::Warning);
    EXPECT_EQ(payload.parameters()["level"].get_int32(), 7);
}

// Keeps the order of the names, which matters because Login counts as a prefix in first place but
// not after the command.
CommandGroup group_of(std::vector<char const*> const& names) {
    CommandGroup group;
    for (char const* name : names) {
        group.emplace(name);
    }
    return group;
}

// After an optional leading Login exactly one command must remain, and it must be in the set.
// Login alone therefore passes just where the set itself contains it, and names are compared with
// case.
TEST(RequestHelpers, group_of_one_allowed_command_optionally_after_login) {
    std::set<std::string> const allowed = {"GetVersion"};
    EXPECT_TRUE(group_consists_of_one_of(group_of({"GetVersion"}), allowed));
    EXPECT_TRUE(group_consists_of_one_of(group_of({"Login", "GetVersion"}), allowed));
    EXPECT_FALSE(group_consists_of_one_of(group_of({"GetVersion", "Login"}), allowed));
    EXPECT_FALSE(group_consists_of_one_of(group_of({"Login"}), allowed));
    EXPECT_TRUE(group_consists_of_one_of(group_of({"Login"}), {"Login"}));
    EXPECT_FALSE(group_consists_of_one_of(group_of({"Login", "GetVersion", "GetVersion"}), allowed));
    EXPECT_FALSE(group_consists_of_one_of(group_of({}), allowed));
    EXPECT_FALSE(group_consists_of_one_of(group_of({"getversion"}), allowed));
}

TEST(RequestHelpers, severity_letters_are_exact) {
    struct Case {
        char const* text;
        int32_t severity;
    };
    // Null, empty, lower-case and wrongly sized text fall back to 3, the value of "EE", so a
    // caller can't tell an unreadable severity from a real one.
    Case const cases[] = {{"DD", -1}, {"VV", 0}, {"II", 1}, {"WW", 2},  {"EE", 3}, {"CC", 4},
                          {"ee", 3},  {"dd", 3}, {"D", 3},  {"DDD", 3}, {"", 3},   {nullptr, 3}};
    for (auto const& c : cases) {
        EXPECT_EQ(severity_from_letters(c.text), c.severity) << (c.text ? c.text : "null");
    }
    // Converting a number to letters and back must return the same number over the whole range
    // from -1 to 4.
    for (int32_t severity = -1; severity <= 4; ++severity) {
        EXPECT_EQ(severity_from_letters(severity_letters(severity).c_str()), severity);
    }
}

TEST(RequestHelpers, version_quad) {
    struct Case {
        char const* text;
        bool read;
        uint32_t parts[4];
    };
    Case const cases[] = {
        {"1.2", true, {1, 2, 0, 0}},
        {"1.2.3.4.5", true, {1, 2, 3, 4}},
        {"x", false, {0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
        {"7.x.3", true, {7, 0, 0, 0}},
        {" 1. 2", true, {1, 2, 0, 0}},
        {"99999999999.1", true, {4294967295u, 1, 0, 0}},
        {nullptr, false, {0, 0, 0, 0}},
    };
    for (auto const& c : cases) {
        // The nines show that all four parts are written, with zeros for what is absent, even when
        // the call returns false.
        uint32_t parts[4] = {9, 9, 9, 9};
        EXPECT_EQ(parse_version_quad(c.text, parts), c.read) << (c.text ? c.text : "null");
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(parts[i], c.parts[i]) << (c.text ? c.text : "null") << " part " << i;
        }
    }
}

// The text is split at the first "?", and a slash is added unless the path already ends in one. An
// empty path therefore becomes "/c", and a later "?" stays in the query.
TEST(RequestHelpers, path_element_goes_before_the_query) {
    EXPECT_EQ(append_path_before_query("/a/b?x=1", "c"), "/a/b/c?x=1");
    EXPECT_EQ(append_path_before_query("/a/", "c"), "/a/c");
    EXPECT_EQ(append_path_before_query("", "c"), "/c");
    EXPECT_EQ(append_path_before_query("a?b?c", "d"), "a/d?b?c");
    EXPECT_EQ(append_path_before_query("?q", "d"), "/d?q");
}

// The first argument is the date of the condition, the second the last modification; the result is
// true if the modification is not later. The three HTTP date forms may be mixed, and the two-digit
// year 94 is read as 1994. Equal texts match even if they are no dates, but otherwise an
// unreadable date on either side counts as changed.
TEST(RequestHelpers, conditional_dates) {
    std::string const modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_TRUE(not_changed_since(modified, modified));
    EXPECT_TRUE(not_changed_since("Sun, 06 Nov 1994 08:49:38 GMT", modified));
    EXPECT_FALSE(not_changed_since("Sun, 06 Nov 1994 08:49:36 GMT", modified));
    EXPECT_TRUE(not_changed_since("Sunday, 06-Nov-94 08:49:37 GMT", modified));
    EXPECT_FALSE(not_changed_since("Saturday, 05-Nov-94 08:49:37 GMT", modified));
    EXPECT_TRUE(not_changed_since("Sun Nov  6 08:49:37 1994", modified));
    EXPECT_TRUE(not_changed_since("garbage", "garbage"));
    EXPECT_FALSE(not_changed_since("garbage", modified));
    EXPECT_FALSE(not_changed_since(modified, "garbage"));
    // Too long for a date, even when equal.
    std::string const long_text(35, 'x');
    EXPECT_FALSE(not_changed_since(long_text, long_text));
}

// A date before 1970 is an early date, not a wildcard: it must not make a file modified since then look
// unchanged, while a file last modified before 1970 is unchanged since any later date.
TEST(RequestHelpers, dates_before_1970_compare_as_signed_times) {
    std::string const early = "Thu, 01 Jan 1950 00:00:00 GMT";
    // 1 January 1950 lies 7305 days before the epoch, about -631 million seconds; without a
    // negative value here the checks below would prove nothing.
    ASSERT_LT(Time::parse_http_date(early), 0);
    std::string const modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_FALSE(not_changed_since(early, modified));
    EXPECT_TRUE(not_changed_since(modified, early));
    // With both dates negative, the order must still hold: one day earlier counts as changed, one
    // day later as unchanged.
    EXPECT_FALSE(not_changed_since("Sun, 01 Jan 1950 00:00:00 GMT", "Mon, 02 Jan 1950 00:00:00 GMT"));
    EXPECT_TRUE(not_changed_since("Tue, 03 Jan 1950 00:00:00 GMT", "Mon, 02 Jan 1950 00:00:00 GMT"));
}

TEST(RequestHelpers, line_breaks) {
    EXPECT_TRUE(contains_line_break(std::string_view("abc\n")));
    EXPECT_TRUE(contains_line_break("a\rb"));
    EXPECT_FALSE(contains_line_break("abc"));
    EXPECT_FALSE(contains_line_break(""));
    // The cast gives the null the type of a C string; it has to be read as text without a line
    // break, like the empty view below.
    EXPECT_FALSE(contains_line_break(static_cast<char const*>(nullptr)));
    EXPECT_FALSE(contains_line_break(std::string_view()));
}

}  // namespace
}  // namespace OrvixSrv
