// The stop of a real host: stop and shutdown run once whoever asks, the cancellables are cancelled when the
// shutdown begins (at once after it began), the shutdown listeners are called in their two groups with the
// time limit, the last ordinary one that hangs is written to the shutdown log and reported to the default
// event extension, and the last step releases what the host held.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/extension_process.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "json_values.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using File::testing::file_text;
using Testing::kOpenSchema;
// The shutdown log is written below the working directory.
using File::testing::ScratchWorkingDirectory;
using Testing::eventually;
using Testing::no_signing_key;

class CountingCancellable final : public ICancellable {
public:
    void cancel() override { ++cancels; }
    std::atomic<int> cancels{0};
};

// Records the order in which shutdown listeners ran; one may hang until it is let go. A hung listener's
// thread is left behind by the shutdown and wakes only after the test has released it, so the journal is
// shared with the listeners and outlives the test's frame as long as that thread needs it.
struct ShutdownJournal {
    std::mutex mutex;
    std::condition_variable released_condition;
    bool released = false;
    std::vector<std::string> calls;

    void add(std::string const& name) {
        std::lock_guard const lock(mutex);
        calls.push_back(name);
    }
    void hang() {
        std::unique_lock lock(mutex);
        released_condition.wait(lock, [this] { return released; });
    }
    void release() {
        {
            std::lock_guard const lock(mutex);
            released = true;
        }
        released_condition.notify_all();
    }
    std::vector<std::string> copy() {
        std::lock_guard const lock(mutex);
        return calls;
    }
};

class JournalShutdownListener final : public IOrvixSrvShutdownListener {
public:
    JournalShutdownListener(std::shared_ptr<ShutdownJournal> journal, std::string name, bool hangs)
        : journal_(std::move(journal)), name_(std::move(name)), hangs_(hangs) {}
    // Everything of the listener is read before the call is recorded: once the test has seen the call, it
    // may end and destroy the listener while a hung call still waits.
    ErrorValue on_shutdown(Context const&) override {
        std::shared_ptr<ShutdownJournal> const journal = journal_;
        bool const hangs = hangs_;
        journal->add(name_);
        if (hangs) journal->hang();
        return ErrorValue::SUCCESS;
    }

private:
    std::shared_ptr<ShutdownJournal> const journal_;
    std::string name_;
    bool hangs_;
};

class RecordingEventListener final : public IOrvixSrvEventListener {
public:
    ErrorValue on_change(Context const&, Event event, String) override {
        std::lock_guard const lock(mutex);
        events.push_back(Testing::json_text(ConstEventView(event).payload()));
        return ErrorValue::SUCCESS;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                     kOpenSchema, R"({"DEFAULTEVENTEXTENSION": "Events"})"));
        // The timeouts change as a running server's do: by a commit that the configuration manager applies.
        host_.config_handler().set_auth_not_required();
        ASSERT_EQ(Testing::register_config_handler(host_), ErrorValue::SUCCESS);
    }
    void TearDown() override { host_.threading().stop(5000, false); }

    // Committed before it returns.
    void set_timeout(char const* key, std::chrono::milliseconds limit) {
        ConfigWriteOptions synchronous;
        synchronous.commit_synchronously = true;
        Value const value(Timespan(std::chrono::nanoseconds(limit).count()));
        ASSERT_EQ(host_.config_handler().write_value(host_.server_context(), key, value, synchronous).result(),
                  ErrorValue::SUCCESS)
            << key;
    }
    void set_shutdown_timeout(std::chrono::milliseconds limit) { set_timeout("SHUTDOWNTIMEOUT", limit); }

    // An initialised domain, online in the registry, so that listeners may be registered under its name.
    void add_domain(std::string const& name) { Testing::add_online_domain(host_, name); }

    void listen(std::string const& name, IOrvixSrvListener& listener) {
        ASSERT_EQ(host_.register_listener(Context(name.c_str()), &listener, nullptr, nullptr), ErrorValue::SUCCESS)
            << name;
    }

    ExtHost host_{&no_signing_key};
};

TEST_F(Shutdown, stop_runs_the_shutdown_once_and_records_the_last_status) {
    auto const journal = std::make_shared<ShutdownJournal>();
    add_domain("Line");
    JournalShutdownListener listener(journal, "Line", false);
    listen("Line", listener);
    host_.exchange_state(HostState::Running);

    EXPECT_TRUE(host_.lifecycle().stop(7));
    ASSERT_TRUE(eventually([&] { return host_.host_state() == HostState::Stopped; }));
    EXPECT_TRUE(host_.threading().is_stopped());
    EXPECT_EQ(host_.lifecycle().exit_code(), 7);
    // Asked again once stopped: true, the new status kept, no second shutdown.
    EXPECT_TRUE(host_.lifecycle().stop(4));
    EXPECT_EQ(host_.lifecycle().exit_code(), 4);
    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    EXPECT_EQ(journal->copy(), std::vector<std::string>{"Line"});
    // The registry was emptied by the shutdown.
    EXPECT_TRUE(host_.get_listeners(ListenerType::Shutdown, nullptr).empty());
}

TEST_F(Shutdown, stop_during_the_start_waits_for_it_to_finish) {
    // Starting before the stop is asked for; a stop that comes late on a loaded machine meets a running host,
    // which proves less but never fails.
    host_.exchange_state(HostState::Starting);
    std::thread start([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        host_.exchange_state(HostState::Running);
    });
    EXPECT_TRUE(host_.lifecycle().stop(0));
    start.join();
    EXPECT_TRUE(eventually([&] { return host_.host_state() == HostState::Stopped; }));
}

TEST_F(Shutdown, stop_of_a_host_whose_start_failed_starts_nothing) {
    host_.exchange_state(HostState::Failed);
    EXPECT_FALSE(host_.lifecycle().stop(296));
    EXPECT_EQ(host_.lifecycle().exit_code(), 296);
    EXPECT_EQ(host_.host_state(), HostState::Failed);
    EXPECT_FALSE(host_.threading().is_stopped());
}

TEST_F(Shutdown, a_one_shot_shutdown_on_the_calling_thread_runs_once) {
    host_.exchange_state(HostState::Starting);
    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.host_state(), HostState::Stopped);
    EXPECT_TRUE(host_.is_stopping());
    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.host_state(), HostState::Stopped);
    host_.lifecycle().finish_stop();
    EXPECT_EQ(host_.storage(), nullptr);
    EXPECT_TRUE(host_.list_domain_names().empty());
}

// A client that stopped guessing just before the stop: the count of its failed logins, held for a log
// interval that has not ended, reaches the event listeners before the stop shuts them off.
TEST_F(Shutdown, failed_logins_counted_but_not_yet_logged_are_logged_when_the_shutdown_begins) {
    add_domain("Events");
    RecordingEventListener event_log;
    listen("Events", event_log);
    host_.connected_sessions().set_flood_protection_log_interval(3'600'000);
    ASSERT_TRUE(host_.connected_sessions().note_failed_login("192.0.2.9", ErrorValue::AUTH_FAILED, "D::anna", true));
    for (char const* name : {"D::anna", "D::bob"}) {
        ASSERT_FALSE(host_.connected_sessions().note_failed_login("192.0.2.9", ErrorValue::AUTH_FAILED, name, true));
    }
    ASSERT_FALSE(host_.connected_sessions().note_failed_login("192.0.2.9", ErrorValue::AUTH_WAIT, "D::bob", false));
    host_.exchange_state(HostState::Running);

    // The list's entries go out through the host the process serves.
    initialize_api(&host_);
    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    initialize_api(&Testing::resting_host());
    std::lock_guard const lock(event_log.mutex);
    std::vector<std::string> summaries;
    for (std::string const& event : event_log.events) {
        if (event.find(ConnectedSessionList::kFailedLoginsSummary) != std::string::npos) summaries.push_back(event);
    }
    EXPECT_EQ(summaries.size(), 2u) << ::testing::PrintToString(event_log.events);
    // The blocked attempt is counted on its own, never logged as one.
    for (auto const& [code, count, names] :
         {std::tuple{R"("code":2057)", R"("count":1)", R"("userNames":"D::bob")"},
          std::tuple{R"("code":4099)", R"("count":2)", R"("userNames":"D::anna, D::bob")"}}) {
        auto const found = std::find_if(summaries.begin(), summaries.end(), [&](std::string const& summary) {
            return summary.find(code) != std::string::npos;
        });
        ASSERT_NE(found, summaries.end()) << code;
        EXPECT_NE(found->find(count), std::string::npos) << *found;
        EXPECT_NE(found->find(names), std::string::npos) << *found;
    }
}

TEST_F(Shutdown, cancellables_are_cancelled_when_the_shutdown_begins_and_at_once_after) {
    auto const early = std::make_shared<CountingCancellable>();
    host_.lifecycle().register_cancellable(early);
    EXPECT_EQ(early->cancels.load(), 0);
    host_.exchange_state(HostState::Running);
    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    EXPECT_EQ(early->cancels.load(), 1);

    auto const late = std::make_shared<CountingCancellable>();
    host_.lifecycle().register_cancellable(late);
    EXPECT_EQ(late->cancels.load(), 1);
    EXPECT_EQ(early->cancels.load(), 1);
}

TEST_F(Shutdown, only_the_last_hanging_ordinary_listener_is_logged_and_the_late_group_runs_after_the_others) {
    ScratchWorkingDirectory scratch;
    // Long enough that the listeners that return are never taken for hanging ones on a loaded machine.
    set_shutdown_timeout(std::chrono::milliseconds(1000));
    auto const journal = std::make_shared<ShutdownJournal>();
    for (char const* name : {"Events", "Drill", "Press", "Saw", "OrvixSqliteStorage"}) add_domain(name);
    JournalShutdownListener events(journal, "Events", false);
    JournalShutdownListener drill(journal, "Drill", true);
    JournalShutdownListener press(journal, "Press", true);
    JournalShutdownListener saw(journal, "Saw", false);
    JournalShutdownListener storage(journal, "OrvixSqliteStorage", false);
    // The late ones registered first: the groups, not the registry order, decide.
    listen("OrvixSqliteStorage", storage);
    listen("Events", events);
    listen("Drill", drill);
    listen("Press", press);
    listen("Saw", saw);
    RecordingEventListener event_log;
    listen("Events", event_log);
    host_.exchange_state(HostState::Running);

    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    std::vector<std::string> const calls = journal->copy();
    journal->release();
    ASSERT_EQ(calls.size(), 5u);
    std::vector<std::string> const early(calls.begin(), calls.begin() + 3);
    EXPECT_EQ(std::set<std::string>(early.begin(), early.end()), (std::set<std::string>{"Drill", "Press", "Saw"}));
    EXPECT_EQ(std::set<std::string>(calls.begin() + 3, calls.end()),
              (std::set<std::string>{"Events", "OrvixSqliteStorage"}));

    std::string const log = file_text(scratch / "logs/OrvixSrv.Shutdown.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    std::string const suffix = "Z] Timeout while shutting down extension Press\n";
    ASSERT_GE(log.size(), suffix.size()) << log;
    EXPECT_EQ(log.substr(log.size() - suffix.size()), suffix);
    // The time stands first, without an opening bracket.
    EXPECT_TRUE(log.size() > 4 && std::isdigit(static_cast<unsigned char>(log[0]))) << log;

    std::lock_guard const lock(event_log.mutex);
    ASSERT_EQ(event_log.events.size(), 1u);
    EXPECT_NE(event_log.events[0].find("EXTENSION_SHUTDOWN_FAIL"), std::string::npos) << event_log.events[0];
    EXPECT_NE(event_log.events[0].find(R"({"0":"Press"})"), std::string::npos) << event_log.events[0];
}

// The process side of an extension-process domain, writing what it is asked into the journal.
class JournalProcess final : public IExtensionProcess {
public:
    explicit JournalProcess(std::shared_ptr<ShutdownJournal> journal) : journal_(std::move(journal)) {}
    ResultPair status() const override { return {}; }
    ExtensionConfig* domain() override { return nullptr; }
    ErrorValue shutdown(Context const& context) override {
        journal_->add(std::string("process shutdown ") + context.domain());
        return ErrorValue::SUCCESS;
    }
    bool debugger_attached() const override { return false; }
    void release_debugger_wait() override { journal_->add("release debugger wait"); }
    void reset_retry() override {}

private:
    std::shared_ptr<ShutdownJournal> journal_;
};

TEST_F(Shutdown, extension_processes_shut_down_first_and_free_their_debugger_waits_before_the_listeners) {
    ScratchWorkingDirectory scratch;
    set_shutdown_timeout(std::chrono::milliseconds(1000));
    auto const journal = std::make_shared<ShutdownJournal>();
    JournalProcess process(journal);
    Testing::add_online_domain(host_, "Py",
                               std::make_shared<Testing::IdleExtension>(GuardedDomainData("Py", Value()), &process));
    JournalShutdownListener listener(journal, "Py listener", false);
    listen("Py", listener);
    host_.exchange_state(HostState::Running);

    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    EXPECT_EQ(journal->copy(),
              (std::vector<std::string>{"process shutdown Py", "release debugger wait", "Py listener"}));
    // The domains are released before the process part of this test goes.
    host_.lifecycle().finish_stop();
}

TEST_F(Shutdown, without_the_default_event_extension_a_hang_is_only_logged) {
    ScratchWorkingDirectory scratch;
    set_shutdown_timeout(std::chrono::milliseconds(50));
    auto const journal = std::make_shared<ShutdownJournal>();
    add_domain("Drill");
    add_domain("Other");
    JournalShutdownListener drill(journal, "Drill", true);
    listen("Drill", drill);
    // An event listener of another extension hears nothing of it.
    RecordingEventListener event_log;
    listen("Other", event_log);
    host_.exchange_state(HostState::Running);

    EXPECT_EQ(host_.lifecycle().shutdown(), ErrorValue::SUCCESS);
    journal->release();
    EXPECT_NE(file_text(scratch / "logs/OrvixSrv.Shutdown.log").find("] Timeout while shutting down extension Drill\n"),
              std::string::npos);
    std::lock_guard const lock(event_log.mutex);
    EXPECT_TRUE(event_log.events.empty());
}

TEST_F(Shutdown, the_timeouts_read_the_server_configuration_while_the_host_is_active) {
    EXPECT_EQ(host_.shutdown_timeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(host_.init_timeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(host_.shutdown_timeout_ms(), 0);
    set_shutdown_timeout(std::chrono::milliseconds(2500));
    EXPECT_EQ(host_.shutdown_timeout(), std::chrono::milliseconds(2500));
    EXPECT_EQ(host_.shutdown_timeout_ms(), 2500);
    EXPECT_EQ(host_.init_timeout(), std::chrono::milliseconds(10000));
    set_timeout("INITTIMEOUT", std::chrono::seconds(90));
    EXPECT_EQ(host_.init_timeout(), std::chrono::seconds(90));
    // A later commit replaces the value; 0 stands for the default again.
    set_shutdown_timeout(std::chrono::milliseconds(700));
    EXPECT_EQ(host_.shutdown_timeout(), std::chrono::milliseconds(700));
    set_shutdown_timeout(std::chrono::milliseconds::zero());
    EXPECT_EQ(host_.shutdown_timeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(host_.shutdown_timeout_ms(), 0);
    // Whatever is set, a host that has stopped answers the defaults.
    set_shutdown_timeout(std::chrono::milliseconds(2500));
    host_.exchange_state(HostState::Stopped);
    EXPECT_EQ(host_.shutdown_timeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(host_.init_timeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(host_.shutdown_timeout_ms(), 0);
}

}  // namespace
}  // namespace OrvixSrv
