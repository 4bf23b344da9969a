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

TEST(CommandLine, without_options_drops_every_form_of_the_named_options_only) {
    struct Case {
        Words words;
        Words kept;
    };
    Words const secrets = {"initializeAdminPassword", "password"};
    Case const cases[] = {
        {{"--endpoint=http://127.0.0.1:2010", "--password=secret", "--silent"},
         {"--endpoint=http://127.0.0.1:2010", "--silent"}},
        {{"--initializeAdminPassword=a b", "--storageDir=x"}, {"--storageDir=x"}},
        // A bare option takes the next word as its value, unless that word is an option.
        {{"--password", "secret", "--verbose"}, {"--verbose"}},
        {{"--password", "--verbose"}, {"--verbose"}},
        {{"--password"}, {}},
        // Other options that only begin alike stay, and so do values that only mention the names.
        {{"--passwordHint=x", "--initialize", "--name=--password=x"},
         {"--passwordHint=x", "--initialize", "--name=--password=x"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(CommandLine::join(c.words));
        EXPECT_EQ(CommandLine::without_options(c.words, secrets), c.kept);
    }
}

}  // namespace
}  // namespace OrvixSrv
