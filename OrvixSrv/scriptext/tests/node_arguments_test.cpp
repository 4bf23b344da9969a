// The texts a Node.js container works out on its own: the startup arguments as words, the npm names of the
// local API package archives, and the environment a child starts with.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/environment.h"
#include "scriptext/extension_container_node.h"

namespace OrvixSrv {
namespace {

// Blanks separate words, and quotes of either kind group text and disappear. A quoted stretch in
// the middle of a word continues it, an empty pair gives an empty word, a backslash is an ordinary
// character, and an unclosed quote runs to the end.
TEST(NodeStartupArguments, split_into_words_by_blanks_and_quotes) {
    struct Case {
        char const* text;
        std::vector<std::string> words;
    };
    // The literal with the control character is written in two pieces because a hex escape takes
    // in every hex digit that follows: with the b attached it would be the single character 0x1B.
    Case const cases[] = {
        {"", {}},
        {"  \t\r\n ", {}},
        {"--a --b", {"--a", "--b"}},
        {"--a  --b", {"--a", "--b"}},
        {R"(--name "two words")", {"--name", "two words"}},
        {R"(--name 'two words')", {"--name", "two words"}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"(pre"mid dle"post)", {"premid dlepost"}},
        {R"("it's" 'say "hi"')", {"it's", R"(say "hi")"}},
        {R"(back\slash "stays\")", {R"(back\slash)", R"(stays\)"}},
        {R"("unclosed stretch)", {"unclosed stretch"}},
        {"tab\there", {"tab", "here"}},
        {"a\x01"
         "b",
         {"a\x01"
          "b"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ExtensionContainerNode::split_arguments(c.text), c.words);
    }
}

// The version at the end is dropped and the first dash left over separates scope and name:
// "a-b-c-1.0" loses "1.0", then "a" becomes the scope and "b-c" the name. Without a dash left
// there is no scope, as in "tools-3".
TEST(NodeLocalPackages, archive_names_become_package_names) {
    struct Case {
        char const* stem;
        char const* name;
    };
    Case const cases[] = {
        {"acme-widgets-2.0.1", "@acme/widgets"},
        {"my-lib-1.0.0-beta.2", "@my/lib"},
        {"tools-3", "tools"},
        {"tools", "tools"},
        {"orvix-extension-1.0.0", "@orvix/extension"},
        {"a-b-c-1.0", "@a/b-c"},
        {"name-with-dash", "@name/with-dash"},
        {"1.0.0", "1.0.0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(ExtensionContainerNode::local_package_name(c.stem), c.name);
    }
}

TEST(NodeChildEnvironment, the_server_environment_goes_without_an_old_token) {
    {
        // The lock ends with this block, before the calls below read the environment.
        std::lock_guard const lock(Environment::mutex());
        Environment::set_unlocked("ORVIX_EXT_WS_TOKEN", "old-token", true);
        // This name begins with the token's name, so a filter that compared without the equals
        // sign would wrongly drop it.
        Environment::set_unlocked("ORVIX_EXT_WS_TOKEN_NOT", "kept", true);
    }
    std::vector<std::string> const entries = ExtensionContainerBase::environment_without_token();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](std::string const& entry) { return entry.starts_with("ORVIX_EXT_WS_TOKEN="); }),
              0);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "ORVIX_EXT_WS_TOKEN_NOT=kept"), entries.end());
    // The server's own environment stays as it was.
    EXPECT_EQ(Environment::get("ORVIX_EXT_WS_TOKEN"), "old-token");
    // Both variables are emptied so that their values do not carry over into later tests of the
    // same process.
    std::lock_guard const lock(Environment::mutex());
    Environment::set_unlocked("ORVIX_EXT_WS_TOKEN", "", true);
    Environment::set_unlocked("ORVIX_EXT_WS_TOKEN_NOT", "", true);
}

}  // namespace
}  // namespace OrvixSrv
