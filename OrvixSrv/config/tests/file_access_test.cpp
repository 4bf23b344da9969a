// Virtual directories and file access: where a request path lies on disk (and that it never leaves the
// folder of its virtual directory), what the FILESREGEX, FILES and group rules grant, the checks of moves and
// copies with their texts, and the checks before a change of the file settings, while the server runs and
// while it starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Helper/environment.h"
#include "Helper/regex_screen.h"
#include "scratch_directory.h"
#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using Testing::json_text;
using Testing::json_value;

// The folders of the virtual directories the cases resolve against.
class VirtualFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no case is judged against
        // folders that were never made.
        ASSERT_TRUE(scratch_.valid());
        for (char const* folder : {"root", "app/sub", "outside"}) fs::create_directories(scratch_ / folder);
        scratch_.put("outside/secret", "s");
        scratch_.put("app/a.html", "a");
        // The link sits inside app but points at its sibling folder, which holds a real file.
        // "/app/out/secret" therefore names something that exists, and its refusal can only come
        // from where the link leads, not from a missing file.
        fs::create_symlink(scratch_ / "outside", scratch_ / "app/out");
        // The counterpart of the link above: it ends in app/sub, still below app, so "/app/in/x"
        // must resolve. Together the two show that links are judged by their destination and not
        // refused as such.
        fs::create_symlink(scratch_ / "app/sub", scratch_ / "app/in");
        Environment::set("ORVIX_TEST_VD_APP", scratch_ / "app", true);
        Environment::set("ORVIX_TEST_VD_UNDEFINED", "", true);
        // "/Config" is given a real folder on purpose: the empty result expected for it then shows
        // that the name is reserved even when a member claims it. "/app" goes through an
        // environment reference, so resolving has to expand it before a target can be compared.
        // The '/' of scratch_ binds tighter than '+', so each folder is a finished path before it
        // is joined into the JSON text.
        directories_ =
            json_value(("{\"/\": \"" + scratch_ / "root" + "\", \"/app\": \"@{ORVIX_TEST_VD_APP}\", " +
                        "\"/Config\": \"" + scratch_ / "root" + "\", \"/env\": \"@{ORVIX_TEST_VD_UNDEFINED}\"}")
                           .c_str());
    }
    // The variable is set through a static call and outlives the fixture object, so it is emptied
    // here for whatever runs next in the process.
    void TearDown() override { Environment::set("ORVIX_TEST_VD_APP", "", true); }

    File::testing::ScratchDirectory scratch_;
    Value directories_;
};

TEST_F(VirtualFolders, request_paths_resolve_inside_their_folder_or_not_at_all) {
    // An empty name means that no virtual directory answers, an empty target that there is no
    // place on disk. The two are separate: "/env/x" keeps its name without a target, while a path
    // leading out of its folder loses both. The path is a std::string because one row carries a
    // NUL character in its middle.
    struct Case {
        std::string path;
        char const* name;
        std::string target;
        bool itself;
    };
    std::string const root = scratch_ / "root";
    std::string const app = scratch_ / "app";
    // "/app/a.html" fits both "/" and "/app", and the longer one answers; in "/apple" the
    // character after "/app" is 'l' and not '/', so "/" answers. A backslash counts as a
    // separator, which is why "sub\..\..\outside" is caught like its slash form. "/app/./a.html"
    // would stay inside the folder and is refused all the same. The NUL row passes its length, 8,
    // since without it the string would end after "/app/a" and be an ordinary path.
    Case const cases[] = {
        // The server's own pages are never a virtual directory's.
        {"/Config", "", "", false},
        {"/Config/x", "", "", false},
        {"/Configs", "/", root + "/Configs", false},
        // The longest member wins; a name counts only up to a '/'.
        {"/app/a.html", "/app", app + "/a.html", false},
        {"/apple", "/", root + "/apple", false},
        {"/app", "/app", app, true},
        {"/", "/", root, true},
        {"/app/sub\\new.txt", "/app", app + "/sub/new.txt", false},
        {"/app/in/x", "/app", app + "/in/x", false},
        // References that do not expand leave only the name.
        {"/env/x", "/env", "", false},
        // Nothing that would lead out of the folder resolves.
        {"/app/../outside/secret", "", "", false},
        {"/app/./a.html", "", "", false},
        {"/app/sub\\..\\..\\outside", "", "", false},
        {"/app/out", "", "", false},
        {"/app/out/secret", "", "", false},
        {std::string("/app/a\0b", 8), "", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        VirtualDirectoryMatch const match = ConfigHandler::resolve_virtual_directory(c.path, directories_);
        EXPECT_EQ(match.name, c.name);
        EXPECT_EQ(match.target_path, c.target);
        // A name alone does not make a match usable: for "/env/x" the name is set and resolved()
        // is still false, so callers have to ask resolved() before they touch target_path.
        EXPECT_EQ(match.resolved(), !c.target.empty());
        EXPECT_EQ(match.is_directory_itself, c.itself);
    }
    // With a plain string in place of the object of directories there are no members to match, and
    // the answer is the same empty name as for an unknown path.
    EXPECT_EQ(ConfigHandler::resolve_virtual_directory("/app/a.html", Value("x")).name, "");
}

// A path need not exist to have a canonical form: neither "/app/sub/NEW" nor "/apple" is on disk,
// and both come back as given. std::nullopt means that no form can be given: the name holds a '*',
// the path belongs to the server's own pages, or the folder's reference does not expand.
TEST_F(VirtualFolders, the_canonical_path_keeps_what_exists_and_needs_a_virtual_directory) {
    EXPECT_EQ(ConfigHandler::canonical_virtual_path("/app/sub/NEW", directories_), "/app/sub/NEW");
    EXPECT_EQ(ConfigHandler::canonical_virtual_path("/apple", directories_), "/apple");
    EXPECT_EQ(ConfigHandler::canonical_virtual_path("/app/a*b", directories_), std::nullopt);
    EXPECT_EQ(ConfigHandler::canonical_virtual_path("/Config/x", directories_), std::nullopt);
    EXPECT_EQ(ConfigHandler::canonical_virtual_path("/env/x", directories_), std::nullopt);
}

// text() may be null, and a std::string must not be built from a null pointer. A result without
// text and one with an empty text both compare equal to "" in the tables below.
std::string text_of(ResultPair const& result) { return result.text() != nullptr ? result.text() : ""; }

// The JSON text "null" stands for a group that is named but has no settings.
UserGroupSettings group(char const* name, char const* json) { return UserGroupSettings{json_value(json), name}; }

// Access is a bit set: 1 is read, 2 is write and 3 is both. The regex rules give the starting
// value, the best FILES rule may replace it, and the groups then decide how much of it the user
// gets.
TEST_F(VirtualFolders, file_access_of_the_rules_and_the_groups) {
    struct Case {
        char const* what;
        char const* path;
        char const* files;
        char const* regex;
        std::vector<UserGroupSettings> groups;
        int access;
        char const* login_page;
    };
    // For "/xy/z" both keys fit only without regard to case: 1 & 3 gives 1, and "/XY" supplies the
    // login page because 'Y' sorts before 'y'. For g1 and g2 the rules leave 1, so the groups get
    // 1 & 1 = 1 and 2 & 1 = 0, ORed to 1. The administrators are known by name, since their
    // settings are as null as those of the group "gone", which gets 0. A FILES rule matched
    // without regard to case still restricts, while such a match in a group must not grant.
    Case const cases[] = {
        {"nothing configured", "/app/a.html", "{}", "[]", {}, 3, ""},
        {"an exact key beats an inexact one of its length",
         "/a/x",
         R"({"/a": {"ACCESS": 1, "LOGINPAGE": "lower"}, "/A": {"ACCESS": 2, "LOGINPAGE": "upper"}})",
         "[]",
         {},
         1,
         "lower"},
        {"in either map order",
         "/a/x",
         R"({"/A": {"ACCESS": 2, "LOGINPAGE": "upper"}, "/a": {"ACCESS": 1, "LOGINPAGE": "lower"}})",
         "[]",
         {},
         1,
         "lower"},
        {"two inexact keys of one length: ACCESS ANDed, the first in byte order sets the rest",
         "/xy/z",
         R"({"/Xy": {"ACCESS": 1, "LOGINPAGE": "second"}, "/XY": {"ACCESS": 3, "LOGINPAGE": "first"}})",
         "[]",
         {},
         1,
         "first"},
        {"the longer key wins", "/app/sub/x", R"({"/app": {"ACCESS": 0}, "/app/sub": {"ACCESS": 1}})", "[]", {}, 1, ""},
        {"a rule without ACCESS keeps the regex access",
         "/app/x.txt",
         R"({"/app": {"LOGINPAGE": "l"}})",
         R"([{"REGEX": ".*\\.txt", "ACCESS": 1}])",
         {},
         1,
         "l"},
        {"the administrators get everything",
         "/app/x",
         R"({"/": {"ACCESS": 0}})",
         "[]",
         {group("__SystemAdministrators", "null"), group("g", R"({"FILEACCESS": 0})")},
         3,
         ""},
        {"groups that match nothing keep their FILEACCESS of the rules' access, ORed",
         "/app/x",
         R"({"/": {"ACCESS": 1}})",
         "[]",
         {group("g1", R"({"FILEACCESS": 1})"), group("g2", R"({"FILEACCESS": 2})")},
         1,
         ""},
        {"a missing group grants nothing", "/app/x", "{}", "[]", {group("gone", "null")}, 0, ""},
        {"a group's own rule", "/pub/x", "{}", "[]", {group("g", R"({"FILEACCESS": 0, "FILES": {"/pub": 3}})")}, 3, ""},
        // On a case-sensitive file system /PUB is another folder than /pub.
        {"a group rule matched only without regard to case grants nothing",
         "/PUB/x",
         "{}",
         "[]",
         {group("g", R"({"FILEACCESS": 0, "FILES": {"/pub": 3}})")},
         0,
         ""},
        {"nor where the path cannot be spelled on disk",
         "/PUB/a*b",
         "{}",
         "[]",
         {group("g", R"({"FILEACCESS": 0, "FILES": {"/pub": 3}})")},
         0,
         ""},
        {"a FILES rule matched only without regard to case", "/APP/x", R"({"/app": {"ACCESS": 1}})", "[]", {}, 1, ""},
    };
    // One handler serves every row, as the rules, groups and directories are handed in with each
    // call and none are loaded into it.
    ConfigHandler handler;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Value const files = json_value(c.files);
        Value const regex = json_value(c.regex);
        FileAccess const access = handler.evaluate_file_access(c.path, files, regex, c.groups, directories_);
        EXPECT_EQ(access.access, c.access);
        EXPECT_EQ(access.login_page, c.login_page);
    }
}

// For "/docs/a.html" the first two rules match. The second is the last match, so login page,
// status, headers, gzip and cache fall back to their defaults instead of keeping the first rule's
// values; access stays 1 because the second rule names none.
TEST(FileRegexRules, the_last_matching_rule_sets_every_field_but_an_absent_access) {
    ConfigHandler handler;
    // Patterns ignore case unless they start with "(?-i)", so "HTML" in the first rule also takes
    // ".html". The last two rules must match nothing: were the empty or the unclosed pattern to
    // match, it would be the last match for every path and wipe the fields checked below.
    Value const regex = json_value(R"([
        {"REGEX": ".*\\.(HTML|htm)$", "LOGINPAGE": "/login.html", "HTTPSTATUSCODE": "404", "ACCESS": 1,
         "ENABLE_GZIP": true, "ENABLE_CACHE": false, "FILESHTTPHEADERS": "X-A: 1"},
        {"REGEX": "/docs/.*", "ENABLE_CHUNKING": false},
        {"REGEX": "(?-i).*\\.HTML$", "HTTPSTATUSCODE": "410"},
        {"REGEX": ""},
        {"REGEX": "(unclosed"}])");
    Value const none;
    FileAccess const docs = handler.evaluate_file_access("/docs/a.html", none, regex, {}, none);
    EXPECT_EQ(docs.access, 1);
    EXPECT_EQ(docs.login_page, "");
    EXPECT_EQ(docs.status_code, 0);
    EXPECT_EQ(docs.regex_headers, "");
    EXPECT_FALSE(docs.gzip);
    EXPECT_TRUE(docs.cache);
    EXPECT_FALSE(docs.chunking);

    // Here the first rule is the sole match, so its fields arrive unchanged, with the status text
    // "404" turned into a number.
    FileAccess const page = handler.evaluate_file_access("/a.html", none, regex, {}, none);
    EXPECT_EQ(page.login_page, "/login.html");
    EXPECT_EQ(page.status_code, 404);
    EXPECT_EQ(page.regex_headers, "X-A: 1");
    EXPECT_TRUE(page.gzip);
    EXPECT_FALSE(page.cache);
    // "(?-i)" matches case-sensitively.
    EXPECT_EQ(handler.evaluate_file_access("/a.HTML", none, regex, {}, none).status_code, 410);
    // No pattern matches ".txt", and without a match the access is full: 3.
    EXPECT_EQ(handler.evaluate_file_access("/a.txt", none, regex, {}, none).access, 3);
}

// The call takes both the request path, by which the rules judge, and the folder on disk, whose
// entries it walks. Its answer covers what lies below the path and not the path itself: for
// "/app/sub/locked" it is true although that file's own rule denies writing, so a caller has to
// check the path separately.
TEST_F(VirtualFolders, a_directory_is_fully_accessible_when_every_entry_below_grants_the_bits) {
    ConfigHandler handler;
    FileSettings settings;
    settings.virtual_directories = Value(directories_);
    settings.files = json_value(R"({"/app/sub/locked": {"ACCESS": 1}})");
    std::string const sub = scratch_ / "app/sub";
    // The rule for "locked" is already set, but no such entry exists yet, and a rule without an
    // entry on disk takes nothing away.
    EXPECT_TRUE(handler.directory_fully_accessible("/app/sub", sub, settings, kFileAccessWrite));
    scratch_.put("app/sub/locked", "x");
    // The file now exists with access 1: 1 & 2 is 0, so write fails for the folder, while 1 & 1
    // leaves read granted.
    EXPECT_FALSE(handler.directory_fully_accessible("/app/sub", sub, settings, kFileAccessWrite));
    EXPECT_TRUE(handler.directory_fully_accessible("/app/sub", sub, settings, kFileAccessRead));
    // A file, or nothing at all, is no directory to look into.
    EXPECT_TRUE(handler.directory_fully_accessible("/app/sub/locked", sub + "/locked", settings, kFileAccessWrite));
    EXPECT_TRUE(handler.directory_fully_accessible("/app/none", scratch_ / "none", settings, kFileAccessWrite));
}

// ---- Moves, copies and the checks before a change, on the shipped server configuration

class FileSettingsChecks : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, so it has to call it; handler_ and
        // set_server_value, used below, come from the base class.
        ShippedServerConfig::SetUp();
        ASSERT_TRUE(scratch_.valid());
        fs::create_directories(scratch_ / "www/a/sub");
        fs::create_directories(scratch_ / "www/locked");
        fs::create_directories(scratch_ / "other");
        scratch_.put("www/a/file.txt", "f");
        scratch_.put("www/a/hidden.txt", "h");
        scratch_.put("www/locked/keep.txt", "k");
        set_server_value(
            "VIRTUALDIRECTORIES",
            ("{\"/app\": \"" + scratch_ / "www" + "\", \"/other\": \"" + scratch_ / "other" + "\"}").c_str());
        // No folder "ro" is made on disk, so the refusals for "/app/ro" rest on its rule alone.
        // The other two rules sit on single files inside otherwise open folders, which makes the
        // checks look below the path they are asked about.
        set_server_value("FILES", R"({"/app/locked/keep.txt": {"ACCESS": 1}, "/app/ro": {"ACCESS": 1},
                                      "/app/a/hidden.txt": {"ACCESS": 2}})");
        // The groups cover both bits, read alone and write alone, so a refusal can be traced to
        // the one bit that is lacking.
        set_server_value("USERGROUPS", R"({"writers": {"ENABLED": true, "FILEACCESS": 3},
                                           "readers": {"ENABLED": true, "FILEACCESS": 1},
                                           "blind": {"ENABLED": true, "FILEACCESS": 2}})");
    }
    // Builds the caller's record with a one-element JSON array, such as ["writers"]. With
    // auth_required false the group's rights do not count, but the FILES rule of the path itself
    // still does, as the read-only source row shows.
    static ValueRecord member_of(char const* group, bool auth_required = true) {
        ValueRecord record;
        record.groups = json_value((std::string("[\"") + group + "\"]").c_str());
        record.auth_required = auth_required;
        return record;
    }

    File::testing::ScratchDirectory scratch_;
};

TEST_F(FileSettingsChecks, moves_and_copies_are_refused_with_their_texts) {
    struct Case {
        char const* what;
        char const* old_path;
        char const* new_path;
        char const* group;
        bool auth_required;
        bool copy;
        ErrorValue code;
        char const* text;
    };
    // A move takes its source away and needs write on every file below it; a copy needs read. For
    // writers the group's 3 is cut down by the rule of each file: hidden.txt gives 3 & 2 = 2 and
    // lacks read, so the copy of "/app/a" fails, while keep.txt gives 3 & 1 = 1 and lacks write,
    // which stops a move from or onto "/app/locked". SKIP is no refusal: it hands the renaming of
    // a whole virtual directory back to the caller.
    Case const cases[] = {
        {"a virtual directory itself is the caller's to handle", "/app", "/renamed", "readers", false, false,
         ErrorValue::SKIP, ""},
        {"a virtual directory the caller may not write", "/app", "/renamed", "readers", true, false,
         ErrorValue::INSUFFICIENT_ACCESS, "The current user may not write to the virtual directory."},
        {"a virtual directory with files the caller may not write", "/app", "/renamed", "writers", true, false,
         ErrorValue::INSUFFICIENT_ACCESS, "The virtual directory holds files the current user cannot write."},
        {"no virtual directory", "/nowhere/x", "/app/x", "writers", true, false, ErrorValue::INVALID_PATH,
         "No virtual directory for given path found."},
        {"a move into itself", "/app/a", "/app/a/b", "writers", false, false, ErrorValue::INVALID_PARAMETER,
         "Moving a file/folder is not allowed if the new path is a subdirectory of the old path."},
        {"nothing to read", "/app/a", "/other/a", "blind", true, true, ErrorValue::INSUFFICIENT_ACCESS,
         "The current user has insufficient file permissions."},
        {"nowhere to write", "/app/a", "/app/ro", "writers", true, true, ErrorValue::INSUFFICIENT_ACCESS,
         "The current user may not write to the new path."},
        {"a target holding files the caller may not write", "/app/a", "/app/locked", "writers", true, false,
         ErrorValue::INSUFFICIENT_ACCESS, "The new path holds files the current user cannot write."},
        {"a copy of files the caller may not read", "/app/a", "/other/copy", "writers", true, true,
         ErrorValue::INSUFFICIENT_ACCESS, "The directory holds files the current user cannot read."},
        {"a read-only source, even without authentication", "/app/ro", "/other/ro", "writers", false, false,
         ErrorValue::INSUFFICIENT_ACCESS, "The old directory is read-only."},
        {"a source holding files the caller may not write", "/app/locked", "/other/locked", "writers", true, false,
         ErrorValue::INSUFFICIENT_ACCESS, "The directory holds files the current user cannot write."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ResultPair const result =
            handler_.check_move(c.old_path, c.new_path, member_of(c.group, c.auth_required), c.copy);
        EXPECT_EQ(result.result(), c.code);
        EXPECT_EQ(text_of(result), c.text);
    }
    // Nothing was moved on the way.
    EXPECT_TRUE(fs::exists(scratch_ / "www/a/file.txt"));
    // A refusal has to come before the first change on disk, or a half-finished move would be left
    // behind an error.
    EXPECT_TRUE(fs::exists(scratch_ / "www/locked/keep.txt"));
}

// The caller needs no authentication here, so hidden.txt, which stops the same source from being
// copied for an authenticated writer, does not stand in the way. The copy has to come first, as
// the move takes "/app/a" away.
TEST_F(FileSettingsChecks, a_permitted_copy_and_move_change_the_files) {
    // A copy into its own subfolder is not the move's refusal.
    EXPECT_EQ(handler_.check_move("/app/a", "/app/a/sub/copy", member_of("writers", false), true).result(),
              ErrorValue::SUCCESS);
    EXPECT_TRUE(fs::exists(scratch_ / "www/a/sub/copy/file.txt"));
    EXPECT_EQ(handler_.check_move("/app/a", "/other/moved", member_of("writers", false), false).result(),
              ErrorValue::SUCCESS);
    EXPECT_TRUE(fs::exists(scratch_ / "other/moved/file.txt"));
    // The missing source is what tells a move from a copy; the target alone would look the same
    // after both.
    EXPECT_FALSE(fs::exists(scratch_ / "www/a"));
}

TEST_F(FileSettingsChecks, changes_of_the_file_settings_are_refused_with_their_texts) {
    // The reference expands to the root folder. Its row expects "(/)" in the text, so the check
    // has to judge, and report, the expanded folder and not the reference as written.
    Environment::set("ORVIX_TEST_VD_ROOT", "/", true);
    struct Case {
        char const* key;
        char const* value;
        bool creator;
        ErrorValue code;
        char const* text;
    };
    // A bad member name is reported as KEY::name, a bad folder with the folder in parentheses
    // behind it. Being a creator lifts the check on "/srv//www" but not the one on the root
    // folder. In "(a+)+$" both loops can share out a run of a's, four ways for "aaa" and twice as
    // many for each further one, so a failing match can take exponential time; it is refused
    // although the engine would compile it.
    Case const cases[] = {
        {"VIRTUALDIRECTORIES", "[]", false, ErrorValue::INVALID_TYPE, ""},
        {"VIRTUALDIRECTORIES", R"({"/x/": "www"})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::/x/"},
        {"VIRTUALDIRECTORIES", R"({"": "www"})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::"},
        {"VIRTUALDIRECTORIES", R"({"x": "www"})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::x"},
        {"VIRTUALDIRECTORIES", R"({"/a\\b": "www"})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::/a\\b"},
        {"VIRTUALDIRECTORIES", R"({"/a//b": "www"})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::/a//b"},
        {"VIRTUALDIRECTORIES", R"({"/e": ""})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::/e (empty path)"},
        {"VIRTUALDIRECTORIES", R"({"/r": "/"})", true, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::/r (/)"},
        {"VIRTUALDIRECTORIES", R"({"/r": "@{ORVIX_TEST_VD_ROOT}"})", false, ErrorValue::INVALID_PATH,
         "VIRTUALDIRECTORIES::/r (/)"},
        {"VIRTUALDIRECTORIES", R"({"/d": "C:\\"})", false, ErrorValue::INVALID_PATH, "VIRTUALDIRECTORIES::/d (C:\\)"},
        {"VIRTUALDIRECTORIES", R"({"/d": "/srv//www"})", false, ErrorValue::INVALID_PATH,
         "VIRTUALDIRECTORIES::/d (/srv//www)"},
        // A creator's absolute folders are taken as they are.
        {"VIRTUALDIRECTORIES", R"({"/d": "/srv//www"})", true, ErrorValue::SUCCESS, ""},
        // The first failing member in map order is the answer.
        {"VIRTUALDIRECTORIES", R"({"/a": "", "/b/": "www"})", false, ErrorValue::INVALID_PATH,
         "VIRTUALDIRECTORIES::/a (empty path)"},
        // Another machine may define the variable.
        {"VIRTUALDIRECTORIES", R"({"/v": "@{ORVIX_TEST_VD_NOT_SET}/www"})", false, ErrorValue::SUCCESS, ""},
        {"VIRTUALDIRECTORIES", R"({"/": "project", "/app": "/srv/www", "/docs": "docs/v1"})", false,
         ErrorValue::SUCCESS, ""},
        {"FILESREGEX[0]", R"({"REGEX": "(a+)+$"})", false, ErrorValue::INVALID_PARAMETER,
         "The regular expression '(a+)+$' is not safe for the following reason: nested quantifiers"},
        {"FILESREGEX[0]", R"({"REGEX": "(?-i)(\\w)\\1"})", false, ErrorValue::INVALID_PARAMETER,
         "The regular expression '(?-i)(\\w)\\1' is not safe for the following reason: backreference"},
        {"FILESREGEX[0]", R"({"REGEX": ".*\\.html$"})", false, ErrorValue::SUCCESS, ""},
        {"FILESREGEX[1]", R"({"LOGINPAGE": "x"})", false, ErrorValue::SUCCESS, ""},
        {"CONFIGURATIONS[0]", R"("a/b")", false, ErrorValue::INVALID_PATH, "CONFIGURATIONS[0] (a/b)"},
        {"CONFIGURATIONS[0]", R"("night ")", false, ErrorValue::INVALID_PATH, "CONFIGURATIONS[0] (night )"},
        {"CONFIGURATIONS[0]", R"("night")", false, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // Set anew for every row, so a creator row does not lend its rights to the next. The last
        // row leaves it false for the check after the loop.
        flow_.creator = c.creator;
        ResultPair const result = change(c.key, c.value);
        EXPECT_EQ(result.result(), c.code);
        EXPECT_EQ(text_of(result), c.text);
    }
    // A pattern the engine does not take is refused with the engine's reason.
    ResultPair const unclosed = change("FILESREGEX[0]", R"({"REGEX": "(?-i)(a"})");
    EXPECT_EQ(unclosed.result(), ErrorValue::INVALID_PARAMETER);
    // The wording belongs to the regex engine and may differ between libraries, so the text is
    // required but not compared.
    EXPECT_NE(text_of(unclosed), "");
    // The rows use EXPECT, which does not return on failure, so this reset is reached even after a
    // failed row.
    Environment::set("ORVIX_TEST_VD_ROOT", "", true);
}

TEST_F(FileSettingsChecks, a_stored_configuration_loses_its_failing_entries_and_keeps_the_rest) {
    Testing::HandlerQuestions questions(handler_);
    // While this is set, storage_host() answers it in place of the recording listeners.
    flow_.listener_override = &questions;
    apply_.starting = true;
    Value stored;
    // An empty path asks for the whole configuration, which gives the check a complete document in
    // which the planted entries can be told apart.
    handler_.get_value(ValueRef(stored), "", "OrvixSrv");
    for (char const* key : {"REMOTESERVERS", "EXTENSIONS", "SYMBOLS"}) stored.get_object().remove(key);
    // Two of the three members fail, one for the '/' at the end of its name and one for its
    // folder; "/" is valid and has to survive its neighbours.
    stored.get_object().insert_or_update("VIRTUALDIRECTORIES",
                                         json_value(R"({"/x/": "www", "/": "project", "/d": "C:\\"})"));
    // The refused rule carries ACCESS 0 to show that its other fields survive. With its pattern
    // emptied it matches no path, so that 0 locks nobody out.
    stored.get_object().insert_or_update("FILESREGEX",
                                         json_value(R"([{"REGEX": "(a*)*", "ACCESS": 0}, {"REGEX": "\\.txt$"}])"));

    std::vector<std::string> invalid;
    ResultPair const checked = handler_.check_loaded_configuration(flow_, flow_.server_context(), stored, "default",
                                                                   schema_, 0, true, invalid);
    // Failing entries do not fail the load: the result is SUCCESS, the entries are listed in
    // invalid, and the corrected values are written back into stored.
    ASSERT_EQ(checked.result(), ErrorValue::SUCCESS) << text_of(checked);
    // Sorting frees the comparison from the order in which the checks report.
    std::sort(invalid.begin(), invalid.end());
    // The whole list is compared, so a finding anywhere else in the configuration would fail the
    // test too.
    EXPECT_EQ(invalid,
              (std::vector<std::string>{"FILESREGEX[0]", "VIRTUALDIRECTORIES::/d", "VIRTUALDIRECTORIES::/x/"}));
    EXPECT_EQ(json_text(ConstValueRef(stored)["VIRTUALDIRECTORIES"]), R"({"/":"project"})");
    // The refused pattern is emptied, and so matches nothing; its rule stays.
    ConstValueRef const rules = ConstValueRef(stored)["FILESREGEX"];
    // The refused rule keeps its place because array entries are addressed by index: removing it
    // would turn FILESREGEX[1] into FILESREGEX[0]. Object members have names and can simply go.
    // The size is asserted first, as the lines below index both rules.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_STREQ(rules[0]["REGEX"].get_string(), "");
    EXPECT_EQ(rules[0]["ACCESS"].get_int32(), 0);
    EXPECT_STREQ(rules[1]["REGEX"].get_string(), "\\.txt$");
}

}  // namespace
}  // namespace OrvixSrv
