/*
 * Checks the path helpers, which work on text; only make_absolute is tested against the real
 * working directory. The main rule behind many cases is that a path starting with a slash is
 * native, where a backslash is an ordinary byte, while in a relative path the backslash also
 * separates. The exhaustive test near the middle chains sanitize_path, to_forward_slashes, combine
 * and is_inside, so a change to any of them can make it fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Helper/path_text.h"

namespace OrvixSrv::File {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// Returns an empty text when getcwd fails, which the caller must check before using it.
std::string current_directory_for_test() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

TEST(PathTextTest, root_is_only_a_leading_separator_of_the_set) {
    EXPECT_EQ(root_length(""), npos);
    EXPECT_EQ(root_length("/"), 1u);
    EXPECT_EQ(root_length("/x"), 1u);
    EXPECT_EQ(root_length("x/y"), npos);
    // A drive letter is no root, so this path counts as relative.
    EXPECT_EQ(root_length("C:/x"), npos);
    EXPECT_EQ(root_length("\\x"), npos);
    // Only the set of separators passed in makes the backslash a root.
    EXPECT_EQ(root_length("\\x", kClientSeparators), 1u);
}

TEST(PathTextTest, components_read_backslash_as_separator_only_in_relative_paths) {
    // "a\\b" splits but "/srv/a\\b" does not, because the leading slash marks a native path. A
    // trailing separator means an empty name.
    std::vector<TextCase> const names = {
        {"/dir/", ""}, {"/", ""}, {"a/b", "b"}, {"a\\b", "b"}, {"/srv/a\\b", "a\\b"}, {"name", "name"}, {"//x", "x"},
    };
    for (TextCase const& c : names) {
        EXPECT_EQ(file_name(c.input), c.expected) << c.input;
    }
    // The root is its own parent, so a loop that climbs must stop when the path no longer changes;
    // a plain relative name ends at the empty text. For "/a/" only the trailing slash goes, giving
    // "/a" and not "/".
    std::vector<TextCase> const parents = {
        {"/a/b", "/a"}, {"/a", "/"},           {"/", "/"},    {"file", ""}, {"a\\b", "a"}, {"/a/", "/a"},
        {"//a", "/"},   {"/srv/a\\b", "/srv"}, {"\\x", "\\"},
    };
    for (TextCase const& c : parents) {
        EXPECT_EQ(parent_path(c.input), c.expected) << c.input;
    }
}

TEST(PathTextTest, extension_is_text_after_first_dot_of_whole_path) {
    // The search does not start at the last component: in "/dir.d/file.txt" the first dot is in
    // the directory, so the result is "d/file.txt". A trailing separator is dropped from the
    // result.
    std::vector<TextCase> const extensions = {
        {"/dir.d/file.txt", "d/file.txt"}, {"name", ""}, {"a.tar.gz", "tar.gz"}, {"a.d/", "d"}, {"a.d\\", "d"},
    };
    for (TextCase const& c : extensions) {
        EXPECT_EQ(extension(c.input), c.expected) << c.input;
    }
    // Unlike extension, stem looks at the file name only and cuts at its first dot, so ".hidden"
    // has an empty stem.
    std::vector<TextCase> const stems = {{"/x.d/a.tar.gz", "a"}, {"name", "name"}, {"/dir/", ""}, {".hidden", ""}};
    for (TextCase const& c : stems) {
        EXPECT_EQ(stem(c.input), c.expected) << c.input;
    }
}

TEST(PathTextTest, combine_separates_neighbours_by_exactly_one_slash) {
    EXPECT_EQ(combine("/", "/dir"), "/dir");
    EXPECT_EQ(combine("", "", "x"), "x");
    EXPECT_EQ(combine("a", "b", "c"), "a/b/c");
    EXPECT_EQ(combine("a/", "b/", "/c"), "a/b/c");
    // Empty parts are skipped and do not produce doubled slashes.
    EXPECT_EQ(combine("a", "", "b", "", "", "c"), "a/b/c");
    // A backslash is not taken as a separator at a seam, so a slash is added after it.
    EXPECT_EQ(combine("a\\", "b"), "a\\/b");
    // A leading slash of a later part never starts a new root.
    EXPECT_EQ(combine("/srv/www", "/etc/passwd"), "/srv/www/etc/passwd");
    // Parts that are a lone separator lose it at a seam and keep the neighbour's.
    EXPECT_EQ(combine("/x/", "/", "/y"), "/x/y");
    EXPECT_EQ(combine("/x", "/", "y"), "/x/y");
    EXPECT_EQ(combine("", "/", "/"), "/");
    EXPECT_EQ(combine("a", "/", "", "/", "b"), "a/b");
    // A trailing slash of the first part stays, even if nothing but separators follows.
    EXPECT_EQ(combine("a/", "/", "/", "/"), "a/");
}

TEST(PathTextTest, separator_conversions) {
    EXPECT_EQ(to_backslashes("/a/b\\c"), "\\a\\b\\c");
    EXPECT_EQ(to_forward_slashes("\\a\\b/c"), "/a/b/c");
    // Both kinds of separator are stripped, and a text made of nothing else becomes empty, so a
    // root is not preserved.
    EXPECT_EQ(without_trailing_separators("\\/\\"), "");
    EXPECT_EQ(without_trailing_separators("/a//\\"), "/a");
    EXPECT_EQ(without_trailing_separators("/a/b"), "/a/b");
}

TEST(PathTextTest, sanitize_removes_drives_climbs_and_doubled_separators) {
    // Climbs are removed, not resolved: "a/../b" becomes "a/b", not "b". Dots at the end of a name
    // are kept, as in "a..", but a component made of dots alone goes. A doubled slash shrinks to
    // one, while the mixed pair "/\\" stays as it is. A leading slash also stays, so the result
    // has to be joined to a base before use.
    std::vector<TextCase> const cases = {
        {"..\\..\\x", "x"}, {"a//b", "a/b"}, {"...", ""},    {"C:\\Windows", "CWindows"},
        {"a/../b", "a/b"},  {"../x", "x"},   {"a/..", "a/"}, {"a/.", "a/"},
        {"a..", "a.."},     {"/\\", "/\\"},  {"/a", "/a"},   {"....//x", "x"},
        {"a/b..", "a/b.."}, {"", ""},
    };
    for (TextCase const& c : cases) {
        EXPECT_EQ(sanitize_path(c.input), c.expected) << c.input;
    }
}

// Every short text over the bytes that matter stays below its base once sanitised and joined as the file
// handler joins it.
TEST(PathTextTest, sanitized_path_never_leaves_its_base) {
    // One byte for each role: dot, both separators, an ordinary letter and the drive colon. Since
    // a char has size 1, sizeof gives the number of letters.
    constexpr char kAlphabet[] = {'.', '/', '\\', 'a', ':'};
    constexpr int kLetters = sizeof kAlphabet;
    std::string text;
    for (int length = 1; length <= 7; ++length) {
        int total = 1;
        for (int i = 0; i < length; ++i) {
            total *= kLetters;
        }
        text.resize(static_cast<std::size_t>(length));
        // Counts through all texts of this length by reading the number in base 5, lowest digit
        // first. For length 2, number 7 gives 7 % 5 = 2 and then 1, so the text is a backslash and
        // a slash. Lengths 1 to 7 make 97655 texts in all.
        for (int number = 0; number < total; ++number) {
            int rest = number;
            for (int i = 0; i < length; ++i) {
                text[static_cast<std::size_t>(i)] = kAlphabet[rest % kLetters];
                rest /= kLetters;
            }
            // Converting after sanitising matters: backslashes left by sanitize_path become real
            // separators only here, so this is the form in which a missed climb would show.
            std::string const joined = combine("/base", to_forward_slashes(sanitize_path(text)));
            ASSERT_TRUE(is_inside(joined, "/base")) << text << " -> " << joined;
        }
    }
}

TEST(PathTextTest, csv_quote_doubles_quotes) {
    EXPECT_EQ(csv_quote("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(csv_quote(""), "\"\"");
}

TEST(PathTextTest, split_unc_root_counts_only_backslashes) {
    EXPECT_EQ(split_unc_root("\\\\server\\share\\dir"),
              std::make_pair(std::string("server"), std::string("share\\dir")));
    EXPECT_EQ(split_unc_root("\\\\server"), std::make_pair(std::string("server"), std::string()));
    EXPECT_EQ(split_unc_root("//server/share"), std::make_pair(std::string(), std::string("//server/share")));
    // A single letter after the two backslashes is not taken as a server, so the text comes back
    // whole as the second part.
    EXPECT_EQ(split_unc_root("\\\\x"), std::make_pair(std::string(), std::string("\\\\x")));
}

TEST(PathTextTest, relative_means_not_starting_with_slash) {
    EXPECT_TRUE(is_relative(""));
    EXPECT_TRUE(is_relative("x"));
    EXPECT_TRUE(is_relative("\\x"));
    EXPECT_TRUE(is_relative("C:/x"));
    EXPECT_FALSE(is_relative("/x"));
    EXPECT_FALSE(is_relative("//server/share"));
}

TEST(PathTextTest, make_absolute_joins_relative_paths_to_working_directory) {
    std::string const cwd = current_directory_for_test();
    ASSERT_FALSE(cwd.empty());
    EXPECT_EQ(make_absolute(""), cwd);
    // Backslashes of a relative path are turned into slashes before joining.
    EXPECT_EQ(make_absolute("a\\b"), combine(cwd, "a/b"));
    // An absolute path is returned as it is, with its ".." unresolved, so the result is not
    // normalised.
    EXPECT_EQ(make_absolute("/x/../y"), "/x/../y");
}

TEST(PathTextTest, match_prefix_is_byte_exact) {
    PathPrefixMatch match;
    // The same match object goes through all the calls, so fields set in one carry over to the
    // next.
    EXPECT_EQ(match_prefix("/www/a", "/www", match), 2);
    EXPECT_EQ(match_prefix("/WWW/a", "/www", match), 0);
    EXPECT_FALSE(match.matched_ignoring_case);
    EXPECT_EQ(match_prefix("/w", "/www", match), 0);
    // Set before the call because it is an input; a path equal to its prefix still matches with
    // it.
    match.exact_only = true;
    EXPECT_EQ(match_prefix("/www", "/www", match), 2);
}

TEST(PathTextTest, is_inside_compares_normalised_components_exactly) {
    struct InsideCase {
        std::string path;
        std::string base;
        bool inside;
    };
    // Both sides are normalised as text before comparing: "/data/x/../../etc" ends up as "/etc"
    // and is outside. A climb above the root is dropped, so "/../data/x" is "/data/x", but a
    // relative climb is kept, so "a/../../b" becomes "../b" and leaves ".". The base "x/.."
    // shrinks to the current directory, which holds "x". An empty base contains nothing, and an
    // absolute and a relative path are never inside each other.
    std::vector<InsideCase> const cases = {
        {"/data/x", "/data/", true},
        {"/data", "/data", true},
        {"/data/./x//", "/data", true},
        {"/dat", "/data", false},
        {"/database", "/data", false},
        {"/Data/x", "/data", false},
        {"/data/../etc", "/data", false},
        {"/data/x/../../etc", "/data", false},
        {"/../data/x", "/data", true},
        {"/x", "", false},
        {"x", "x/..", true},
        {"a/b", "a", true},
        {"a/../../b", ".", false},
        {"a\\..\\..\\b", "a", false},
        {"../a", "../a", true},
        {"/x", "x", false},
        {"x", "/", false},
        {"/", "/", true},
        // Paths that split as written, compared as texts: a name that only starts like the base, a
        // trailing '/' on either side, dots inside names, and '\' as an ordinary byte of a native path.
        {"/data.old/x", "/data", false},
        {"/data/", "/data", true},
        {"/data/x", "/data/x/", true},
        {"/data", "/data/x", false},
        {"/data/x.y/z", "/data/x.y", true},
        {"/data\\x", "/data", false},
        {"/anything/at/all", "/", true},
    };
    for (InsideCase const& c : cases) {
        EXPECT_EQ(is_inside(c.path, c.base), c.inside) << c.path << " in " << c.base;
    }
}

}  // namespace
}  // namespace OrvixSrv::File
