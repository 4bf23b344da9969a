// The evaluation of a rule list (FILESREGEX) for a request path: which entries match, how later matches
// override earlier ones field by field, the capture groups put into the header lines, and what a pattern
// that does not compile does to the list.

#include <gtest/gtest.h>

#include <string>

#include "files_test_support.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

struct RuleCase {
    char const* rules;  // the FILESREGEX value as JSON
    char const* path;
    std::string login_page;
    int32_t status;
    std::string headers;
    bool gzip;
    bool cache;
    bool chunking;
    int32_t access;
};

}  // namespace

TEST(FileRuleLists, each_field_is_decided_by_the_last_matching_entry) {
    RuleCase const cases[] = {
        // No list, no match: the defaults.
        {"null", "/a.html", "", 0, "", false, true, true, 3},
        {R"j([{"REGEX": ".*\\.(JS|Css)$", "ENABLE_GZIP": true}])j", "/a/b.JS", "", 0, "", true, true, true, 3},
        {R"j([{"REGEX": ".*\\.(JS|Css)$", "ENABLE_GZIP": true}])j", "/lib/jquery.min.js", "", 0, "", true, true, true,
         3},
        {R"j([{"REGEX": ".*\\.(JS|Css)$", "ENABLE_GZIP": true}])j", "/a/js", "", 0, "", false, true, true, 3},
        {R"j([{"REGEX": ".*\\.(JS|Css)$", "ENABLE_GZIP": true}])j", "/a/b.jsx", "", 0, "", false, true, true, 3},
        // "(?-i)" makes an expression case-sensitive; without it case is ignored.
        {R"j([{"REGEX": "(?-i).*\\.html$", "ACCESS": 1}])j", "/X.HTML", "", 0, "", false, true, true, 3},
        {R"j([{"REGEX": "(?-i).*\\.html$", "ACCESS": 1}])j", "/x.html", "", 0, "", false, true, true, 1},
        {R"j([{"REGEX": ".*\\.HTML$", "ACCESS": 1}])j", "/x.html", "", 0, "", false, true, true, 1},
        // The whole path must match.
        {R"j([{"REGEX": "/a", "ACCESS": 0}])j", "/a/b", "", 0, "", false, true, true, 3},
        // Two matches: texts and status of the second even where it leaves them out, the switches back to
        // their defaults, ACCESS only where the second sets it.
        {R"j([{"REGEX": "/s/.*", "LOGINPAGE": "/login.html", "HTTPSTATUSCODE": "401", "FILESHTTPHEADERS": "X-A: 1",
              "ENABLE_CACHE": false, "ENABLE_CHUNKING": false, "ENABLE_GZIP": true, "ACCESS": 1},
             {"REGEX": ".*\\.txt"}])j",
         "/s/a.txt", "", 0, "", false, true, true, 1},
        {R"j([{"REGEX": "/s/.*", "ACCESS": 1}, {"REGEX": ".*\\.txt", "ACCESS": 2, "HTTPSTATUSCODE": "404"}])j",
         "/s/a.txt", "", 404, "", false, true, true, 2},
        // A status that is not a number reads 0.
        {R"j([{"REGEX": ".*", "HTTPSTATUSCODE": "abc"}])j", "/x", "", 0, "", false, true, true, 3},
        // Groups: "$1" and "$2" are the groups, "$3" names none and stays.
        {R"j([{"REGEX": "/(\\w+)/(\\w+)\\.txt", "FILESHTTPHEADERS": "X-A: $1\r\nX-B: $2\r\nX-C: $3"}])j",
         "/dir/name.txt", "", 0, "X-A: dir\r\nX-B: name\r\nX-C: $3", false, true, true, 3},
        // Counted down from the highest group: "$12" is group 12, never group 1 and a "2".
        {R"j([{"REGEX": "/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "FILESHTTPHEADERS": "$12 $1 $10"}])j", "/abcdefghijkl",
         "", 0, "l a j", false, true, true, 3},
        // A group that took no part is empty.
        {R"j([{"REGEX": "/(x)?y", "FILESHTTPHEADERS": "[$1]"}])j", "/y", "", 0, "[]", false, true, true, 3},
        // Entries without a usable REGEX, and entries that are no map, are skipped.
        {R"j([{"ACCESS": 0}, {"REGEX": "", "ACCESS": 0}, 5, {"REGEX": ".*", "LOGINPAGE": "/in.html"}])j", "/x",
         "/in.html", 0, "", false, true, true, 3},
        // A pattern that does not compile never matches, and the rest of the list still counts.
        {R"j([{"REGEX": "(", "ACCESS": 0}, {"REGEX": "/x", "ACCESS": 1}, {"REGEX": "a(?=b)", "ACCESS": 0}])j", "/x", "",
         0, "", false, true, true, 1},
    };
    Testing::HandlerFixture fixture;
    for (RuleCase const& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + " on " + c.path);
        Value const list = Testing::json_value(c.rules);
        FileRule const rules = fixture.files()->rules_for(c.path, ConstValueRef(list));
        EXPECT_EQ(rules.login_page, c.login_page);
        EXPECT_EQ(rules.http_status_code, c.status);
        EXPECT_EQ(rules.http_headers, c.headers);
        EXPECT_EQ(rules.enable_gzip, c.gzip);
        EXPECT_EQ(rules.enable_cache, c.cache);
        EXPECT_EQ(rules.enable_chunking, c.chunking);
        EXPECT_EQ(rules.access, c.access);
        EXPECT_TRUE(rules.files_headers.empty());
    }
}

TEST(FileRuleLists, a_pattern_that_does_not_compile_is_reported_once_until_the_rules_are_cleared) {
    Testing::LogRecorder log;
    Testing::HandlerFixture fixture;
    FileHandler::clear_regex_cache();
    Value const list = Testing::json_value(R"j([{"REGEX": "[unclosed", "ACCESS": 0}])j");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fixture.files()->rules_for("/x", ConstValueRef(list)).access, 3);
    std::vector<Testing::LogRecorder::Entry> reported = log.named("ERROR");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].severity, Severity::Diagnostics);
    ASSERT_FALSE(reported[0].parameters.empty());
    EXPECT_NE(reported[0].parameters[0].find("[unclosed"), std::string::npos);

    // The configuration clears the compiled rules when a rule list is written; the pattern is tried again.
    FileHandler::clear_regex_cache();
    fixture.files()->rules_for("/x", ConstValueRef(list));
    EXPECT_EQ(log.named("ERROR").size(), 2u);
}

// The connection asks for the rules by the path as it came; they are matched on the path the file is found by.
TEST(FileRuleLists, the_connection_s_rules_see_the_decoded_normalised_path) {
    Testing::HandlerFixture fixture;
    fixture.state().set_json("FILESREGEX", R"j([{"REGEX": "/secret/.*", "ACCESS": 0}])j");
    for (char const* path : {"/secret/a.txt", "/%73ecret/a.txt", "/x/../secret/a.txt", "//secret//a.txt"}) {
        EXPECT_EQ(fixture.files()->find_rule(path).access, 0) << path;
    }
    EXPECT_EQ(fixture.files()->find_rule("/public/a.txt").access, 3);
}

}  // namespace OrvixSrv
