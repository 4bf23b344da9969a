/*
 * Checks reading, setting and expanding environment variables. The environment is shared by the
 * whole process, so the fixture puts a handful of variables into a known state before each test
 * and removes them afterwards. It does this with the C library's own calls, which keeps the
 * starting state independent of the functions under test. Expansion replaces "@{name}" in place,
 * returns whether every reference was resolved and can report the first one that was not.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Helper/environment.h"

namespace OrvixSrv {
namespace {

constexpr char kA[] = "ORVIX_HELPER_TEST_A";
constexpr char kB[] = "ORVIX_HELPER_TEST_B";
constexpr char kEmpty[] = "ORVIX_HELPER_TEST_EMPTY";
constexpr char kUnset[] = "ORVIX_HELPER_TEST_UNSET";
constexpr char kUnset2[] = "ORVIX_HELPER_TEST_UNSET2";
// Its value is itself a reference, to kB, which shows whether expanded values are scanned again.
constexpr char kHoldsReference[] = "ORVIX_HELPER_TEST_REF";

class EnvironmentTest : public ::testing::Test {
protected:
    // The last argument 1 overwrites, so values left in the environment from outside do not
    // influence a test.
    void SetUp() override {
        ::setenv(kA, "alpha", 1);
        ::setenv(kB, "beta", 1);
        ::setenv(kEmpty, "", 1);
        ::setenv(kHoldsReference, "@{ORVIX_HELPER_TEST_B}", 1);
        ::unsetenv(kUnset);
        ::unsetenv(kUnset2);
    }

    // kUnset and kUnset2 are removed too, because a test may have set them.
    void TearDown() override {
        for (char const* name : {kA, kB, kEmpty, kUnset, kUnset2, kHoldsReference}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(EnvironmentTest, expansion_replaces_resolved_references_and_reports_the_first_unresolved) {
    struct Case {
        std::string input;
        std::string expected;
        bool resolved;
        std::string reported;  // "untouched" when nothing may be stored
    };
    std::string const a = std::string("@{") + kA + "}";
    std::string const b = std::string("@{") + kB + "}";
    std::string const unset = std::string("@{") + kUnset + "}";
    std::string const unset2 = std::string("@{") + kUnset2 + "}";
    std::string const empty = std::string("@{") + kEmpty + "}";
    // Lacks the closing brace, so the reference stays open up to the end of the text.
    std::string const open_a = std::string("@{") + kA;
    // An unresolved reference stays in the text, later ones are still expanded, and only the first
    // failure is reported: an unset name followed by kB gives the unset reference plus "beta". A
    // variable with an empty value counts as unresolved. For a reference wrapped in another, the
    // reported part ends at the first '}', so the outer brace is missing from it.
    Case const cases[] = {
        {"", "", true, "untouched"},
        {"plain text", "plain text", true, "untouched"},
        {"x@", "x@", true, "untouched"},
        {"{@", "{@", true, "untouched"},
        {a + b, "alphabeta", true, "untouched"},
        {"pre" + a + "/mid/" + b + "post", "prealpha/mid/betapost", true, "untouched"},
        {a + "}", "alpha}", true, "untouched"},
        {unset + b, unset + "beta", false, unset},
        {"x" + open_a, "x" + open_a, false, open_a},
        {b + open_a, "beta" + open_a, false, open_a},
        {"@{}", "@{}", false, "@{}"},
        {"a@{}" + b, "a@{}beta", false, "@{}"},
        {empty, empty, false, empty},
        {unset + unset2, unset + unset2, false, unset},
        // References do not nest: the name runs up to the first '}'.
        {"@{" + a + "}", "@{" + a + "}", false, "@{" + a},
        // A value is never expanded again.
        {std::string("@{") + kHoldsReference + "}", b, true, "untouched"},
    };
    for (Case const& c : cases) {
        std::string text = c.input;
        // The marker shows that nothing is stored when all references resolve; an empty string
        // could not tell that from a stored empty text.
        std::string reported = "untouched";
        EXPECT_EQ(Environment::expand_references(text, &reported), c.resolved) << c.input;
        EXPECT_EQ(text, c.expected) << c.input;
        EXPECT_EQ(reported, c.reported) << c.input;
    }
}

TEST_F(EnvironmentTest, expansion_without_report_text_still_gives_the_verdict) {
    std::string text = std::string("@{") + kUnset + "}";
    EXPECT_FALSE(Environment::expand_references(text));
    EXPECT_EQ(text, std::string("@{") + kUnset + "}");
}

TEST_F(EnvironmentTest, contains_reference_needs_the_two_character_opening) {
    // The opening alone is enough; no name or closing brace is needed.
    EXPECT_TRUE(Environment::contains_reference("a@{"));
    EXPECT_TRUE(Environment::contains_reference("@{}"));
    EXPECT_FALSE(Environment::contains_reference("@ {x}"));
    EXPECT_FALSE(Environment::contains_reference("{@x}"));
    EXPECT_FALSE(Environment::contains_reference(""));
}

TEST_F(EnvironmentTest, get_reads_unset_and_empty_variables_as_empty) {
    EXPECT_EQ(Environment::get(kA), "alpha");
    // get() gives the same result for an unset and an empty variable, so the tests below use
    // getenv where the difference matters.
    EXPECT_EQ(Environment::get(kUnset), "");
    EXPECT_EQ(Environment::get(kEmpty), "");
}

TEST_F(EnvironmentTest, set_without_overwrite_keeps_an_existing_variable) {
    // Keeping the existing value is a success, so true does not mean that the new value was
    // stored.
    EXPECT_TRUE(Environment::set(kA, "other", false));
    EXPECT_EQ(Environment::get(kA), "alpha");
    // Existing with an empty value still counts as existing.
    EXPECT_TRUE(Environment::set(kEmpty, "other", false));
    EXPECT_STREQ(std::getenv(kEmpty), "");

    EXPECT_TRUE(Environment::set(kUnset, "new", false));
    EXPECT_EQ(Environment::get(kUnset), "new");
    EXPECT_TRUE(Environment::set(kA, "other", true));
    EXPECT_EQ(Environment::get(kA), "other");
}

TEST_F(EnvironmentTest, set_with_empty_value_removes_the_variable) {
    // An empty value removes the variable, so set() with overwrite cannot leave it existing but
    // empty.
    EXPECT_TRUE(Environment::set(kA, "", true));
    EXPECT_EQ(std::getenv(kA), nullptr);
}

TEST_F(EnvironmentTest, set_refuses_names_the_system_refuses) {
    EXPECT_FALSE(Environment::set("", "value", true));
    // setenv refuses an empty name or one containing '='. The refusal has to come through without
    // overwrite as well.
    EXPECT_FALSE(Environment::set("ORVIX_HELPER=TEST", "value", true));
    EXPECT_FALSE(Environment::set("ORVIX_HELPER=TEST", "value", false));
}

TEST_F(EnvironmentTest, unlocked_forms_work_while_the_caller_holds_the_mutex) {
    // The lock is held until the end of the test, so the unlocked forms must work while this
    // thread already owns the mutex, and other users of the mutex cannot come between the set and
    // the get.
    std::lock_guard lock(Environment::mutex());
    EXPECT_TRUE(Environment::set_unlocked(kUnset, "held", true));
    EXPECT_EQ(Environment::get_unlocked(kUnset), "held");
}

}  // namespace
}  // namespace OrvixSrv
