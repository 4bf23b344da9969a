// The recorded command line: words joined with the quoting that keeps them apart, and split back into the
// same words, so that a restarted server is given the arguments its predecessor was.

#include "Helper/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OrvixSrv {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLine, join_quotes_what_would_split_otherwise) {
    EXPECT_EQ(CommandLine::join({"a", "b c", "", "q\"x", "end\\"}), "a \"b c\" \"\" \"q\\\"x\" end\\");
    EXPECT_EQ(CommandLine::join({"tail \\"}), "\"tail \\\\\"");
    EXPECT_EQ(CommandLine::join({}), "");
}

TEST(CommandLine, split_gives_back_the_words_that_were_joined) {
    Words const cases[] = {
        {},
        {"--storageDir=/tmp/work dir", "--endpoint=http://127.0.0.1:8080"},
        {"a", "b c", "", "q\"x", "end\\"},
        {"tail \\"},
        {"\\\\server\\share", "two\\\\\"quotes\"\\", "\t", "\"\""},
        {"--config=PROJECTNAME", "{\"a\": \"b c\"}"},
    };
    for (Words const& words : cases) {
        std::string const line = CommandLine::join(words);
        SCOPED_TRACE(line);
        EXPECT_EQ(CommandLine::split(line), words);
    }
}

TEST(CommandLine, split_reads_the_rules_of_a_text_it_did_not_write) {
    struct Case {
        char const* text;
        Words words;
    };
    Case const cases[] = {
        {"  a\t\tb  ", {"a", "b"}}, {"\"open quote runs on", {"open quote runs on"}},
        {"x\"y z\"w", {"xy zw"}},   {"a\\\\b \\\\\\\"c", {"a\\\\b", "\\\"c"}},
        {"\"\" \"\"", {"", ""}},    {"end\\\\", {"end\\\\"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CommandLine::split(c.text), c.words);
    }
}

}  // namespace
}  // namespace OrvixSrv
