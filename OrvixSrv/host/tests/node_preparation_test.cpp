// What a script extension container does around its child, with a real host: the retries of a start that
// keeps failing, the watching of the extension's files, the shutdown, and the Node.js container's preparation
// of the extension directory with Debian's npm, offline (the cases' packages are local, their lock files
// dependency-free).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Helper/environment.h"
#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/ssl/digests.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "log_recorder.h"
#include "null_host.h"
#include "objects/filter.h"
#include "objects/subscription_information.h"
#include "process/process_launcher.h"
#include "requests/request_data.h"
#include "scratch_directory.h"
#include "scriptext/extension_container_node.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using File::testing::ScratchWorkingDirectory;
using Testing::eventually;
using Testing::json_value;
using Testing::kOpenSchema;

// Runs extension containers against a real ExtHost in a scratch directory and checks the retries,
// the file watching, the shutdown and the npm preparation. ContainerAround seeds the
// configuration, then start() registers, loads and initialises a container and keeps it for
// TearDown. FailingContainer never gets a child, so what is left to observe is how its base
// behaves around the failing start. PreparingNode refuses to launch, and NodePreparation calls its
// setup_environment directly and turns the outcome into one string. The log recorder is shared by
// the cases and cleared in SetUp; the configuration must be seeded before a container starts.
constexpr char kPreparedDomain[] = "NodePrep";
constexpr char kPreparedSdk[] = ORVIX_NODE_SDK_DIR;

using PreparationLogs = Testing::LogRecorder;
PreparationLogs& preparation_logs() { return Testing::log_recorder(); }

// A container whose start always fails, with what it logs through its own operations.
class FailingContainer final : public ExtensionContainerBase {
public:
    // The failure is fixed for the object's life, so each launch reports the same result and the
    // cases can count identical lines.
    FailingContainer(GuardedDomainData const& data, IOrvixSrvExtHost* host, ResultPair failure)
        : ExtensionContainerBase(data, host, ContainerNames{"node", "TEST_OUTPUT", "TEST_LOAD_ERROR"}),
          failure_(std::move(failure)) {}
    // The shutdown has to happen here and not in the base's destructor: by then the overrides, the
    // mutex and the lines of this class are gone, and a late retry would still want them.
    ~FailingContainer() override { shutdown_container(); }

    // Counts before it answers, so a test that sees the failure logged also sees the attempt
    // counted.
    ResultPair launch() override {
        ++launches;
        return failure_;
    }
    std::string setup_environment(std::string const&, std::string const&, std::string const&) override { return {}; }
    void start_process(std::string const&, Context const&, std::string const&, std::string const&) override {}
    // One plain name and one wildcard, so the watching case can try both kinds: ignored/cache.bin
    // falls under the first, run.log under the second.
    std::vector<std::string> ignore_patterns() const override { return {"ignored", "*.log"}; }
    // Output and errors share one list to keep their order; the prefix tells them apart, as in
    // "error Too many retries".
    void log_output(std::string const&, std::string const& text) override { add("output " + text); }
    void log_error(std::string const&, std::string const& text) override { add("error " + text); }
    // False for every file, and still the watching case expects a changed main.ts to raise the
    // reload.
    bool requires_restart(std::string const&) const override { return false; }

    // Hands out a copy made under the lock, since the container may add lines from another thread
    // while the test reads.
    std::vector<std::string> lines() const {
        std::lock_guard const lock(mutex_);
        return lines_;
    }
    // Atomic because the test thread polls it while launches may happen on another thread.
    std::atomic<int> launches{0};

private:
    void add(std::string line) {
        std::lock_guard const lock(mutex_);
        lines_.push_back(std::move(line));
    }
    ResultPair failure_;
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The Node.js container without its start, for the preparation of its directory alone.
class PreparingNode final : public ExtensionContainerNode {
public:
    using ExtensionContainerNode::ExtensionContainerNode;
    // Fails at once, so no Node.js process is started while prepare() calls setup_environment
    // itself.
    ResultPair launch() override { return ResultPair(ErrorValue::UNEXPECTED, "not started here"); }
};

// The host's own subscriber of the events a container raises.
class RaisedEvents final : public IOrvixEvent {
public:
    // Flattens the event: each command of each domain's group becomes "name payload", for example
    // "RELOAD_DOMAIN NodePrep". The lock is held per entry, because names() may be polled from the
    // test thread meanwhile.
    void on_event(std::shared_ptr<RequestData> const& event) override {
        for (auto const& [domain, group] : event->command_groups) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                ConstValueRef const read = group[i]->read_value();
                std::lock_guard const lock(mutex_);
                names_.push_back(std::string(read["name"].get_string()) + " " + read["payload"].get_string());
            }
        }
    }
    std::string locale() const override { return "en"; }
    Session session() const override { return {}; }
    std::vector<std::string> names() const {
        std::lock_guard const lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// Timespan is built from a count of nanoseconds, so 10ms becomes 10000000.
Value timespan_of(std::chrono::milliseconds span) {
    return Value(Timespan(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()));
}

// A missing file yields an empty string and no error, so comparisons with an expected text fail
// plainly instead of throwing.
std::string text_of(std::string const& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ContainerAround : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work_.valid());
        initialize_api(&preparation_logs());
        // The recorder outlives the single test; without clearing it, has() could be satisfied by
        // a line of an earlier case.
        preparation_logs().clear();
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                     kOpenSchema, R"({"MAXHTTPHEADERSIZE": 16384})"));
        std::filesystem::create_directories(directory());
    }
    // Containers hold a pointer to host_, so they are shut down and released before its threads
    // are stopped. This also covers a case that left early on a failed assertion.
    void TearDown() override {
        for (auto const& container : containers_) container->shutdown(Context(kPreparedDomain));
        containers_.clear();
        host_.threading().stop(5000, false);
    }

    // A fatal failure in here only leaves this function, which is why the cases wrap the call in
    // ASSERT_NO_FATAL_FAILURE. A key given twice ends with its later value, and prepare() relies
    // on that to let a case override its defaults.
    void configure(std::vector<std::pair<char const*, Value>> const& members) {
        Value config;
        ObjectView const object = config.set_type(ValueType::Map).get_object();
        for (auto const& [key, value] : members) object.insert_or_update(key, value);
        ASSERT_NO_FATAL_FAILURE(
            Testing::seed_domain(host_, kPreparedDomain, server_schema_key("orvix:nodeprep"), kOpenSchema, config));
    }
    std::string directory() const { return work_ / "extension"; }
    std::string path(std::string const& name) const { return directory() + "/" + name; }
    // PATH is added in code because the scratch directory is known only at run time.
    GuardedDomainData domain_data() const {
        Value entry = json_value(R"({"NAME": "NodePrep", "ENABLED": true})");
        entry.get_object().insert("PATH", Value(directory()));
        return GuardedDomainData(kPreparedDomain, entry);
    }

    // Loaded and initialised as the host does it.
    template <class Container, class... Arguments>
    std::shared_ptr<Container> start(Arguments&&... arguments) {
        // The order matters: the domain is made known to the host with its container first, then
        // loaded, then initialised, and init sets the start going. Callers must have called
        // configure() before.
        auto container = std::make_shared<Container>(domain_data(), &host_, std::forward<Arguments>(arguments)...);
        Testing::add_online_domain(host_, kPreparedDomain, container);
        // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal
        // macros.
        EXPECT_EQ(container->load(&host_, directory()).result(), ErrorValue::SUCCESS);
        EXPECT_EQ(container->init(Context(kPreparedDomain), Value()).result(), ErrorValue::SUCCESS);
        containers_.push_back(container);
        return container;
    }

    // Members are destroyed from the last to the first: the containers go before the host they
    // point to, and the directory goes last.
    ScratchWorkingDirectory work_;
    ExtHost host_{&Testing::no_signing_key};
    std::vector<std::shared_ptr<ExtensionContainerBase>> containers_;
};

// With extensionHostMaxReloads at 0 the container launches eleven times, the first start and ten
// more, and then goes to NotRunning. The interval of 10ms keeps all these attempts short.
TEST_F(ContainerAround, a_start_that_keeps_failing_is_tried_eleven_times_then_given_up) {
    struct Case {
        char const* label;
        ResultPair failure;
        char const* logged;
    };
    Case const cases[] = {
        {"with its text", ResultPair(ErrorValue::UNEXPECTED, "no child"), "error Failed to start extension: no child"},
        {"without a text: its code's message", ResultPair(ErrorValue::FILE_NOT_FOUND),
         "error Failed to start extension: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(
            configure({{"extensionHostMaxReloads", Value(0)}, {"extensionHostReloadInterval", timespan_of(10ms)}}));
        auto const container = start<FailingContainer>(c.failure);
        // The attempts run after start() has returned, so the counters and lines are read only
        // once the container has given up.
        ASSERT_TRUE(eventually([&] { return container->state() == DomainState::NotRunning; }));
        EXPECT_EQ(container->launches.load(), 11);
        std::vector<std::string> const lines = container->lines();
        std::string logged = c.logged;
        // A result without a text is logged with the message of its error code, so the expected
        // line is completed from error_value_message here.
        if (c.failure.text() == nullptr || *c.failure.text() == '\0') {
            logged += error_value_message(c.failure.result(), false);
        }
        // Whole lines are compared, so this proves one error line per launch, each with the full
        // text.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), logged), 11);
        // Guards the next line: back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "error Too many retries");
        // The next pass starts another container under the same domain name, so this one is
        // stopped first.
        container->shutdown(Context(kPreparedDomain));
    }
}

// Three phases on one container: a baseline scan, writes that match the ignore patterns, and a
// write that does not. The retry interval of a minute keeps the failing start from being repeated
// in between.
TEST_F(ContainerAround, a_changed_file_raises_one_reload_and_an_ignored_one_none) {
    RaisedEvents raised;
    SubscriptionInformation info;
    info.no_localization = true;
    // Only RELOAD_DOMAIN events reach the subscriber, so other events of the container cannot
    // disturb the comparison of names().
    info.set_parsed_filter(Filter::parse_text(R"(name == "RELOAD_DOMAIN")"));
    ASSERT_EQ(host_.subscribe_events(&raised, info), ErrorValue::SUCCESS);
    ASSERT_NO_FATAL_FAILURE(configure({{"extensionHostMaxReloads", Value(1)},
                                       {"extensionHostReloadInterval", timespan_of(60000ms)},
                                       {"extensionHostFileSystemWatcherInterval", timespan_of(20ms)}}));
    std::filesystem::create_directories(path("ignored"));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // container starts.
    std::ofstream(path("main.ts")) << "1";
    auto const container = start<FailingContainer>(ResultPair(ErrorValue::UNEXPECTED, "not here"));
    // Nothing is watched until the interval has been reported.
    EXPECT_EQ(container->watch_scans(), 0u);
    // Reports the setting by hand, which is what sets the watching going; the value itself was
    // seeded by configure().
    container->on_change(Context(kPreparedDomain), "extensionHostFileSystemWatcherInterval", "");
    uint64_t const started = container->watch_scans();
    // Two more scans and not one: the next count may belong to a scan already under way. With 3 at
    // the start the wait is for 5, so one whole scan has seen main.ts in its first state.
    ASSERT_TRUE(eventually([&] { return container->watch_scans() >= started + 2; }));

    std::ofstream(path("ignored/cache.bin")) << "x";
    std::ofstream(path("run.log")) << "x";
    // Read after both writes, so the two scans waited for include one that began with the ignored
    // files in place.
    uint64_t const after_ignored = container->watch_scans();
    ASSERT_TRUE(eventually([&] { return container->watch_scans() >= after_ignored + 2; }));
    EXPECT_TRUE(raised.names().empty());

    // The new text is as long as the old one, so the change has to be noticed by something other
    // than the file's size.
    std::ofstream(path("main.ts")) << "2";
    ASSERT_TRUE(eventually([&] { return !raised.names().empty(); }));
    std::vector<std::string> const expected = {"RELOAD_DOMAIN NodePrep"};
    EXPECT_EQ(raised.names(), expected);
    // The watching has stopped: the domain is to be loaded anew.
    uint64_t const stopped = container->watch_scans();
    // Ten times the scan interval of 20ms; a watcher still running would have raised the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(container->watch_scans(), stopped);
    // The subscriber is a local of this test, so its subscription ends before it goes out of
    // scope.
    host_.unsubscribe_events(ExtensionContainerBase::kContainerSubscriptionSocket, 0);
    container->shutdown(Context(kPreparedDomain));
}

// With a retry interval of a minute exactly one launch happens, so any further one must come from
// schedule_start after the shutdown.
TEST_F(ContainerAround, a_shutdown_stops_once_and_leaves_the_domain_not_running) {
    ASSERT_NO_FATAL_FAILURE(
        configure({{"extensionHostMaxReloads", Value(1)}, {"extensionHostReloadInterval", timespan_of(60000ms)}}));
    auto const container = start<FailingContainer>(ResultPair(ErrorValue::UNEXPECTED, "not here"));
    ASSERT_TRUE(eventually([&] { return container->launches.load() == 1; }));
    EXPECT_EQ(container->shutdown(Context(kPreparedDomain)), ErrorValue::SUCCESS);
    EXPECT_EQ(container->state(), DomainState::NotRunning);
    EXPECT_EQ(container->registration_flags(), 0);
    // The state is changed by hand to make the second shutdown visible: if it did its work again,
    // the state would return to NotRunning.
    container->set_state(DomainState::Loaded);
    EXPECT_EQ(container->shutdown(Context(kPreparedDomain)), ErrorValue::SUCCESS);
    EXPECT_EQ(container->state(), DomainState::Loaded);
    // Nothing starts any more.
    container->schedule_start(1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(container->launches.load(), 1);
}

// ---- The preparation with npm

class NodePreparation : public ContainerAround {
protected:
    // npm reads npm_config_ variables as its settings, so every npm run started here works
    // offline, without audit, update notice or funding text. The environment belongs to the whole
    // process, hence one lock around all the changes.
    void SetUp() override {
        ContainerAround::SetUp();
        {
            std::lock_guard const lock(Environment::mutex());
            for (char const* name :
                 {"npm_config_offline", "npm_config_audit", "npm_config_update_notifier", "npm_config_fund"}) {
                Environment::set_unlocked(name, std::string_view(name) == "npm_config_offline" ? "true" : "false",
                                          true);
            }
            Environment::set_unlocked("ORVIX_NODE_PACKAGES", packages(), true);
        }
        std::filesystem::create_directories(packages());
    }
    // The variable would otherwise go on naming this case's scratch directory. The inner block
    // gives the lock back before the base fixture stops containers and threads.
    void TearDown() override {
        {
            std::lock_guard const lock(Environment::mutex());
            Environment::set_unlocked("ORVIX_NODE_PACKAGES", "", true);
        }
        ContainerAround::TearDown();
    }

    std::string packages() const { return work_ / "packages"; }
    // Creates the parent directories too, so "node_modules/marker" can be written before any
    // install; an existing file is replaced.
    void write(std::string const& name, std::string const& text) {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::trunc) << text;
    }
    // A manifest without dependencies and the lock file npm would write for it.
    void package(std::string const& members = "") {
        // The members are pasted in before the closing brace, so a non-empty text must begin with
        // a comma. The lock file stays the same whatever is passed, and so does its MD5.
        write("package.json", R"({"name": "node-prep", "version": "1.0.0", "private": true)" + members + "}");
        write("package-lock.json",
              R"({"name": "node-prep", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": )"
              R"({"": {"name": "node-prep", "version": "1.0.0"}}})");
    }
    // Without a lock file the result is an empty string.
    std::string lock_md5() const { return SSL::file_md5_hex(path("package-lock.json")).value_or(""); }

    // The preparation's result: its path, or the text it failed with.
    std::string prepare(std::vector<std::pair<char const*, Value>> const& config = {}) {
        // The case's settings follow the defaults, so configure() lets them win for the same key.
        std::vector<std::pair<char const*, Value>> members = {{"extensionHostMaxReloads", Value(1)},
                                                              {"extensionHostReloadInterval", timespan_of(60000ms)}};
        members.insert(members.end(), config.begin(), config.end());
        configure(members);
        // The container is made on the first call and reused; later calls change only the
        // configuration, which the preparation must therefore read each time.
        if (!node_) node_ = start<PreparingNode>();
        try {
            // The preparation reports failure by throwing; the text becomes "failed: ..." so that
            // one comparison covers both outcomes.
            return node_->setup_environment(kPreparedDomain, directory(), "");
        } catch (std::runtime_error const& failure) {
            return std::string("failed: ") + failure.what();
        }
    }

    // Destroyed with this fixture's own members, before the base fixture's host_.
    std::shared_ptr<PreparingNode> node_;
};

TEST_F(NodePreparation, the_tree_is_kept_while_the_lock_files_md5_is_stored) {
    package();
    write("node_modules/marker", "kept");
    struct Case {
        char const* label;
        std::string stored;
        bool kept;
    };
    // Each case stores its text first; a reinstall writes the lock file's MD5 again.
    Case const cases[] = {
        {"the stored MD5 with a line end", lock_md5() + "\r\n", true},
        {"another MD5", std::string(32, '0'), false},
        {"no stored MD5", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Restored for each case, because a reinstall replaces the tree and the marker with it;
        // its survival is the proof that nothing was reinstalled.
        write("node_modules/marker", "kept");
        if (c.stored.empty()) {
            std::filesystem::remove(path("package-lock.md5"));
        } else {
            write("package-lock.md5", c.stored);
        }
        EXPECT_EQ(prepare({{"extensionHostNpmAudit", Value(false)}}), path("node_modules"));
        EXPECT_EQ(std::filesystem::exists(path("node_modules/marker")), c.kept);
        EXPECT_TRUE(std::filesystem::is_directory(path("node_modules")));
        if (!c.kept) {
            EXPECT_EQ(text_of(path("package-lock.md5")), lock_md5());
        }
    }
    EXPECT_TRUE(preparation_logs().has("NODE_EXTENSION_OUTPUT|Install extension dependencies| completed successfully"));
}

TEST_F(NodePreparation, an_audit_that_cannot_run_stops_the_start_with_a_text_of_its_own) {
    // No lock file: npm cannot audit, which is no finding of vulnerabilities.
    write("package.json", R"({"name": "node-prep", "version": "1.0.0", "private": true})");
    // Only the Bool false skips the audit. With it skipped, the missing lock file makes the
    // install fail instead, with a different text.
    struct Case {
        char const* label;
        Value audit;
        char const* result;
    };
    Case const cases[] = {
        {"asked for", Value(true), "failed: npm audit could not run (exit code 1)"},
        {"a text is no Bool false", Value("false"), "failed: npm audit could not run (exit code 1)"},
        {"switched off", Value(false), "failed: Unable to install Node.js packages"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(prepare({{"extensionHostNpmAudit", c.audit}}), c.result);
        EXPECT_FALSE(std::filesystem::exists(path("node_modules")));
    }
    EXPECT_TRUE(preparation_logs().has("NODE_EXTENSION_LOAD_ERROR|npm audit failed for extension '|NodePrep|': |"
                                       "npm audit could not run (exit code 1)"));
}

TEST_F(NodePreparation, the_referenced_local_packages_are_installed_with_one_command) {
    // The extension side, packed as the maker ships it, and two archives the extension does not name.
    Process pack("npm", "pack --pack-destination " + packages(), kPreparedSdk, "");
    ASSERT_EQ(pack.run(ProcessFlags::Capture, 120000).result(), ErrorValue::SUCCESS) << pack.output();
    // npm forms the name from the scoped package: "@orvix/extension" at 1.0.0 gives
    // orvix-extension-1.0.0.tgz.
    std::string const archive = packages() + "/orvix-extension-1.0.0.tgz";
    ASSERT_TRUE(std::filesystem::exists(archive));
    // Both copies hold the same package as the archive, so only their file names can tell them
    // apart.
    std::filesystem::copy_file(archive, packages() + "/unreferenced-1.0.0.tgz");
    std::filesystem::copy_file(archive, packages() + "/shouting-1.0.0.TGZ");
    package(R"(, "peerDependencies": {"@orvix/extension": "^1.0.0"},)"
            R"( "peerDependenciesMeta": {"@orvix/extension": {"optional": true}})");
    EXPECT_EQ(prepare({{"extensionHostNpmAudit", Value(false)}}), path("node_modules"));
    // The lock file does not list the package, so it can only have come from the local archive.
    EXPECT_TRUE(std::filesystem::exists(path("node_modules/@orvix/extension/index.js")));
    PreparationLogs const& logs = preparation_logs();
    EXPECT_TRUE(logs.has("NODE_EXTENSION_OUTPUT|Found local Node package: |" + archive));
    EXPECT_TRUE(logs.has("NODE_EXTENSION_OUTPUT|Skipping local Node package not referenced by extension: |" +
                         packages() + "/unreferenced-1.0.0.tgz"));
    // One skipped line for two unnamed archives: the one ending in .TGZ is not considered at all.
    EXPECT_EQ(logs.count_starting("NODE_EXTENSION_OUTPUT|Skipping local Node package"), 1u);
    EXPECT_EQ(logs.count_starting("NODE_EXTENSION_OUTPUT|Running |Install local API packages|: |"), 1u);
    // The lock file is the extension's own still: nothing was saved into it.
    EXPECT_EQ(text_of(path("package-lock.md5")), lock_md5());
    EXPECT_EQ(text_of(path("package.json")).find("orvix-extension-1.0.0.tgz"), std::string::npos);
}

TEST_F(NodePreparation, a_build_script_runs_on_both_paths_and_its_failure_or_timeout_fails_the_start) {
    package(R"(, "scripts": {"build": "node -e \"require('fs').writeFileSync('built.txt', 'yes')\""})");
    // The script writes to a relative path, so finding built.txt in the extension directory also
    // shows where the build runs.
    EXPECT_EQ(prepare({{"extensionHostNpmAudit", Value(false)}}), path("node_modules"));
    EXPECT_EQ(text_of(path("built.txt")), "yes");
    // Removed so that the second run has to create it again.
    std::filesystem::remove(path("built.txt"));
    // Kept tree, build again.
    EXPECT_EQ(prepare({{"extensionHostNpmAudit", Value(false)}}), path("node_modules"));
    EXPECT_EQ(text_of(path("built.txt")), "yes");

    // The failing build runs after a reinstall, the slow one on the kept tree, so that the short timeout meets
    // the build alone and not the install before it.
    struct Case {
        char const* label;
        char const* script;
        std::chrono::milliseconds timeout;
        bool reinstall;
    };
    Case const cases[] = {
        {"a build that fails after a reinstall", R"(node -e \"process.exit(2)\")", 300000ms, true},
        {"a build on the kept tree that outlasts the timeout", R"(node -e \"setTimeout(() => {}, 60000)\")", 500ms,
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        package(std::string(R"(, "scripts": {"build": ")") + c.script + R"("})");
        // 32 zeros never match the lock file and force a reinstall; the real MD5 keeps the tree,
        // leaving the 500ms to the build, whose script waits 60000ms.
        std::string const md5 = c.reinstall ? std::string(32, '0') : lock_md5();
        write("package-lock.md5", md5);
        EXPECT_EQ(
            prepare({{"extensionHostNpmAudit", Value(false)}, {"extensionHostInitTimeout", timespan_of(c.timeout)}}),
            "failed: Unable to build TypeScript extension");
        // A failed start writes no MD5, so the next start installs again where it had to.
        EXPECT_EQ(text_of(path("package-lock.md5")), md5);
    }
    EXPECT_TRUE(preparation_logs().has("NODE_EXTENSION_LOAD_ERROR|TypeScript build| failed with exit code |2"));
    // Exactly one: the build that exits with 2 is logged by its exit code, and only the timed-out
    // one as a wait error.
    EXPECT_EQ(preparation_logs().count_starting("NODE_EXTENSION_LOAD_ERROR|TypeScript build| wait error: |"), 1u);
}

}  // namespace
}  // namespace OrvixSrv
