// The domain of a .NET extension against the stand-in container beside the test program: the retries of a
// container that never starts, the phases in their order when init and commit come before the start has
// succeeded, a commit that fails, and a container destroyed while a retry waits.

#include "dotnet/extension_container_dotnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_committer.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/pe_image.h"
#include "dotnet_test_support.h"

namespace OrvixSrv {
namespace {

using DotnetTesting::LoggedEntry;
using DotnetTesting::RecordingHost;
using Testing::eventually;
using Testing::json_value;

// Runs whole container lifetimes against a child process whose behaviour is a JSON scenario. Each
// case sets the host's settings and the committer's answer, builds the container with make(), and
// calls load(), which reports success before the start has been decided. From then on the cases
// poll, because the outcome appears later as a domain state, as log entries in the host or as
// change sets in the committer. The settings and the answer have to be in place before load(),
// since the container's work may read them from then on.
constexpr char kBoxDomain[] = "DotnetBox";

// The run's host, with the domain settings a case gives.
class SettingsHost final : public RecordingHost {
public:
    // The one instance is created on the first call and never deleted, so a pointer to it stays
    // valid for the rest of the run. Each call empties the inherited records and the settings, so
    // no case sees those of an earlier one.
    static SettingsHost& fresh() {
        static SettingsHost* const host = new SettingsHost;
        host->reset();
        {
            // The inner scope gives the mutex back before initialize_api() runs, because
            // get_config_value() takes the same mutex and std::mutex cannot be locked twice by one
            // thread.
            std::lock_guard<std::mutex> const lock(host->settings_mutex_);
            host->settings_.clear();
        }
        initialize_api(host);
        return *host;
    }

    void set(std::string const& name, Value value) {
        std::lock_guard<std::mutex> const lock(settings_mutex_);
        settings_[name] = std::move(value);
    }

    // A setting given by set() wins for every domain, since the context is not consulted for it.
    // The lock ends before the fallback to the base class.
    Value get_config_value(Context const& context, char const* name) override {
        {
            std::lock_guard<std::mutex> const lock(settings_mutex_);
            auto const found = settings_.find(name);
            if (found != settings_.end()) return found->second;
        }
        return RecordingHost::get_config_value(context, name);
    }

private:
    std::mutex settings_mutex_;
    std::map<std::string, Value> settings_;
};

// Keeps the commits it is handed and answers them with `answer`.
class RecordingCommitter final : public IConfigCommitter {
public:
    // Both vectors grow under one lock, so domains[i] belongs to committed[i].
    ResultPair commit(Context const& context, ChangeSet const& changes, Value const&, std::string const&,
                      std::optional<double>) override {
        std::lock_guard<std::mutex> const lock(mutex);
        domains.emplace_back(context.domain());
        committed.push_back(changes);
        return answer;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> const lock(mutex);
        return committed.size();
    }

    std::mutex mutex;
    // Left as constructed, it lets the domain reach Initialized; the failing case replaces it
    // before load().
    ResultPair answer;
    std::vector<std::string> domains;
    std::vector<ChangeSet> committed;
};

// The containers are locals of the test bodies and keep pointers to host_ and committer_, so a
// test's own reference ends before the fixture's members do.
class DotnetBox : public ::testing::Test {
protected:
    DotnetBox() : creator_(kBoxDomain, json_value(R"({"NAME": "Sample", "ENABLED": true})")) {
        MutexLock const lock(creator_.mutex);
        creator_.data.manifest =
            json_value(R"({"dotNetTargetFramework": "net8.0", "dotNetTargetFrameworkVersion": "v8.0"})");
    }

    // Both files must be in the directory before load() is given its path. They share the stem
    // "Sample" with the NAME in the settings, and a second call in the same test writes the same
    // two names again.
    std::shared_ptr<ExtensionContainerDotnet> make(std::string const& scenario) {
        directory_.put("Sample.dll", Dotnet::minimal_pe_image(Dotnet::kMachineX64, 0x22));
        directory_.put("Sample.scenario.json", scenario);
        return make_dotnet_container(creator_, &host_, &committer_);
    }

    // Keeps the order of logging, so back() is the latest error.
    std::vector<LoggedEntry> init_errors() {
        std::vector<LoggedEntry> found;
        for (LoggedEntry const& entry : host_.entries()) {
            if (entry.name == "EXTENSION_INIT_ERROR") found.push_back(entry);
        }
        return found;
    }
    std::size_t count_of(std::string const& name) {
        std::size_t count = 0;
        for (LoggedEntry const& entry : host_.entries()) count += entry.name == name ? 1 : 0;
        return count;
    }

    SettingsHost& host_ = SettingsHost::fresh();
    RecordingCommitter committer_;
    GuardedDomainData creator_;
    File::testing::ScratchWorkingDirectory directory_;
};

// The last failure is an Error and those before it are Warnings. With 2 reloads there are three
// entries, two warnings and the final error; with 0 there is the final error alone.
TEST_F(DotnetBox, a_container_that_never_starts_is_tried_once_and_then_as_often_as_it_may_reload) {
    host_.set("extensionHostReloadInterval", Value(Timespan(int64_t{20} * 1'000'000)));
    for (int32_t const reloads : {2, 0}) {
        // Drops the entries of the previous round so that they are not counted again. The reload
        // interval survives, because settings_ is emptied only in fresh().
        host_.reset();
        host_.set("extensionHostMaxReloads", Value(reloads));
        auto container = make(R"({"exitAtOnce": true})");
        EXPECT_EQ(container->status().result(), ErrorValue::SUCCESS);
        EXPECT_STREQ(container->status_text(5).name(), "");
        ASSERT_EQ(container->load(&host_, directory_.path()).result(), ErrorValue::SUCCESS);
        // The entries are read once right after this, so the last error has to be logged no later
        // than the state turns Invalid.
        ASSERT_TRUE(eventually([&] { return container->state() == DomainState::Invalid; })) << reloads;
        std::vector<LoggedEntry> const errors = init_errors();
        ASSERT_EQ(errors.size(), static_cast<std::size_t>(reloads) + 1) << reloads;
        for (int32_t i = 0; i < reloads; ++i) {
            EXPECT_EQ(errors[i].severity, Severity::Warning);
            // rfind() with position 0 returns 0 only for a matching prefix, which leaves the rest
            // of parameter "2" open.
            EXPECT_EQ(errors[i].parameters.rfind(R"({"0":"DotnetBox","1":"FILE_NOT_FOUND","2":")", 0), 0u)
                << errors[i].parameters;
        }
        EXPECT_EQ(errors.back().severity, Severity::Error);
        EXPECT_EQ(errors.back().parameters, R"({"0":"DotnetBox","1":"EXTENSION_LOAD","2":"Too many retries"})");
        EXPECT_EQ(count_of("DOMAIN_INITIALIZED"), 0u);
    }
}

// init() and commit_config() report success without waiting for the start; the work itself is seen
// later in the log and in the committer.
TEST_F(DotnetBox, init_and_commit_given_before_the_start_run_after_it_in_order) {
    auto container = make("{}");
    ASSERT_EQ(container->load(&host_, directory_.path()).result(), ErrorValue::SUCCESS);
    Context const context(kBoxDomain);
    EXPECT_EQ(container->init(context, json_value(R"({"absolutePath": "/x"})")).result(), ErrorValue::SUCCESS);
    ChangeSet changes;
    changes["setting"] = ChangeTypeWrapper(ConfigChangeType::Change, "");
    EXPECT_EQ(container->commit_config(context, changes).result(), ErrorValue::SUCCESS);

    ASSERT_TRUE(eventually([&] { return count_of("DOMAIN_INITIALIZED") == 1; }));
    // Checked without polling: the commit must already have happened when DOMAIN_INITIALIZED is
    // logged.
    EXPECT_EQ(committer_.count(), 1u);
    EXPECT_EQ(committer_.committed[0].count("setting"), 1u);
    EXPECT_EQ(committer_.domains[0], kBoxDomain);
    EXPECT_EQ(container->state(), DomainState::Initialized);
    EXPECT_TRUE(init_errors().empty());
    // Holding a reference keeps the process object alive, so its connection can still be asked
    // after prepare_unload().
    std::shared_ptr<ExtensionProcessDotnet> const process = container->current_process();
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(process->is_connected());

    // A later commit is committed again, and announces nothing more.
    EXPECT_EQ(container->commit_config(context, changes).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(eventually([&] { return committer_.count() == 2; }));

    EXPECT_EQ(container->prepare_unload(), ErrorValue::SUCCESS);
    // No polling here, as prepare_unload() returns only once the connection has ended and the
    // state has changed.
    EXPECT_FALSE(process->is_connected());
    EXPECT_EQ(container->state(), DomainState::NotRunning);
    EXPECT_EQ(count_of("DOMAIN_INITIALIZED"), 1u);
}

// Commit and init come before load() and in the reverse order of the previous case; the refused
// commit must still be what ends the start.
TEST_F(DotnetBox, a_failed_commit_tears_the_process_down_and_leaves_the_domain_invalid) {
    committer_.answer = ResultPair(ErrorValue::EXTENSION_CONFIG, "refused");
    auto container = make("{}");
    Context const context(kBoxDomain);
    ChangeSet changes;
    changes["setting"] = ChangeTypeWrapper(ConfigChangeType::Change, "");
    EXPECT_EQ(container->commit_config(context, changes).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(container->init(context, json_value(R"({"absolutePath": "/x"})")).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(container->load(&host_, directory_.path()).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(eventually([&] { return !init_errors().empty(); }));
    EXPECT_EQ(init_errors()[0].parameters, R"({"0":"DotnetBox","1":"EXTENSION_CONFIG","2":"refused"})");
    EXPECT_EQ(container->state(), DomainState::Invalid);
    // Polled on its own, since the connection may end after the error is logged. The container
    // still hands out the process object at this point.
    ASSERT_TRUE(eventually([&] { return !container->current_process()->is_connected(); }));
    EXPECT_EQ(count_of("DOMAIN_INITIALIZED"), 0u);
}

TEST_F(DotnetBox, a_container_destroyed_while_a_retry_waits_ends_at_once_and_retries_nothing) {
    host_.set("extensionHostMaxReloads", Value(5));
    // This is 30,000 times the interval of the first case, so the retry is still waiting when the
    // container goes.
    host_.set("extensionHostReloadInterval", Value(Timespan(int64_t{600} * 1'000'000'000)));
    auto container = make(R"({"exitAtOnce": true})");
    ASSERT_EQ(container->load(&host_, directory_.path()).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(eventually([&] { return init_errors().size() == 1; }));
    // Drops the test's reference during the wait; a destructor that sat out the interval would
    // hold the test here.
    container.reset();
    EXPECT_EQ(init_errors().size(), 1u);
    // A Warning, because reloads were still left when the first start failed.
    EXPECT_EQ(init_errors()[0].severity, Severity::Warning);
}

}  // namespace
}  // namespace OrvixSrv
