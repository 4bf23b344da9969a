// The start of a real host: the phase of every stored key, the commit of the stored configuration in that
// order (seen by a config listener of the server domain), its refusals, the wait for the built-in
// extensions, and the storage plug-ins loaded as the server loads them, with what the configuration flow
// writes surviving a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "OrvixSrvExt.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "null_host.h"
#include "request_engine/command_handler.h"
#include "scratch_directory.h"
#include "startup_commit_phase.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;
using Testing::kOpenSchema;
using Testing::no_signing_key;

using Testing::resting_host;

// ---- The phases

TEST(StartupCommitPhase, every_key_falls_into_the_phase_of_the_first_rule_that_applies) {
    // The entries set name rules against start-up types: PYX carries type 2 like Late, and
    // OrvixSqliteLogger has no type like Plain, yet both must get phases of their own. Odd has a
    // type outside 0 to 2 and is expected to fall in with type 1.
    Value const extensions = json_value(R"({
        "OrvixSqliteLogger": {}, "PYX": {"STARTUPTYPE": 2}, "Early": {"STARTUPTYPE": 0},
        "Plain": {}, "Late": {"STARTUPTYPE": 2}, "Middle": {"STARTUPTYPE": 1}, "Odd": {"STARTUPTYPE": 7}
    })");
    using P = StartupCommitPhase;
    // An empty phase means that the start does not commit the key at all, which differs from
    // Other, where it is committed among the general keys.
    struct Case {
        char const* key;
        bool one_shot;
        std::optional<P> phase;
    };
    Case const cases[] = {
        {"SYMBOLS::Line.Config", false, P::DomainSymbols},
        // Not a domain's configuration section: a symbol, a deeper path, a symbol named like a section.
        {"SYMBOLS", false, P::Other},
        {"SYMBOLS::Line.Speed", false, P::Other},
        {"SYMBOLS::Line.Config::ACCESS", false, P::Other},
        {"SYMBOLS::A::B.Config", false, P::Other},
        {"ENDPOINTS", false, P::Endpoints},
        {"ENDPOINTS[0]", false, P::Endpoints},
        {"EXTENSIONS", false, P::Other},
        {"EXTENSIONS::Early", false, P::EarlyExtensions},
        {"EXTENSIONS::Plain", false, P::EarlyExtensions},
        {"EXTENSIONS::Middle", false, P::Extensions},
        {"EXTENSIONS::Odd", false, P::Extensions},
        {"EXTENSIONS::Late", false, P::LateExtensions},
        // The device extension goes last whatever its start-up type; the default event extension is loaded.
        {"EXTENSIONS::PYX", false, P::DeviceExtension},
        {"EXTENSIONS::OrvixSqliteLogger", false, P::DefaultEventExtension},
        // A member of an entry is committed with the entry.
        {"EXTENSIONS::Plain::ENABLED", false, std::nullopt},
        {"REQUIREAUTH", false, P::Other},
        {"KEY", false, P::Other},
        // A one-shot run starts no extension, endpoint or certificate; the other keys still commit.
        {"EXTENSIONS", true, std::nullopt},
        {"EXTENSIONS::Early", true, std::nullopt},
        {"ENDPOINTS", true, std::nullopt},
        {"KEY", true, std::nullopt},
        {"CERTIFICATE", true, std::nullopt},
        {"SELFSIGNEDROOTCA", true, std::nullopt},
        {"SELFSIGNEDROOTCAKEY", true, std::nullopt},
        {"KEYPASSWORD", true, P::Other},
        {"SYMBOLS::Line.Config", true, P::DomainSymbols},
    };
    for (Case const& c : cases) {
        // The default event extension is passed by name, so its phase follows from this argument
        // and not from anything in its entry.
        StartupKeyPhase const phase =
            startup_commit_phase(c.key, c.one_shot, ConstValueRef(extensions), "OrvixSqliteLogger");
        EXPECT_EQ(phase.phase, c.phase) << c.key << (c.one_shot ? " (one-shot)" : "");
        EXPECT_FALSE(phase.unknown_extension) << c.key;
    }

    // A key without a phase may be left out on purpose or name an extension that has no entry.
    // Only unknown_extension tells the two apart, which is why the loop above requires it to be
    // empty even for keys without a phase.
    StartupKeyPhase const unknown =
        startup_commit_phase("EXTENSIONS::Missing", false, ConstValueRef(extensions), "OrvixSqliteLogger");
    EXPECT_FALSE(unknown.phase);
    EXPECT_EQ(unknown.unknown_extension, "Missing");
}

// ---- The commit

// Records every key the commit tells the server domain's config listeners of, with the host state then.
class RecordingConfigListener final : public IOrvixSrvConfigListener {
public:
    explicit RecordingConfigListener(ExtHost& host) : host_(host) {}

    // The key and the host state are recorded before the answer is chosen, so ignored and refused
    // keys appear in the record too. The state is read during the call because the commit changes
    // it on the way.
    ResultPair on_change(Context const&, char const* path, char const*) override {
        std::lock_guard const lock(mutex);
        changes.emplace_back(path, host_.host_state());
        if (std::string_view(path) == ignored) return ResultPair(ErrorValue::IGNORE);
        if (std::string_view(path) == failing) return ResultPair(ErrorValue::EXTENSION_LOAD, "refused");
        return ResultPair();
    }

    // Commits that the start leaves to the pool (the server certificate it makes) may still be telling the
    // listener, so the record is read under its lock.
    std::vector<std::pair<std::string, HostState>> recorded() {
        std::lock_guard const lock(mutex);
        return changes;
    }

    // Keeps the order of the calls and any repetition, so a key told twice or too early breaks a
    // comparison with the expected list. Keys outside the stored set, such as those of a
    // certificate made during the start, are dropped because their timing is not fixed.
    std::vector<std::string> keys_among(ChangeSet const& stored) {
        std::lock_guard const lock(mutex);
        std::vector<std::string> keys;
        for (auto const& [key, state] : changes) {
            if (stored.contains(key)) keys.push_back(key);
        }
        return keys;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, HostState>> changes;
    // The key answered with IGNORE, and below it the key answered with an error. Tests set them
    // before the commit starts, as on_change() reads them under the mutex but the tests write them
    // without it.
    std::string ignored;
    std::string failing;

private:
    ExtHost& host_;
};

// An EXTENSIONS:: key that a test stores needs an entry here, or the commit refuses it as unknown.
// Late and Middle supply start-up types 2 and 1, so that the phases around the endpoints have
// something to commit.
constexpr char kStartupConfig[] = R"({
    "DEFAULTEVENTEXTENSION": "OrvixSqliteLogger",
    "REQUIREAUTH": 0,
    "EXTENSIONS": {
        "OrvixLua": {}, "OrvixSqliteLogger": {}, "OrvixUserManagement": {"STARTUPTYPE": 0},
        "PYX": {}, "Late": {"STARTUPTYPE": 2}, "Middle": {"STARTUPTYPE": 1}
    }
})";

class StartupCommit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"), kOpenSchema, kStartupConfig));
        // The path pattern takes in every key, so a gap in the recorded order means that the
        // commit skipped a key and not that the listener was not subscribed to it.
        Value settings = json_value(R"([{"flags": 255, "paths": ["*"]}])");
        ASSERT_EQ(host_.register_listener(Context(kServerDomain), &listener_, kServerDomain, &settings),
                  ErrorValue::SUCCESS);
        // The wait for the built-in extensions makes twenty passes with this pause after each, so
        // a wait that must fail costs about 20 ms.
        host_.lifecycle().set_required_extension_pause(std::chrono::milliseconds(1));
        // The commit is entered in the Starting state, which the tests then expect to see recorded
        // for each stored key before the endpoints.
        host_.exchange_state(HostState::Starting);
    }
    // Work left in the pool may still call the listener. The threads are stopped here because
    // listener_ is declared after host_ and so is destroyed first.
    void TearDown() override { host_.threading().stop(5000, false); }

    static ChangeSet keys(std::vector<std::string> const& names) {
        ChangeSet changes;
        for (std::string const& name : names) changes.emplace(name, ChangeTypeWrapper());
        return changes;
    }

    // The commit's failure; SUCCESS when it did not throw.
    ResultPair commit(bool one_shot, ChangeSet stored) {
        // Turns the exception into a result, so a test can compare code and text in one place. The
        // call works on the by-value copy, and the caller's set stays as it was.
        try {
            host_.lifecycle().commit_startup_configuration(one_shot, Value(), stored);
        } catch (HmiSrvException const& failure) {
            return ResultPair(failure.result(), failure.what());
        }
        return ResultPair();
    }

    // Must stay above listener_, whose initialiser takes a reference to it.
    ExtHost host_{&no_signing_key};
    RecordingConfigListener listener_{host_};
};

TEST_F(StartupCommit, commits_the_phases_in_order_and_is_running_from_the_endpoints_on) {
    // The keys are listed by name and not by phase, so the order expected below can only come from
    // the commit. Two of them must not reach the listener: the PATH member, which goes with its
    // entry, and OrvixSqliteLogger, which as default event extension is handled apart from the
    // commits.
    ChangeSet const stored = keys({"ENDPOINTS", "EXTENSIONS", "EXTENSIONS::Late", "EXTENSIONS::Middle",
                                   "EXTENSIONS::OrvixLua", "EXTENSIONS::OrvixSqliteLogger",
                                   "EXTENSIONS::OrvixUserManagement", "EXTENSIONS::OrvixUserManagement::PATH",
                                   "EXTENSIONS::PYX", "REQUIREAUTH", "SYMBOLS", "SYMBOLS::OrvixLua.Config"});
    // An ignored commit does not stop the ones after it.
    listener_.ignored = "REQUIREAUTH";

    // No built-in extension comes online here, so the normal run ends in the wait for them.
    ResultPair const result = commit(false, stored);
    EXPECT_EQ(result.result(), ErrorValue::REQUIRED_EXTENSION_MISSING);
    EXPECT_STREQ(result.text(), "Unable to load extension OrvixUserManagement: Extension is still loading");

    // The numbers mark the phases. Within one phase the keys come in name order, as with
    // EXTENSIONS, REQUIREAUTH and SYMBOLS in the third.
    std::vector<std::string> const expected = {
        "SYMBOLS::OrvixLua.Config",  // 1
        "EXTENSIONS::OrvixLua",
        "EXTENSIONS::OrvixUserManagement",  // 2
        "EXTENSIONS",
        "REQUIREAUTH",
        "SYMBOLS",             // 3
        "EXTENSIONS::Middle",  // 4
        "ENDPOINTS",           // 5
        "EXTENSIONS::Late",    // 6
        "EXTENSIONS::PYX",     // 7
    };
    EXPECT_EQ(listener_.keys_among(stored), expected);
    for (auto const& [key, state] : listener_.recorded()) {
        if (!stored.contains(key)) continue;
        // ENDPOINTS itself counts as after: the host must already be Running when the listener is
        // told of it, not only once the endpoints are committed.
        bool const after_endpoints = key == "ENDPOINTS" || key == "EXTENSIONS::Late" || key == "EXTENSIONS::PYX";
        EXPECT_EQ(state, after_endpoints ? HostState::Running : HostState::Starting) << key;
    }
}

TEST_F(StartupCommit, a_one_shot_run_commits_no_extension_or_endpoint_and_never_runs) {
    // The request engine's command listener, made as the shell makes it.
    std::shared_ptr<CommandHandler> made;
    // The factory runs inside the commit and fills made through the captured reference. One object
    // serves as all three parts, and the test keeps a share of it to compare with what the host
    // registered.
    host_.lifecycle().set_startup_services({[&made](ExtHost& host) {
                                                made = std::make_shared<CommandHandler>(host);
                                                return Lifecycle::CommandListenerParts{made, made, made};
                                            },
                                            {}});
    ChangeSet const stored =
        keys({"ENDPOINTS", "EXTENSIONS", "EXTENSIONS::OrvixLua", "KEY", "REQUIREAUTH", "SYMBOLS::OrvixLua.Config"});
    // No built-in extension is online here either, so success shows that a one-shot run does not
    // wait for them. Without an endpoint phase nothing moves the host on from Starting.
    EXPECT_EQ(commit(true, stored), ErrorValue::SUCCESS);
    EXPECT_EQ(listener_.keys_among(stored), (std::vector<std::string>{"SYMBOLS::OrvixLua.Config", "REQUIREAUTH"}));
    EXPECT_EQ(host_.host_state(), HostState::Starting);

    ASSERT_NE(made, nullptr);
    EXPECT_EQ(host_.command_handler(), made);
    std::vector<Listener> const commands = host_.get_listeners(ListenerType::Command, kServerDomain);
    ASSERT_EQ(commands.size(), 1u);
    // The cast converts to the listener base before the addresses are compared, since a base of a
    // class with several interfaces may lie at another address than the object.
    EXPECT_EQ(commands[0].listener, static_cast<IOrvixSrvListener*>(made.get()));
    EXPECT_EQ(host_.get_listeners(ListenerType::Export, kServerDomain).size(), 1u);
}

TEST_F(StartupCommit, refusals_fail_the_start) {
    struct Case {
        char const* what;
        bool one_shot;
        ChangeSet stored;
        char const* failing;
        ErrorValue expected;
        std::string text;
    };
    // When a listener refuses a key, the start fails with INIT, but the text keeps the cause: the
    // listener's own words, a line break, then the message of the listener's code. Here that is
    // "refused" followed by the text for EXTENSION_LOAD.
    std::string const init_suffix = "\r\n" + error_value_message(ErrorValue::EXTENSION_LOAD, true);
    // The first case is a one-shot run, so an empty storage is refused even when no endpoints are
    // needed. Gone has no entry in kStartupConfig, and its refusal carries the bare name as text.
    // The third case differs from a valid normal run by the absent ENDPOINTS key.
    Case const cases[] = {
        {"nothing stored", true, {}, "", ErrorValue::INIT, "Storage contains invalid data."},
        {"an extension EXTENSIONS does not hold", false, keys({"EXTENSIONS::Gone", "REQUIREAUTH"}), "",
         ErrorValue::INVALID_TYPE, "Gone"},
        {"no endpoints in a normal run", false, keys({"EXTENSIONS::OrvixLua", "REQUIREAUTH"}), "", ErrorValue::INIT,
         "Invalid endpoint configuration\r\n" + error_value_message(ErrorValue::INIT, true)},
        // The first failing phase ends the commit: the endpoints are never reached.
        {"a failed commit", false, keys({"ENDPOINTS", "REQUIREAUTH"}), "REQUIREAUTH", ErrorValue::INIT,
         "refused" + init_suffix},
    };
    for (Case const& c : cases) {
        // Each case needs a fresh host, because a refusal leaves the host in the Failed state.
        ExtHost host(&no_signing_key);
        ASSERT_NO_FATAL_FAILURE(
            Testing::seed_domain(host, kServerDomain, server_schema_key("orvix:server"), kOpenSchema, kStartupConfig));
        RecordingConfigListener listener(host);
        listener.failing = c.failing;
        Value settings = json_value(R"([{"flags": 255, "paths": ["*"]}])");
        ASSERT_EQ(host.register_listener(Context(kServerDomain), &listener, kServerDomain, &settings),
                  ErrorValue::SUCCESS);
        host.exchange_state(HostState::Starting);
        ChangeSet stored = c.stored;
        // Stays at its default when nothing is thrown, so a start that wrongly passes fails the
        // comparison of codes below.
        ResultPair result;
        try {
            host.lifecycle().commit_startup_configuration(c.one_shot, Value(), stored);
        } catch (HmiSrvException const& failure) {
            result = ResultPair(failure.result(), failure.what());
        }
        EXPECT_EQ(result.result(), c.expected) << c.what;
        EXPECT_EQ(std::string(result.text()), c.text) << c.what;
        EXPECT_EQ(host.host_state(), HostState::Failed) << c.what;
        // In the last case ENDPOINTS is among the stored keys, so its absence from the record
        // shows that the commit broke off at REQUIREAUTH.
        for (auto const& [key, state] : listener.recorded()) EXPECT_NE(key, "ENDPOINTS") << c.what;
        // Ends the pool's work while the listener still exists; it is declared after the host and
        // goes first.
        host.threading().stop(5000, false);
    }
}

TEST_F(StartupCommit, the_wait_for_an_offline_extension_names_it) {
    // With the other two built-in extensions online, only OrvixUserManagement can hold up the
    // wait, so the name in the message is certain.
    for (char const* name : {"OrvixLua", "OrvixSqliteLogger"}) {
        MutexLock const lock(host_.domain_registry().mutex());
        host_.domain_registry().domain_entry(name).status = DomainEntryStatus::Online;
    }
    {
        // The block gives the registry's mutex back before the wait starts, so this thread does
        // not hold it while the wait looks at the entries.
        MutexLock const lock(host_.domain_registry().mutex());
        host_.domain_registry().domain_entry("OrvixUserManagement").status = DomainEntryStatus::Offline;
    }
    // Only a lower bound is checked against this time: twenty pauses of 1 ms make 20 ms, and a
    // slow machine can only lengthen that.
    auto const started = std::chrono::steady_clock::now();
    try {
        host_.lifecycle().wait_for_required_extensions();
        ADD_FAILURE() << "the wait passed";
    } catch (HmiSrvException const& failure) {
        EXPECT_EQ(failure.result(), ErrorValue::REQUIRED_EXTENSION_MISSING);
        EXPECT_STREQ(failure.what(), "Unable to load extension OrvixUserManagement: Extension is offline");
    }
    // Twenty passes, each with its pause.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));

    // A failed load says why; once it is online the wait passes.
    {
        MutexLock const lock(host_.domain_registry().mutex());
        // The status stays Offline and only the result changes, yet the message becomes that of
        // the error: a recorded load failure takes precedence over the status in the text.
        host_.domain_registry().domain_entry("OrvixUserManagement").result = ResultPair(ErrorValue::EXTENSION_LOAD);
    }
    try {
        host_.lifecycle().wait_for_required_extensions();
        ADD_FAILURE() << "the wait passed";
    } catch (HmiSrvException const& failure) {
        EXPECT_EQ(std::string(failure.what()), "Unable to load extension OrvixUserManagement: " +
                                                   error_value_message(ErrorValue::EXTENSION_LOAD, false));
    }
    {
        MutexLock const lock(host_.domain_registry().mutex());
        // The failed result is still in the entry, so the passing wait below shows that being
        // online is enough and an old load error does not count.
        host_.domain_registry().domain_entry("OrvixUserManagement").status = DomainEntryStatus::Online;
    }
    EXPECT_NO_THROW(host_.lifecycle().wait_for_required_extensions());
}

TEST(HostInitialisation, makes_the_system_session_and_reads_the_server_manifest) {
    ExtHost host(&no_signing_key);
    ResultPair const initialized = host.lifecycle().initialize_host();
    ASSERT_EQ(initialized.result(), ErrorValue::SUCCESS) << initialized.text();
    Context const system = host.server_context();
    EXPECT_STREQ(system.domain(), "OrvixSrv");
    EXPECT_EQ(std::string(system.session().id()).size(), 128u);
    EXPECT_STREQ(system.session().user(), "OrvixUserManagement::__SystemAdministrator");
    SessionData record;
    // The context carries the id and user name by itself; this lookup shows that the system
    // session is also held in the session list, with the same user.
    ASSERT_EQ(host.sessions().get_session_data(system.session(), record), ErrorValue::SUCCESS);
    EXPECT_EQ(record.qualified_user_name(), "OrvixUserManagement::__SystemAdministrator");
    EXPECT_NE(host.file_handler(), nullptr);
    EXPECT_FALSE(host.server_version().empty());
    EXPECT_FALSE(host.guid().empty());
    host.threading().stop(5000, false);
}

TEST(AdminPassword, an_empty_password_is_refused_before_anything_runs) {
    ExtHost host(&no_signing_key);
    try {
        // The host has neither been initialised nor given a storage, so the exact code and text
        // below can only come from a check that precedes any use of them.
        host.lifecycle().initialize_admin_password("");
        ADD_FAILURE() << "accepted";
    } catch (HmiSrvException const& failure) {
        EXPECT_EQ(failure.result(), ErrorValue::INVALID_PARAMETER);
        EXPECT_STREQ(failure.what(), "Initializing password failed: Password cannot be empty");
    }
}

// ---- The storage plug-ins

class StorageLoading : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }
    // The hosts of these tests are locals and gone by now. The process-wide interface is set back
    // to the resting host so that later tests do not reach a destroyed one.
    void TearDown() override { initialize_api(&resting_host()); }

    File::testing::ScratchDirectory const scratch_;
};

TEST_F(StorageLoading, a_missing_library_is_reported_on_standard_output) {
    ExtHost host(&no_signing_key);
    ChangeSet stored;
    // The report goes to standard output and not into the exception, so the capture has to start
    // before the load and be read after it.
    testing::internal::CaptureStdout();
    ErrorValue code = ErrorValue::SUCCESS;
    try {
        host.lifecycle().load_storage(stored, "OrvixNoSuchStorage", scratch_.path(), "S", false);
    } catch (HmiSrvException const& failure) {
        code = failure.result();
    }
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, ErrorValue::REQUIRED_EXTENSION_MISSING);
    EXPECT_EQ(out, "Loading storage extension failed with error 0x00000104(OrvixNoSuchStorage)\n");
    EXPECT_EQ(host.storage(), nullptr);
    // A successful load moves the host to Starting, as the restart test below expects. A failed
    // one must leave the state untouched.
    EXPECT_EQ(host.host_state(), HostState::Created);
    host.threading().stop(5000, false);
}

// Stops the host at the end of a scope, also after a failed assertion, so that its storage goes.
class StoppedAtEnd {
public:
    explicit StoppedAtEnd(ExtHost& host) : host_(host) {}
    // The order matters: the shutdown calls the storage as a shutdown listener while it is still
    // loaded, finish_stop() then releases it, and only after that does the process-wide interface
    // leave this host. An instance must be declared after its host, so that this runs before the
    // host is destroyed.
    ~StoppedAtEnd() {
        host_.lifecycle().shutdown();
        host_.lifecycle().finish_stop();
        initialize_api(&resting_host());
    }
    // A copy would stop the same host a second time at the end of its own scope.
    StoppedAtEnd(StoppedAtEnd const&) = delete;
    StoppedAtEnd& operator=(StoppedAtEnd const&) = delete;

private:
    ExtHost& host_;
};

// What the configuration flow writes goes through the storage plug-in into its files, and the next start
// reads it back. Both plug-ins keep the server's configuration.
TEST_F(StorageLoading, a_configuration_written_while_running_is_there_after_a_restart) {
    for (char const* storage : {"OrvixSqliteStorage", "OrvixTextStorage"}) {
        // The shell makes the storage directory before it loads the storage.
        std::string const directory = scratch_ / storage;
        // Each plug-in gets a directory of its own, so neither can read what the other wrote.
        std::filesystem::create_directories(directory);
        {
            ExtHost host(&no_signing_key);
            // Declared before the first assertion, since a failed ASSERT leaves the test by a
            // return and the host must be stopped on that path too.
            StoppedAtEnd const stop(host);
            ResultPair const initialized = host.lifecycle().initialize_host();
            ASSERT_EQ(initialized.result(), ErrorValue::SUCCESS) << storage << ": " << initialized.text();
            ChangeSet stored;
            EXPECT_FALSE(host.lifecycle().load_storage(stored, storage, directory, "S", false)) << storage;
            EXPECT_EQ(host.host_state(), HostState::Starting);
            ASSERT_NE(host.storage(), nullptr);
            EXPECT_EQ(host.storage_domain(), storage);
            // The store is a shutdown listener of its own name, shut down last.
            ASSERT_EQ(host.get_listeners(ListenerType::Shutdown, storage).size(), 1u) << storage;

            // The server domain's first initialisation stores its start configuration this way, under the
            // configuration version of the server's manifest; the test stores its own with the same version.
            ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host, kServerDomain, server_schema_key("orvix:server"),
                                                         kOpenSchema, R"({"REQUIREAUTH": 0})"));
            Value start = json_value(R"({"REQUIREAUTH": 0})");
            // The start configuration does not contain PROJECTNAME, so the value read after the
            // restart can only stem from the later write. The version given here has to match the
            // one used to load.
            ASSERT_EQ(host.storage()->write_values(Context(kServerDomain), "", "default", host.config_version().c_str(),
                                                   "", &start, kStorageWriteServerSupplied | kStorageWriteImmediate),
                      ErrorValue::SUCCESS);

            ResultPair written;
            // This goes the way of a change made while the server runs, not directly to the
            // storage as the write above does. The end of the block then stops the host and
            // releases the storage before the second host opens the same directory.
            host.config_access().set_server_config_value(written, "PROJECTNAME", Value("Line 4"));
            ASSERT_EQ(written, ErrorValue::SUCCESS) << storage << ": " << written.text();
        }
        {
            // This host is not seeded with any configuration, so what it reads has to come from
            // the plug-in's files.
            ExtHost host(&no_signing_key);
            StoppedAtEnd const stop(host);
            ASSERT_EQ(host.lifecycle().initialize_host(), ErrorValue::SUCCESS);
            ChangeSet stored;
            host.lifecycle().load_storage(stored, storage, directory, "S", false);
            ASSERT_NE(host.storage(), nullptr);
            Value read;
            // As the server domain's initialisation reads it, with the version it stored it under.
            ResultPair const loaded = host.storage()->load_domain(Context(kServerDomain), "", "default", &read,
                                                                  host.config_version().c_str(), kStorageLoadDefault);
            EXPECT_EQ(loaded, ErrorValue::SUCCESS) << storage << ": " << loaded.text();
            // The comparison is made on JSON text, so the expected string includes its quotation
            // marks.
            EXPECT_EQ(Testing::json_text(ConstValueRef(read)["PROJECTNAME"]), R"("Line 4")") << storage;
        }
    }
}

}  // namespace
}  // namespace OrvixSrv
