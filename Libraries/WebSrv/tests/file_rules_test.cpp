#include "WebSrv/file_rules.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace OrvixWebSrv {
namespace {

TEST(FileRules, patterns_match_the_whole_text_ignoring_case_unless_marked_case_sensitive) {
    struct Case {
        char const* pattern;
        char const* text;
        bool matches;
    };
    Case const cases[] = {
        {"https://panel\\.example\\.com", "https://panel.example.com", true},
        {"https://panel\\.example\\.com", "HTTPS://Panel.Example.COM", true},
        // The whole text, not a part of it.
        {"https://panel\\.example\\.com", "https://panel.example.com.evil.test", false},
        {"https://panel\\.example\\.com", "https://x.https://panel.example.com", false},
        {"https://.*\\.example\\.com(:\\d+)?", "https://a.b.example.com:8443", true},
        {"https://.*\\.example\\.com(:\\d+)?", "https://a.example.com:84x3", false},
        {"(?-i)https://Panel", "https://Panel", true},
        {"(?-i)https://Panel", "https://panel", false},
        // The prefix is only a marker: it is not looked for in the text.
        {"(?-i)abc", "(?-i)abc", false},
        {"", "", true},
        {"", "a", false},
        {"a|b", "B", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        FileRules const rule(c.pattern);
        EXPECT_TRUE(rule.extensions().empty());
        EXPECT_EQ(rule.matches(c.text), c.matches);
    }
}

TEST(FileRules, an_extension_list_pattern_matches_as_the_expression_would) {
    struct Case {
        char const* pattern;
        std::vector<std::string> extensions;
    };
    Case const lists[] = {
        {".*\\.(js|css|html)", {"js", "css", "html"}},
        {"^.*\\.(JS|Css)$", {"js", "css"}},
        {".*\\.(?:tar-gz|x_y)", {"tar-gz", "x_y"}},
    };
    for (Case const& c : lists) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(FileRules(c.pattern).extensions(), c.extensions);
    }
    // Texts matched both by the list and by the same pattern compiled case-sensitively as an expression
    // over a lower-cased text: the list must never differ from the expression. "jquery.min.js" is a ".js"
    // file, though the text after its first "." is "min.js".
    FileRules const list(".*\\.(js|css)");
    FileRules const expression("(?-i).*\\.(js|css)");
    ASSERT_FALSE(list.extensions().empty());
    ASSERT_TRUE(expression.extensions().empty());
    for (std::string const text : {"app.js", "APP.JS", "jquery.min.js", "/dir.v2/app.css", ".js", "app.jsx",
                                   "app.js.map", "app", "app.", "js", "a.j", "/dir.js/app", "a\n.js"}) {
        SCOPED_TRACE(text);
        std::string lowered = text;
        for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(list.matches(text), expression.matches(lowered));
    }
    EXPECT_TRUE(list.matches("jquery.min.js"));
    // Forms that are no plain list stay expressions.
    for (char const* pattern : {".*\\.(js|c.s)", ".+\\.(js)", ".*\\.(js|)", ".*\\.(js)x", "(?-i).*\\.(js)"}) {
        SCOPED_TRACE(pattern);
        EXPECT_TRUE(FileRules(pattern).extensions().empty());
    }
}

TEST(FileRules, constructs_that_need_backtracking_or_are_malformed_do_not_compile) {
    for (char const* pattern : {"(?=a)b", "(?!a)b", "(?<=a)b", "(a)\\1", "(", "a)", "[a", "a{2,1}", "\\"}) {
        SCOPED_TRACE(pattern);
        try {
            FileRules const rule(pattern);
            ADD_FAILURE() << "compiled";
        } catch (FileRuleError const& error) {
            EXPECT_STRNE(error.what(), "");
        }
    }
}

TEST(FileRules, a_pattern_beyond_the_memory_limit_does_not_compile) {
    // Short and free of nested quantifiers, so it passes the screen; its program is far above the limit.
    std::string pattern;
    for (int i = 0; i < 20; ++i) pattern += ".{1000}";
    EXPECT_THROW(FileRules{pattern}, FileRuleError);
    EXPECT_NO_THROW(FileRules{".{1000}"});
}

// What the configuration's check accepts is what the connections can use, and what it refuses says why.
TEST(FileRules, the_configuration_check_of_allowed_origins_screens_and_compiles_every_pattern) {
    std::string const long_pattern(513, 'a');
    struct Case {
        std::string json;
        OrvixSrv::ErrorValue result;
        std::string text = {};
    };
    std::vector<Case> const cases{
        {R"j([])j", OrvixSrv::ErrorValue::SUCCESS},
        {R"j(["https://panel\\.example\\.com", "", ".*\\.(js|css)", "(?-i)https://Panel"])j",
         OrvixSrv::ErrorValue::SUCCESS},
        {R"("https://panel")", OrvixSrv::ErrorValue::INVALID_TYPE},
        {R"j(["a", 1])j", OrvixSrv::ErrorValue::INVALID_TYPE},
        {"[\"" + long_pattern + "\"]", OrvixSrv::ErrorValue::INVALID_PARAMETER,
         "The regular expression '" + long_pattern + "' is not safe for the following reason: pattern too long"},
        {R"j(["(a+)+"])j", OrvixSrv::ErrorValue::INVALID_PARAMETER,
         "The regular expression '(a+)+' is not safe for the following reason: nested quantifiers"},
        {R"j(["ok", "https://(panel"])j", OrvixSrv::ErrorValue::INVALID_PARAMETER,
         "The regular expression 'https://(panel' is not an ECMAScript-compliant regular expression: "},
        {R"j(["(?=a)b"])j", OrvixSrv::ErrorValue::INVALID_PARAMETER,
         "The regular expression '(?=a)b' is not an ECMAScript-compliant regular expression: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        OrvixSrv::Value value;
        ASSERT_EQ(value.parse_json(c.json.data(), c.json.size()), OrvixSrv::ErrorValue::SUCCESS);
        OrvixSrv::ResultPair const result = check_allowed_origins(OrvixSrv::ConstValueRef(value));
        EXPECT_EQ(result.result(), c.result);
        std::string const text = result.text() != nullptr ? result.text() : "";
        if (c.text.ends_with(": ")) {
            // The engine's own message follows.
            EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

}  // namespace
}  // namespace OrvixWebSrv
