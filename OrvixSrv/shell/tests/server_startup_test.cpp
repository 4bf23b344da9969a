/*
 * Drives the server's start-up from its command-line words to its exit code against a fake host,
 * then compares the recorded host calls, the overrides committed and the text printed. The
 * fixture's run() hands the words to run_program together with string streams, a scratch lock file
 * and short lock timing, and returns what came out as an Outcome. The fake host lives in the
 * fixture and gathers calls across runs, so a test that tries several command lines replaces it
 * before each new case. Two tests at the end of the signal path go round run() and use
 * ServerStartup directly, one with real process signals and one with made-up wait results.
 */
#include "server_startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/error_values.h"
#include "Helper/file.h"
#include "fake_startup_host.h"
#include "patience.h"
#include "scratch_directory.h"
#include "service_test_support.h"
#include "systemd_unit.h"
#include "working_directory_lock.h"

namespace OrvixSrv {
namespace {

using testing::FakeStartupHost;
using Calls = std::vector<std::string>;

// Expected error texts come from error_value_message rather than from literals here, so rewording
// a message does not break these tests; what they fix is where the message stands and what
// surrounds it.
std::string const kInvalidParameter = error_value_message(ErrorValue::INVALID_PARAMETER, true);

std::string message(ErrorValue code) { return error_value_message(code, true); }

// The two texts are copies of the whole streams, taken after run_program has returned, so a test
// can compare them exactly and also prove that one of them stayed empty.
struct Outcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// GoogleTest builds a new fixture for each test, so scratch directory, variables and first fake
// host are not shared between tests. Within one test they are shared by all its runs.
class ServerStartupTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
    // unusable scratch directory.
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    std::string lock_file() const { return scratch_ / "OrvixSrv.lock"; }

    // Runs against whatever host_ points to at the moment of the call and does not clear its
    // record. The streams are locals that the environment only points to, so their text is copied
    // out before returning. Three lock tries at 10 ms keep the case of a held lock short.
    Outcome run(std::vector<std::string> const& words, int lock_tries = 3) {
        std::ostringstream out;
        std::ostringstream err;
        StartupEnvironment environment;
        environment.out = &out;
        environment.err = &err;
        environment.lock_file = lock_file();
        environment.lock_tries = lock_tries;
        environment.lock_interval_ms = 10;
        Outcome outcome;
        outcome.exit_code = run_program(*host_, words, environment);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    // The calls from the first of `first` on.
    Calls calls_from(std::string const& first) const {
        // If the call was never recorded, find gives end() and the result is an empty list, so a
        // comparison with an expected tail fails cleanly instead of reading past the record.
        auto const found = std::find(host_->calls.begin(), host_->calls.end(), first);
        return Calls(found, host_->calls.end());
    }
    // Compares the complete recorded text, arguments included: "commit(0)" does not match
    // "commit(1)", and a bare name matches only a call recorded without arguments.
    bool called(std::string const& call) const {
        return std::find(host_->calls.begin(), host_->calls.end(), call) != host_->calls.end();
    }

    // Held by pointer so that a loop can swap in a fresh host with an empty record and default
    // results for its next case.
    std::unique_ptr<FakeStartupHost> host_ = std::make_unique<FakeStartupHost>();
    // Must stay declared before the two variables below: members are initialised in declaration
    // order and both take their paths from it. Destruction runs the other way, so the variables go
    // before the directory does.
    File::testing::ScratchDirectory const scratch_;
    // An installation of the service writes its unit here, never into the machine's unit folder.
    ServiceTesting::ScopedVariable const unit_dir_{kUnitDirVariable, scratch_ / "units"};
    // Only the path is given here; the folder is not created, so a test that puts something into
    // it has to create it first.
    ServiceTesting::ScopedVariable const user_dir_{File::kUserDataDirVariable, scratch_ / "user"};
};

// The words are deliberately not in the order of the expected calls. For example --verbose stands
// before --extensionDir on the command line, yet set_verbose is recorded after
// set_extension_directory, and --ide, nearly last, acts second among the parsed options. Order
// therefore comes from the option table and the phase, not from the user.
TEST_F(ServerStartupTest, the_callbacks_run_in_table_order_at_their_phases) {
    Outcome const outcome =
        run({"--requireAuth=1", "--endpoint=http://127.0.0.1:2010", "--extensionProcessDiagnostics",
             "--webserverDiagnostics", "--verbose", "--extensionDir=Ext=/opt/ext", "--ide", "--creator"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    // The whole record is compared, so an added, missing or moved call fails the test. A new
    // start-up step that talks to the host has to be entered here at its right place.
    Calls const expected{
        "register_cancellable",
        "set_recorded_command_line",
        "set_command_line_action(0)",
        // Parsed: creator, ide, extensionDir, verbose, endpoint.
        "set_creator_mode(1)",
        "set_ide_mode(1)",
        "set_extension_directory(Ext,/opt/ext)",
        "set_verbose",
        "lock_forced_auth_endpoints",
        "set_endpoints_from_command_line(1)",
        "initialize_host",
        // HostReady: the two diagnostics flags; requireAuth goes into the overrides.
        "set_webserver_diagnostics(1)",
        "set_extension_process_diagnostics(1)",
        "load_storage(OrvixSqliteStorage,,storage,0)",
        "commit(0)",
        // Committed: ide's password check.
        "check_admin_password",
        "listen_status",
        "wait_for_stop",
        "finish_stop",
        "clear_cancellables",
    };
    EXPECT_EQ(host_->calls, expected);
    // Overrides are one JSON object with upper-case names: the endpoint becomes an array even when
    // there is one, and requireAuth a number, not a string.
    EXPECT_EQ(host_->committed_overrides, "{\"ENDPOINTS\":[\"http://127.0.0.1:2010\"],\"REQUIREAUTH\":1}");
    // The lock was held while serving and is gone with the start-up object.
    EXPECT_FALSE(File::is_file(lock_file()));
    // The lock leaves a second file beside it, named after the lock file plus ".pid", which has to
    // disappear as well.
    EXPECT_FALSE(File::is_file(lock_file() + ".pid"));
}

// Both printing options are given, and the version line must be absent from the output: help ends
// the run before --version gets its turn.
TEST_F(ServerStartupTest, help_prints_the_usage_and_ends_before_the_host_starts) {
    Outcome const outcome = run({"--help", "--version"});
    EXPECT_EQ(outcome.exit_code, 0);
    // rfind with start position 0 can match only at index 0, which makes it a prefix test. The
    // same idiom is used throughout these tests.
    EXPECT_EQ(outcome.out.rfind("Usage:\n  --help [=arg(=1)] (=0)", 0), 0u) << outcome.out;
    std::string const examples =
        "\nExamples:\n"
        "OrvixSrv --serviceAddInstance=MyProject --endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020 "
        "--initializeAdminPassword=PASSWORD\n"
        "OrvixSrv --serviceRun\n"
        "OrvixSrv --endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020\n"
        "OrvixSrv --setConfig=ALLOWED_ORIGINS=[\"https://proxy\\\\.example\\\\.com:3090\"]\n"
        "OrvixSrv --config=ALLOWED_ORIGINS\n";
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap round
    // and substr would throw instead of reporting a failed check.
    ASSERT_GE(outcome.out.size(), examples.size());
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - examples.size()), examples);
    EXPECT_EQ(outcome.out.find("OrvixSrv 1.2.3\n"), std::string::npos);
    EXPECT_FALSE(called("initialize_host"));
    // Even a run that never initialised the host ends with shutdown and then the clearing of the
    // cancellables, with nothing in between.
    EXPECT_EQ(calls_from("shutdown"), (Calls{"shutdown", "clear_cancellables"}));
    EXPECT_FALSE(File::is_file(lock_file()));
}

TEST_F(ServerStartupTest, the_printing_options_end_the_run_with_their_text) {
    struct Case {
        std::vector<std::string> words;
        std::string version;
        std::string out;
    };
    std::vector<Case> const cases{
        {{"--version"}, "1.2.3.45", "OrvixSrv 1.2.3\n"},
        {{"--version"}, "7", "OrvixSrv 7\n"},
        {{"--packageVersion"}, "1.2.3.45", "OrvixSrv 1.2.3.4\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words.front() + " " + c.version);
        // Without a new host, called() would also find calls recorded by the cases before this
        // one.
        host_ = std::make_unique<FakeStartupHost>();
        host_->version = c.version;
        Outcome const outcome = run(c.words);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_FALSE(called("load_storage(OrvixSqliteStorage,,storage,0)"));
        EXPECT_TRUE(called("shutdown"));
    }
}

// Values are read after the commit and printed in the order of the options, without their names.
// The JSON text appears as the host holds it, so a string array keeps its quotes.
TEST_F(ServerStartupTest, config_prints_each_value_as_one_line_of_json) {
    host_->config["ALLOWED_ORIGINS"] = "[\"https://a\",\"https://b\"]";
    host_->config["PORT"] = "5";
    Outcome const outcome = run({"--config=ALLOWED_ORIGINS", "--config=PORT"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "[\"https://a\",\"https://b\"]\n5\n");
    // Comparing the whole tail also proves that no listening or waiting happens between the last
    // read and the shutdown. The 1 in commit(1) marks a run with a command-line action; a serving
    // run records commit(0).
    EXPECT_EQ(calls_from("commit(1)"), (Calls{"commit(1)", "read_server_config(ALLOWED_ORIGINS)",
                                              "read_server_config(PORT)", "shutdown", "clear_cancellables"}));
    EXPECT_TRUE(called("set_command_line_action(1)"));
}

// The writes column lists exactly the write calls that may reach the host. It is empty for words
// rejected beforehand, which separates a refusal by the command line from a refusal by the host.
TEST_F(ServerStartupTest, config_and_setconfig_failures_go_to_standard_output) {
    struct Case {
        std::vector<std::string> words;
        // Results the fake gives by symbol. A symbol with no entry is written successfully, as A
        // is in the last case, where only B is refused.
        std::map<std::string, ResultPair> write_results;
        std::string out;
        int exit_code;
        Calls writes;
    };
    ResultPair const refused(ErrorValue::INVALID_PARAMETER, "no such value");
    // The equals sign decides the meaning of --setConfig: "X" alone removes the symbol, "X=" tries
    // to set an empty text and fails as invalid JSON, and "=1" fails on the format because the
    // symbol is empty. In the error text "\r\n" separates the description from the message of the
    // error code.
    std::vector<Case> const cases{
        {{"--config=A=B"},
         {},
         "[EE OrvixSrv] Invalid command line parameter config:\nA=B\n--config only prints values. Use "
         "--setConfig=SYMBOL=JSON_VALUE to change one.\r\n" +
             std::string(kInvalidParameter) + "\n",
         9,
         {}},
        {{"--config=MISSING"},
         {},
         "[EE OrvixSrv] Failed to read config value:\nMISSING\r\n" + message(ErrorValue::ENTRY_NOT_FOUND) + "\n",
         5,
         {}},
        {{"--setConfig=X"}, {}, "Removed X\n", 0, {"write_server_config(X)"}},
        {{"--setConfig=X={\"a\":[1,true]}"}, {}, "Set X\n", 0, {"write_server_config(X,{\"a\":[1,true]})"}},
        {{"--setConfig==1"},
         {},
         "[EE OrvixSrv] Invalid command line parameter setConfig:\n=1\nExpected the format SYMBOL=JSON_VALUE or "
         "SYMBOL\r\n" +
             std::string(kInvalidParameter) + "\n",
         9,
         {}},
        {{"--setConfig=X=notjson"},
         {},
         "[EE OrvixSrv] Invalid command line parameter setConfig:\nX=notjson\nValue is not valid JSON\r\n" +
             std::string(kInvalidParameter) + "\n",
         9,
         {}},
        {{"--setConfig=X="},
         {},
         "[EE OrvixSrv] Invalid command line parameter setConfig:\nX=\nValue is not valid JSON\r\n" +
             std::string(kInvalidParameter) + "\n",
         9,
         {}},
        // The reason is left out when it only repeats the symbol.
        {{"--setConfig=X"},
         {{"X", ResultPair(ErrorValue::ENTRY_NOT_FOUND, "X")}},
         "[EE OrvixSrv] Failed to remove config value:\nX\r\n" + message(ErrorValue::ENTRY_NOT_FOUND) + "\n",
         5,
         {"write_server_config(X)"}},
        // Entries before the failing one stay written.
        {{"--setConfig=A=1", "--setConfig=B=2"},
         {{"B", refused}},
         "Set A\n[EE OrvixSrv] Failed to set config value:\nB\nno such value\r\n" + std::string(kInvalidParameter) +
             "\n",
         9,
         {"write_server_config(A,1)", "write_server_config(B,2)"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words.front());
        host_ = std::make_unique<FakeStartupHost>();
        host_->write_results = c.write_results;
        Outcome const outcome = run(c.words);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        Calls writes;
        // Picks the writes by prefix but keeps their full text, so the values and their order are
        // compared as well as the symbols.
        for (std::string const& call : host_->calls) {
            if (call.rfind("write_server_config", 0) == 0) writes.push_back(call);
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_FALSE(called("listen_status"));
    }
}

// Endpoints given twice are merged, and forced ones come first in the list, whatever their place
// among the words. The demand for a plain HTTP endpoint applies to --endpoint: a single https one
// given through --forceAuthEndpoint starts without it.
TEST_F(ServerStartupTest, endpoints_become_overrides_and_need_one_plain_endpoint) {
    struct Case {
        std::vector<std::string> words;
        std::string overrides;
        // Holds the message without the "OrvixSrv: " prefix and the final line break, which the
        // check below adds.
        std::string error;  // "" when the start passes
        bool from_command_line;
    };
    std::vector<Case> const cases{
        {{}, "{}", "", false},
        {{"--endpoint", "http://127.0.0.1:1", "http://127.0.0.1:1"},
         "{\"ENDPOINTS\":[\"http://127.0.0.1:1\"]}",
         "",
         true},
        {{"--endpoint=https://127.0.0.1:1", "--endpoint=HTTPS://127.0.0.1:2"},
         "{\"ENDPOINTS\":[\"https://127.0.0.1:1\",\"HTTPS://127.0.0.1:2\"]}",
         "",
         true},
        {{"--endpoint=https://127.0.0.1:1", "--endpoint=https://[::1]:2"},
         "",
         "Server start failure - HTTP endpoint missing\r\n" + message(ErrorValue::ENDPOINT_INVALID),
         true},
        {{"--forceAuthEndpoint=http://127.0.0.1:3", "--endpoint=https://127.0.0.1:1", "--endpoint=http://127.0.0.1:3"},
         "{\"ENDPOINTS\":[\"http://127.0.0.1:3\",\"https://127.0.0.1:1\"]}",
         "",
         true},
        {{"--forceAuthEndpoint=https://127.0.0.1:3"}, "{\"ENDPOINTS\":[\"https://127.0.0.1:3\"]}", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "none" : c.words.back());
        host_ = std::make_unique<FakeStartupHost>();
        Outcome const outcome = run(c.words);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
            EXPECT_EQ(host_->committed_overrides, c.overrides);
        } else {
            EXPECT_EQ(outcome.exit_code, 16);
            EXPECT_EQ(outcome.err, "OrvixSrv: " + c.error + "\n");
            EXPECT_FALSE(called("initialize_host"));
            EXPECT_TRUE(called("shutdown"));
        }
        // Expected for passing and failing starts alike: the forced endpoints are locked before
        // the endpoint check can end the run.
        EXPECT_TRUE(called("lock_forced_auth_endpoints"));
        // A start that fails the check never gets as far as telling the host.
        EXPECT_EQ(called("set_endpoints_from_command_line(1)"), c.from_command_line && c.error.empty());
    }
    // host_ is still the one from the last case here, so this looks at the run with only
    // --forceAuthEndpoint. Adding a case at the end of the table changes what this line must
    // expect.
    EXPECT_EQ(host_->forced_endpoints, std::vector<std::string>{"https://127.0.0.1:3"});
}

// The fake claims that the list is locked from the beginning. The option must then fail with exit
// code 9 and leave the host's list untouched; --silent is what brings the message to standard
// output.
TEST_F(ServerStartupTest, forced_endpoints_locked_already_are_a_runtime_error) {
    host_->forced_locked = true;
    Outcome const outcome = run({"--forceAuthEndpoint=http://127.0.0.1:3", "--silent"});
    EXPECT_EQ(outcome.exit_code, 9);
    EXPECT_EQ(outcome.out, "[EE OrvixSrv] Changing the forced authentication endpoints at runtime is not allowed.\n");
    EXPECT_TRUE(host_->forced_endpoints.empty());
}

// Accepted values run from -1 to 2. -1 passes but leaves no override, so the overrides stay "{}",
// while 0 and 2 are written as numbers. The neighbours on both sides, -2 and 3, are refused.
TEST_F(ServerStartupTest, require_auth_takes_only_the_three_levels) {
    struct Case {
        std::string word;
        std::string overrides;
        std::string error;
    };
    std::vector<Case> const cases{
        {"--requireAuth=-1", "{}", ""},
        {"--requireAuth=0", "{\"REQUIREAUTH\":0}", ""},
        {"--requireAuth=2", "{\"REQUIREAUTH\":2}", ""},
        {"--requireAuth=3", "", "3"},
        {"--requireAuth=-2", "", "-2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.word);
        host_ = std::make_unique<FakeStartupHost>();
        Outcome const outcome = run({c.word, "--silent"});
        if (c.error.empty()) {
            EXPECT_EQ(outcome.exit_code, 0);
            EXPECT_EQ(host_->committed_overrides, c.overrides);
            continue;
        }
        EXPECT_EQ(outcome.exit_code, 9);
        EXPECT_EQ(outcome.out, "[EE OrvixSrv] Invalid command line parameter requireAuth:\n" + c.error +
                                   "\nExpected a valid enum value\r\n" + kInvalidParameter + "\n");
        // Checked once the host is ready, before the working directory is locked.
        EXPECT_EQ(calls_from("initialize_host"), (Calls{"initialize_host", "shutdown", "clear_cancellables"}));
    }
}

// Three runs: no password yet, no password yet with a failing reload of the user management, and a
// password already set. Only the first two may set one.
TEST_F(ServerStartupTest, ide_sets_a_random_administrator_password_only_when_none_was_set) {
    host_->admin_password_check = ErrorValue::INITIALIZE_PASSWORD;
    EXPECT_EQ(run({"--ide"}).exit_code, 0);
    Calls const tail = calls_from("check_admin_password");
    // The fixed positions read below need this: tail[0] is the check itself, tail[1] the setting
    // of the password and tail[2] the reload that must follow it.
    ASSERT_GE(tail.size(), 3u);
    std::string const set = tail[1];
    // The empty call text has 27 characters, so 64 more make 91. The password starts at index 26,
    // just after the opening bracket, and the first character that is not a lower-case hex digit
    // has to be the closing bracket at index 90.
    ASSERT_EQ(set.size(), std::string("initialize_admin_password()").size() + 64) << set;
    EXPECT_EQ(set.find_first_not_of("0123456789abcdef", 26), set.size() - 1) << set;
    EXPECT_EQ(tail[2], "load_extensions(OrvixUserManagement)");

    host_ = std::make_unique<FakeStartupHost>();
    host_->admin_password_check = ErrorValue::INITIALIZE_PASSWORD;
    // The password is set before the reload is tried, so this failure comes late; it still ends
    // the run, with the exit code of the extension error rather than a success.
    host_->load_extensions_result = ResultPair(ErrorValue::EXTENSION_LOAD, "gone");
    Outcome const failed = run({"--ide", "--silent"});
    EXPECT_EQ(
        failed.out.rfind("[EE OrvixSrv] IDE auto-init: failed to reload user management after password init\r\n", 0),
        0u)
        << failed.out;
    EXPECT_EQ(failed.exit_code, 13);

    host_ = std::make_unique<FakeStartupHost>();
    host_->admin_password_check = ErrorValue::SUCCESS;
    EXPECT_EQ(run({"--ide"}).exit_code, 0);
    EXPECT_FALSE(called("load_extensions(OrvixUserManagement)"));
}

// Covers actions that do one job and end: setting the administrator password, which happens after
// the commit, and validating a storage, which loads it with a final 1 where a serving run passes
// 0.
TEST_F(ServerStartupTest, one_shot_actions_commit_without_serving) {
    Outcome const password = run({"--initializeAdminPassword=s3cret"});
    EXPECT_EQ(password.exit_code, 0);
    EXPECT_EQ(calls_from("commit(1)"),
              (Calls{"commit(1)", "initialize_admin_password(s3cret)", "shutdown", "clear_cancellables"}));
    // The run that carries a password leaves the recorded command line empty, whereas the storage
    // validation below records its words joined by blanks. An option that takes a secret needs the
    // same treatment.
    EXPECT_EQ(host_->recorded_command_line, "");

    host_ = std::make_unique<FakeStartupHost>();
    Outcome const validated = run({"--validateStorage", "--storage=OrvixTextStorage"});
    EXPECT_EQ(validated.exit_code, 0);
    EXPECT_EQ(validated.out, "OrvixTextStorage loaded successfully\n");
    EXPECT_TRUE(called("load_storage(OrvixTextStorage,,storage,1)"));
    EXPECT_EQ(host_->recorded_command_line, "--validateStorage --storage=OrvixTextStorage");
    // The run ended early after the lock was taken; the lock went with the start-up object.
    EXPECT_FALSE(File::is_file(lock_file()));
    EXPECT_FALSE(File::is_file(lock_file() + ".pid"));
}

// The accepted run shows two conversions: missing folders of --storageDir are created, here both a
// and a/b, and quotes around the storage name are removed, so "db" in quotes reaches the host as
// db.
TEST_F(ServerStartupTest, storage_options_are_checked_before_the_storage_loads) {
    std::string const nested = scratch_ / "a/b";
    EXPECT_EQ(run({"--storageDir=" + nested, "--storageName=\"db\""}).exit_code, 0);
    EXPECT_TRUE(File::is_directory(nested));
    EXPECT_TRUE(called("load_storage(OrvixSqliteStorage," + nested + ",db,0)"));

    struct Case {
        std::vector<std::string> words;
        bool unsupported;
        std::string err;
        int exit_code;
    };
    // A regular file used as a parent folder, so that creating file/sub must fail and the option
    // is refused with its own message.
    std::string const file = scratch_ / "file";
    ASSERT_TRUE(File::write_file(std::string_view("x"), file, File::kModeWrite));
    std::vector<Case> const cases{
        {{"--storageName=a b"}, false, "Invalid value for storageName\r\n" + std::string(kInvalidParameter), 9},
        {{"--storageDir=" + file + "/sub"},
         false,
         "Invalid value for storageDir\r\n" + std::string(kInvalidParameter),
         9},
        {{}, true, "Invalid storage version\r\n" + message(ErrorValue::STORAGE_VERSION), 11},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.err);
        host_ = std::make_unique<FakeStartupHost>();
        host_->storage_version_unsupported = c.unsupported;
        Outcome const outcome = run(c.words);
        EXPECT_EQ(outcome.err, "OrvixSrv: " + c.err + "\n");
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        // A bad option or an unsupported storage version has to stop the run before the
        // configuration is committed, yet the host is still shut down.
        EXPECT_FALSE(called("commit(0)"));
        EXPECT_TRUE(called("shutdown"));
    }
}

// The scratch directory serves as the storage directory and holds nothing to delete, so the reset
// succeeds with a message. The loop looks for any load_storage call whatever its arguments.
TEST_F(ServerStartupTest, factory_reset_never_loads_the_storage) {
    Outcome const outcome = run({"--factoryReset", "--silent", "--storageDir=" + scratch_.path()});
    EXPECT_EQ(outcome.exit_code, 0);
    for (std::string const& call : host_->calls) EXPECT_EQ(call.rfind("load_storage", 0), std::string::npos);
    EXPECT_EQ(outcome.out, "Nothing to reset\n");
    EXPECT_FALSE(File::is_file(lock_file()));
}

TEST_F(ServerStartupTest, the_exit_code_follows_what_ended_the_run) {
    struct Case {
        std::vector<std::string> words;
        ResultPair init;
        ResultPair listen;
        int32_t stop_code;
        int exit_code;
        std::string out;
    };
    // A stop code other than 0 is printed in full, but the exit code need not equal it: both 4 and
    // 296 end with 4. In particular 296 is not simply cut to its low byte, which would give 40.
    std::vector<Case> const cases{
        {{"--bogus"}, {}, {}, 0, 9, ""},
        {{}, ResultPair(ErrorValue::UNEXPECTED, "broken"), {}, 0, 5, ""},
        {{}, {}, ResultPair(ErrorValue::WEBSERVER_UNEXPECTED, "http://127.0.0.1:1"), 0, 0, ""},
        {{}, {}, {}, 4, 4, "4\n"},
        {{}, {}, {}, 296, 4, "296\n"},
        {{}, {}, {}, 0, 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.exit_code);
        host_ = std::make_unique<FakeStartupHost>();
        host_->init_result = c.init;
        host_->listen_result = c.listen;
        host_->stop_code = c.stop_code;
        Outcome const outcome = run(c.words);
        // For the failed listen the table's exit code is not compared; it only has to differ from
        // 0. The message names the endpoint, and the run must not reach the wait for a stop.
        if (c.listen.result() != ErrorValue::SUCCESS) {
            EXPECT_EQ(outcome.err.rfind("OrvixSrv: Starting server not successful. \nhttp://127.0.0.1:1\r\n", 0), 0u)
                << outcome.err;
            EXPECT_NE(outcome.exit_code, 0);
            EXPECT_FALSE(called("wait_for_stop"));
            continue;
        }
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.out, c.out);
    }
}

// The lock is tried after the host is initialised, so the refused run still has a host to shut
// down, as the call tail shows.
TEST_F(ServerStartupTest, a_held_working_directory_fails_with_server_already_running) {
    // Has to stay alive to the end of the test: it keeps the run from getting the lock, and its
    // .pid file is checked last.
    WorkingDirectoryLock holder(lock_file(), true);
    ASSERT_TRUE(holder.acquire(1, 0));
    Outcome const outcome = run({"--silent"});
    EXPECT_EQ(outcome.exit_code, 18);
    EXPECT_EQ(outcome.out, "[EE OrvixSrv] A server is already running in working directory " +
                               File::current_directory() + "\r\n" + message(ErrorValue::SERVER_ALREADY_RUNNING) + "\n");
    EXPECT_EQ(calls_from("set_extension_process_diagnostics(1)").size(), 0u);
    EXPECT_EQ(calls_from("initialize_host"), (Calls{"initialize_host", "shutdown", "clear_cancellables"}));
    // The holder's files are left alone.
    EXPECT_TRUE(File::is_file(lock_file() + ".pid"));
}

// The stream is chosen from the words themselves, since it must be known even when parsing them
// fails. --bogus provides such a failure, so that the cases differ in the stream. --serviceInstall
// does not count as an action here and keeps standard error.
TEST_F(ServerStartupTest, errors_go_to_standard_output_for_actions_and_silent_runs) {
    struct Case {
        std::vector<std::string> words;
        bool to_output;
    };
    std::vector<Case> const cases{
        {{"--bogus"}, false},
        {{"--bogus", "--config=A"}, true},
        {{"--bogus", "--serviceInstall"}, false},
        // A plain text search: also inside another option's value.
        {{"--bogus", "--endpoint=http://127.0.0.1:1/--silent"}, true},
        {{"--storageName", "x", "--validateStorage"}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words.back());
        host_ = std::make_unique<FakeStartupHost>();
        Outcome const outcome = run(c.words);
        EXPECT_EQ(outcome.exit_code, 9);
        // The two references swap roles with the case, so one pair of checks covers both
        // directions: the right stream with its own prefix, and nothing at all on the other.
        std::string const& shown = c.to_output ? outcome.out : outcome.err;
        std::string const& empty = c.to_output ? outcome.err : outcome.out;
        EXPECT_EQ(shown.rfind(c.to_output ? "[EE OrvixSrv] " : "OrvixSrv: ", 0), 0u) << shown;
        EXPECT_EQ(empty, "");
        // A command line that was refused must not be recorded with the host.
        EXPECT_FALSE(called("set_recorded_command_line"));
    }
}

// Sends real signals to the test process. SIGTERM must cause one stop with code 0, and the SIGINT
// that follows must be absorbed without a second one.
TEST_F(ServerStartupTest, one_signal_makes_one_stop) {
    // Keeps run() from returning while no handler is waiting, so the pool thread is there when the
    // signal arrives.
    auto const work = boost::asio::make_work_guard(*host_->context);
    std::thread pool([context = host_->context] { context->run(); });
    {
        // Lives in an inner block so that it is destroyed while the pool thread still runs, as the
        // check on the cancel afterwards requires. Its handlers must be armed before the first
        // kill, because the default action of SIGTERM would end the test process.
        ServerStartup startup(*host_);
        startup.arm_signals();
        ::kill(::getpid(), SIGTERM);
        auto const deadline = std::chrono::steady_clock::now() + Testing::kPatience;
        // Signal handling happens on the pool thread, so the test polls. It goes on as soon as a
        // stop is seen; the deadline only bounds a run in which none comes.
        while (host_->stops == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(::getpid(), SIGINT);
        // A wrong second stop would also arrive on the pool thread, so it gets 50 ms to show up
        // before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(host_->stops, 1);
        EXPECT_EQ(host_->last_stop_code, 0);
        ASSERT_EQ(host_->cancels.size(), 1u);
    }
    // The cancel outlives the start-up object harmlessly.
    host_->cancels.front()();
    // The work guard is still alive, so run() would not return by itself. Stopping the context has
    // to come before join, which would otherwise wait for ever.
    host_->context->stop();
    pool.join();
    // Checked after the join, when no handler can run any more: neither the destruction nor the
    // late cancel has added a stop.
    EXPECT_EQ(host_->stops, 1);
}

// In all these modes the host is never initialised, but it is still shut down. The cases share one
// scratch directory and one held tray lock.
TEST_F(ServerStartupTest, tray_and_service_modes_end_the_run) {
    struct Case {
        std::vector<std::string> words;
        int exit_code;
        bool host_initialized;
        std::string out;
        std::string err;
    };
    std::vector<Case> const cases{
        // The tray program is launched (nothing to launch here) and the server ends at once.
        {{"--startsystray"}, 0, false, "", ""},
        {{"--systray=true"}, 0, false, "", ""},
        // The service is installed (its unit written) and the run ends before the host starts.
        {{"--serviceInstall"},
         0,
         false,
         "Installing service at " + File::without_trailing_separators(File::application_directory()) + "\n",
         ""},
        // A service option given wrongly ends the run with its error.
        {{"--name=x"}, 9, false, "", "OrvixSrv: --name requires --initialize.\n"},
    };
    // Another tray holds the tray lock: the tray run sees it and ends.
    std::filesystem::create_directories(scratch_ / "user");
    // Needs the user folder created just above. It is held for the whole loop, so the tray runs
    // find another tray in place and return instead of staying.
    WorkingDirectoryLock other_tray(tray_lock_path(), true);
    ASSERT_TRUE(other_tray.acquire(1, 0));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words.front());
        host_ = std::make_unique<FakeStartupHost>();
        Outcome const outcome = run(c.words);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(called("initialize_host"), c.host_initialized);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_TRUE(called("shutdown"));
    }
    // Written by the --serviceInstall case into the folder that the fixture's unit variable names.
    // The test does not create that folder, so the installation must do it.
    EXPECT_TRUE(File::is_file(scratch_ / "units/OrvixSrv.service"));
}

// The handler is called directly and the context is never run, so the stop has to happen within
// the call. Asio reports a cancelled wait as operation_aborted, which must be ignored; the empty
// error code stands for a signal that really arrived.
TEST_F(ServerStartupTest, a_cancelled_wait_stops_nothing) {
    boost::asio::signal_set signals(*host_->context);
    ServerStartup::on_signal(*host_, signals, boost::asio::error::operation_aborted);
    EXPECT_EQ(host_->stops, 0);
    ServerStartup::on_signal(*host_, signals, {});
    EXPECT_EQ(host_->stops, 1);
}

}  // namespace
}  // namespace OrvixSrv
