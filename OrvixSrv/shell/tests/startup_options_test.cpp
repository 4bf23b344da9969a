/*
 * Feeds word lists to the program's own option table and parser, then compares the filled
 * StartupOptions fields, or the error text, with what is expected. The parsing cases go through
 * the parse helper, which builds a table bound to one StartupOptions object, calls
 * ServerStartup::parse_command_line and turns a thrown po::error into its message. A
 * StartupOptions object serves one parse only, so no value of one case can reach another. The
 * remaining cases check the printed help, the quote stripping, the text search of names_action and
 * the recorded command line, which must not show passwords.
 */
#include "startup_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>

#include "server_startup.h"

namespace OrvixSrv {
namespace {

namespace po = boost::program_options;

// The parse of the program: "" when it succeeded, else the option library's message.
std::string parse(std::vector<std::string> const& words, StartupOptions& options) {
    // With false the table also holds the hidden options, such as --storageName; the help case
    // passes true and finds them missing. The parser writes through this table into options, so
    // the table must be built for the same object that the caller inspects afterwards.
    po::options_description const description = make_option_table(options, false);
    try {
        ServerStartup::parse_command_line(words, description, options_requiring_equals());
    } catch (po::error const& error) {
        return error.what();
    }
    return "";
}

TEST(StartupOptions, the_ten_options_need_their_value_attached_with_equals) {
    // Pairs each option name with a reader of its field, so that the loop proves both that the
    // word is accepted and that the value lands in the right member. The rows keep the order of
    // options_requiring_equals(), because the loop compares the two lists by index.
    std::vector<std::pair<std::string, std::function<std::string const&(StartupOptions const&)>>> const fields{
        {"initializeAdminPassword", [](StartupOptions const& o) -> auto& {return o.initializeAdminPassword;
}
}  // namespace
, {"password", [](StartupOptions const& o) -> auto& {return o.password;
}  // namespace OrvixSrv
}
, {"name", [](StartupOptions const& o) -> auto& {return o.name;
}
}
, {"storageDir", [](StartupOptions const& o) -> auto& {return o.storageDir;
}
}
, {"serviceAddInstance", [](StartupOptions const& o) -> auto& {return o.serviceAddInstance;
}
}
, {"serviceRemoveInstance", [](StartupOptions const& o) -> auto& {return o.serviceRemoveInstance;
}
}
, {"serviceDir", [](StartupOptions const& o) -> auto& {return o.serviceDir;
}
}
, {"storageName", [](StartupOptions const& o) -> auto& {return o.storageName;
}
}
, {"storage", [](StartupOptions const& o) -> auto& {return o.storage;
}
}
, {"forceAuthEndpoint", [](StartupOptions const& o) -> auto& {return o.forceAuthEndpoint;
}
}
,
}
;
// An ASSERT, because the loop indexes options_requiring_equals() with the positions of fields and
// would read past its end if that list were shorter.
ASSERT_EQ(options_requiring_equals().size(), fields.size());
for (std::size_t i = 0; i < fields.size(); ++i) {
    auto const& [name, field] = fields[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(options_requiring_equals()[i], name);
    StartupOptions next_word;
    // The value as the next word is refused: "--password" followed by "value" gives "the argument
    // for option '--password' is invalid", although the same value is accepted as
    // "--password=value".
    EXPECT_EQ(parse({"--" + name, "value"}, next_word), "the argument for option '--" + name + "' is invalid");
    StartupOptions attached;
    EXPECT_EQ(parse({"--" + name + "=value"}, attached), "");
    EXPECT_EQ(field(attached), "value");
    // One pair of quotes that the shell passed on goes; inner quotes stay.
    StartupOptions quoted;
    EXPECT_EQ(parse({"--" + name + "=\"\"my value\"\""}, quoted), "");
    EXPECT_EQ(field(quoted), "\"my value\"");
}
}

TEST(StartupOptions, command_line_errors_are_the_libraries_messages) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // "--ver" is the start of two names and so ambiguous, while "--vers" in the next test fits
    // --version alone. "--storageDir" with no word after it is a missing argument, not an invalid
    // one. An extension directory needs a single "=" between name and directory: "abc" has none
    // and "a=b=c" has two, so both are refused.
    std::vector<Case> const cases{
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"word"}, "too many positional options have been specified on the command line"},
        {{"--ver"}, "option '--ver' is ambiguous and matches '--verbose', and '--version'"},
        {{"--storageDir"}, "the required argument for option '--storageDir' is missing"},
        {{"--storageDir=a", "--storageDir=b"}, "option '--storageDir' cannot be specified more than once"},
        {{"--requireAuth=x"}, "the argument ('x') for option '--requireAuth' is invalid"},
        {{"--extensionDir=a=b=c"}, "the argument ('a=b=c') for option '--extensionDir' is invalid"},
        {{"--extensionDir=abc"}, "the argument ('abc') for option '--extensionDir' is invalid"},
        // An abbreviation is the option itself, so the "=" rule holds for it too.
        {{"--storageN", "x"}, "the argument for option '--storageName' is invalid"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words.front());
        StartupOptions options;
        EXPECT_EQ(parse(c.words, options), c.error);
    }
}

TEST(StartupOptions, values_arrive_in_their_fields) {
    StartupOptions o;
    // Mixes the accepted spellings. One --endpoint takes several following words, and a later
    // --endpoint appends to them. Only the first "=" separates option and value, so
    // "--setConfig=X=1" stores "X=1", and "--extensionDir==/empty" has the value "=/empty", which
    // splits into an empty name and "/empty". The quotes around /opt/all are stripped from the
    // directory part, after the name.
    ASSERT_EQ(parse({"--help=1", "--vers", "--storageN=db", "--endpoint", "http://a", "http://b", "--endpoint=http://c",
                     "--extensionDir", "MyExt=/opt/ext", "all=\"/opt/all\"", "--extensionDir==/empty",
                     "--requireAuth=2", "--verbose=false", "--setConfig=X=1", "--config=A", "--config=B"},
                    o),
              "");
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(o.version);
    EXPECT_FALSE(o.verbose);
    EXPECT_EQ(o.storageName, "db");
    EXPECT_EQ(o.endpoint, (std::vector<std::string>{"http://a", "http://b", "http://c"}));
    ASSERT_EQ(o.extensionDir.size(), 3u);
    EXPECT_EQ(o.extensionDir[0].name, "MyExt");
    EXPECT_EQ(o.extensionDir[0].directory, "/opt/ext");
    EXPECT_EQ(o.extensionDir[1].name, "all");
    EXPECT_EQ(o.extensionDir[1].directory, "/opt/all");
    EXPECT_EQ(o.extensionDir[2].name, "");
    EXPECT_EQ(o.extensionDir[2].directory, "/empty");
    EXPECT_EQ(o.requireAuth, 2);
    EXPECT_EQ(o.setConfig, std::vector<std::string>{"X=1"});
    EXPECT_EQ(o.config, (std::vector<std::string>{"A", "B"}));

    StartupOptions defaults;
    ASSERT_EQ(parse({}, defaults), "");
    // An absent --requireAuth leaves -1, the default that the help table prints too, so it can be
    // told from a given 0.
    EXPECT_EQ(defaults.requireAuth, -1);
    EXPECT_FALSE(defaults.help);
    EXPECT_TRUE(defaults.endpoint.empty());
}

TEST(StartupOptions, the_help_table_shows_the_visible_options_only) {
    StartupOptions options;
    std::ostringstream text;
    text << make_option_table(options, true);
    std::string const help = text.str();
    // In the library's notation "[=arg(=1)]" means that a bare --help counts as 1, and "(=0)" is
    // the value when the option is absent.
    EXPECT_NE(help.find("--help [=arg(=1)] (=0)"), std::string::npos);
    EXPECT_NE(help.find("--requireAuth arg (=-1)"), std::string::npos);
    EXPECT_NE(help.find("--systray"), std::string::npos);
    // The space after "--ide" limits the search to that option; a longer name that merely begins
    // with the same letters would not match.
    for (char const* hidden : {"--asService", "--storageName", "--creator", "--ide ", "--waitForDebugger",
                               "--forceAuthEndpoint", "Hidden options"}) {
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
    std::istringstream lines(help);
    // Checks the table line by line, so a new option with a long description must still wrap
    // within 80 columns.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(StartupOptions, strip_enclosing_quotes_takes_one_quote_from_each_end) {
    // The two ends are treated separately, so a quote at only one end goes as well. A text that is
    // a single quote becomes empty: the one character is both first and last and must be taken
    // only once.
    std::vector<std::pair<std::string, std::string>> const cases{
        {"\"a\"", "a"}, {"\"a", "a"}, {"a\"", "a"}, {"\"\"a\"\"", "\"a\""}, {"\"", ""}, {"", ""}, {"a\"b", "a\"b"}};
    for (auto const& [input, expected] : cases) {
        std::string text = input;
        strip_enclosing_quotes(text);
        EXPECT_EQ(text, expected) << input;
    }
}

TEST(StartupOptions, names_action_is_a_text_search) {
    // The search does not parse. "--bogus --setConfig=X" matches although the parser would refuse
    // --bogus, and "--versions" matches although no such option exists, since the end of the word
    // is not checked. The dashes belong to what is searched, so "config=A" does not match.
    std::vector<std::pair<std::string, bool>> const cases{
        {"--config=A", true},
        {"--bogus --setConfig=X", true},
        {"--initialize", true},
        {"--factoryReset --x", true},
        {"--serviceInstall", false},
        {"--endpoint=http://a", false},
        {"config=A", false},
        {"--versions", true},
        {"", false},
    };
    for (auto const& [line, expected] : cases) EXPECT_EQ(ServerStartup::names_action(line), expected) << line;
}

TEST(StartupOptions, the_recorded_command_line_keeps_no_password) {
    StartupOptions options;
    po::options_description const description = make_option_table(options, false);
    // "--initializeAdmin" is an abbreviation of --initializeAdminPassword, so the password can
    // only be left out by the name the parser resolved, not by the text that was typed.
    std::vector<std::string> const words{"--endpoint=http://127.0.0.1:1", "--initializeAdmin=s3cret", "--password=pw",
                                         "--storageDir=my dir", "--config=A"};
    // Calls the parser directly, since the parse helper drops the parsed_options that
    // recorded_command_line needs.
    po::parsed_options const parsed = ServerStartup::parse_command_line(words, description, options_requiring_equals());
    std::string const line = recorded_command_line(parsed);
    // Both password options vanish with name and value, the others keep their order, and the word
    // with a space is quoted as a whole, not just its value.
    EXPECT_EQ(line, "--endpoint=http://127.0.0.1:1 \"--storageDir=my dir\" --config=A");
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace OrvixSrv
