/*
 * Pins down the outcome of validate_key: which reason a bad key is given, how a context is added
 * to it, and which keys pass. Messages are compared as whole strings, so a change in wording or in
 * the order of the rules fails here.
 */
#include "Helper/key_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "OrvixSrvExt.h"

namespace OrvixSrv {
namespace {

TEST(KeyRules, first_broken_rule_gives_the_reason) {
    struct Case {
        char const* key;
        char const* reason;
    };
    // Some keys break two rules, and the row then fixes which one is reported: ":a::b" also starts
    // with a colon, yet the answer names the double colon.
    Case const cases[] = {
        {"", "Empty strings are not allowed as keys."},
        // Two colons are reported before the colon at the edge.
        {":a::b", "Keys must not contain two consecutive colon characters."},
        {"a::b", "Keys must not contain two consecutive colon characters."},
        {":", "Keys must not start or end with a colon character."},
        {"a:b:", "Keys must not start or end with a colon character."},
        {"a[1]", "Keys must not contain opening or closing square brackets."},
        {"a]", "Keys must not contain opening or closing square brackets."},
        {"a|b", "Keys must not contain vertical bars or percent characters because those have a special meaning in "
                "the Velmar HMI Framework."},
        {"50%", "Keys must not contain vertical bars or percent characters because those have a special meaning in "
                "the Velmar HMI Framework."},
        {"*", "Keys must not contain asterisks because asterisks are used as wildcard characters in some places."},
        {"{key}", "Keys cannot be HMI placeholders '{key}' or '{value}'."},
        {"{value}", "Keys cannot be HMI placeholders '{key}' or '{value}'."},
    };
    for (auto const& c : cases) {
        // With no context the text must end at the reason, without parentheses.
        ResultPair result = validate_key(c.key, "", false);
        EXPECT_EQ(result, ErrorValue::SYNTAX) << c.key;
        EXPECT_EQ(std::string(result.text()), std::string("Invalid key '") + c.key + "': " + c.reason) << c.key;
    }
}

TEST(KeyRules, context_is_appended_in_parentheses) {
    EXPECT_STREQ(validate_key("a:b:", "SYMBOLS", false).text(),
                 "Invalid key 'a:b:': Keys must not start or end with a colon character. (SYMBOLS)");
}

TEST(KeyRules, accepted_keys) {
    // Near misses of the rules: one colon between two parts is fine, and "{KEY}" passes because
    // the placeholders are matched with their case.
    for (char const* key : {"a", "a:b", " ", "{KEY}", "Motor 1.Speed", "ä"}) {
        ResultPair result = validate_key(key, "ctx", false);
        EXPECT_EQ(result, ErrorValue::SUCCESS) << key;
        EXPECT_STREQ(result.text(), "") << key;
    }
    // The flag lifts the placeholder rule: with false, the table above expects SYNTAX for these
    // two keys.
    EXPECT_EQ(validate_key("{key}", "", true), ErrorValue::SUCCESS);
    EXPECT_EQ(validate_key("{value}", "", true), ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv
