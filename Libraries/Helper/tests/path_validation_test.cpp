/*
 * Checks which texts the path functions accept as a name, a plain name, a path, a full path and a
 * drive root. Apart from one sweep over the 256 byte values, the rules are tables of ValidityCase
 * rows, and a failing row prints its text. Name rules come first because the path tests build on
 * them: a path is split into components that must themselves be valid names.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Helper/path_validation.h"

namespace OrvixSrv::File {
namespace {

using namespace std::string_literals;

struct ValidityCase {
    std::string text;
    bool valid;
};

TEST(PathValidationTest, name_refuses_exactly_the_forbidden_bytes) {
    std::string const forbidden = "<>:\"/\\|*?"s;
    int refused = 0;
    for (int byte = 0; byte < 256; ++byte) {
        // Above 0x7F the cast may give a negative char, so the control range is tested on the int.
        char const ch = static_cast<char>(byte);
        bool const expected_forbidden = byte < 0x20 || forbidden.find(ch) != std::string::npos;
        // The letters on both sides keep the separate rules for leading and trailing blanks and
        // dots out of the result.
        std::string const name = "a"s + ch + "b";
        EXPECT_EQ(is_valid_name(name), !expected_forbidden) << "byte " << byte;
        refused += is_valid_name(name) ? 0 : 1;
    }
    // 32 control bytes plus the 9 listed characters make 41.
    EXPECT_EQ(refused, 41);
}

TEST(PathValidationTest, name_rules_for_blanks_dots_and_strict_set) {
    // "." and ".." pass as names although "a." and "..." fail for their trailing dot.
    std::vector<ValidityCase> const plain = {
        {".", true},   {"..", true},  {"", false},   {"a.", false}, {"...", false},     {" a", false},
        {"a ", false}, {"a b", true}, {"a+b", true}, {"CON", true}, {"\xC3\xA4", true},
    };
    for (ValidityCase const& c : plain) {
        EXPECT_EQ(is_valid_name(c.text), c.valid) << c.text;
    }
    // The strict set also refuses blanks, "+" and bytes outside ASCII, but keeps the exception for
    // ".".
    std::vector<ValidityCase> const strict = {
        {"a b", false}, {"a+b", false}, {"a-b_c.D9", true}, {".", true}, {"a.", false}, {"\xC3\xA4", false},
    };
    for (ValidityCase const& c : strict) {
        EXPECT_EQ(is_valid_name(c.text, true), c.valid) << c.text;
    }
}

TEST(PathValidationTest, plain_name_refuses_dots_and_lookup_wildcards) {
    // "a:b" passes here although is_valid_name refuses the colon, so a plain name is not a
    // stricter valid name.
    std::vector<ValidityCase> const cases = {
        {"a", true},   {"", false},   {".", false},  {"..", false},  {"a*", false},
        {"a?", false}, {"<a", false}, {"a>", false}, {"a\"", false}, {"a:b", true},
    };
    for (ValidityCase const& c : cases) {
        EXPECT_EQ(is_plain_name(c.text), c.valid) << c.text;
    }
}

TEST(PathValidationTest, path_components_must_be_valid_names) {
    // The backslash separates in "dir\x", but after a leading slash it is an ordinary, forbidden
    // character, as in "/srv/a\b".
    std::vector<ValidityCase> const cases = {
        {"", true},       {"/", true},        {"/dir/", true},      {"dir/x", true},
        {"dir\\x", true}, {"/dir//x", false}, {"/srv/a\\b", false}, {"C:\\dir", false},
        {"a<b", false},   {"/a/ b", false},   {"//", false},        {"a/../b", true},
    };
    for (ValidityCase const& c : cases) {
        EXPECT_EQ(is_valid_path(c.text), c.valid) << c.text;
    }
    EXPECT_FALSE(is_valid_path("a b/c", true));
    EXPECT_TRUE(is_valid_path("/a_b/c-d.e", true));
}

TEST(PathValidationTest, full_path_allows_only_root_and_trailing_empty_components) {
    // An empty component is accepted at the root and at the end, so "/ok/" passes while "//server"
    // and "a//b" fail.
    std::vector<ValidityCase> const cases = {
        {"", true},         {"/ok/", true},          {"/a/b", true},           {"rel\\dir\\", true},
        {"/ok/a<b", false}, {"//server", false},     {"\\\\server\\s", false}, {"C:", false},
        {"C:\\x", false},   {"\\\\?\\C:\\x", false}, {"a//b", false},          {"/", true},
        {"/a/b.", false},
    };
    for (ValidityCase const& c : cases) {
        EXPECT_EQ(is_valid_full_path(c.text), c.valid) << c.text;
    }
    EXPECT_FALSE(is_valid_full_path("/a b", true));
}

TEST(PathValidationTest, drive_root_is_the_file_system_root) {
    std::vector<ValidityCase> const cases = {
        {"/", true}, {"\\", true}, {"//", false}, {"/x", false}, {"C:\\", false}, {"", false},
    };
    for (ValidityCase const& c : cases) {
        EXPECT_EQ(is_drive_root(c.text), c.valid) << c.text;
    }
}

TEST(PathValidationTest, short_names_do_not_exist) {
    EXPECT_FALSE(is_short_name("PROGRA~1"));
    EXPECT_FALSE(has_short_name_component("/opt/PROGRA~1/x.txt"));
}

}  // namespace
}  // namespace OrvixSrv::File
