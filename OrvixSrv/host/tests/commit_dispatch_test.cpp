// The hand-over of a committed change to one registered committer through the committers' event handler:
// the committer sees copies of what it is given, and the dispatch reports whether it failed.

#include "commit_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/threading.h"
#include "config_committer.h"
#include "event_handler.h"
#include "fake_domain.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using CommitEvents = EventHandler<IConfigCommitter, ResultPair, Context const&, ChangeSet const&, Value const&,
                                  std::string const&, std::optional<double>>;

// The least listener host an event handler can be created on: it reports itself as running and
// lends the io_context of a real thread pool.
class PoolHost final : public IListenerHost {
public:
    explicit PoolHost(Threading& pool) : pool_(pool) {}
    HostState host_state() const override { return HostState::Running; }
    std::shared_ptr<boost::asio::io_context> pool_context() const override { return pool_.io_context(); }
    // Empty because the test hands its listener record straight to the dispatch instead of having
    // it looked up.
    std::vector<Listener> get_listeners(ListenerType, char const*) const override { return {}; }
    std::chrono::milliseconds shutdown_timeout() const override { return std::chrono::milliseconds(1000); }

private:
    // Not owned: the pool has to outlive this host, which the test ensures by declaring the pool
    // first.
    Threading& pool_;
};

// Writes what it was given into one line of text and returns a preset answer. Neither member is
// locked, so the test sets answer before a dispatch and reads seen after it has returned.
class Committer final : public IConfigCommitter {
public:
    ResultPair commit(Context const& context, ChangeSet const& changes, Value const& values, std::string const& mapping,
                      std::optional<double> request_id) override {
        // A missing request id is written as "-", which keeps it distinct from an id of 0.
        seen = std::string(context.domain()) + " " + std::to_string(changes.size()) + " " + Testing::json_text(values) +
               " " + mapping + " " + (request_id ? std::to_string(*request_id) : "-");
        return answer;
    }
    std::string seen;
    ResultPair answer;
};

TEST(CommitDispatch, the_committer_runs_on_the_pool_and_its_failure_is_reported) {
    Threading pool(2);
    PoolHost host(pool);
    Committer committer;
    Listener record;
    record.name = "Ext";
    record.listener = &committer;
    record.type = ListenerType::ConfigCommitter;
    record.owner = std::make_shared<Testing::FakeDomain>("Ext");

    // A single change, which the committer reports as the count 1.
    ChangeSet changes{{"a", ChangeTypeWrapper(ConfigChangeType::Change, "")}};
    struct Case {
        ResultPair answer;
        bool dispatched;
    } const cases[] = {{ResultPair(), true}, {ResultPair(ErrorValue::FAIL, "refused"), false}};
    for (Case const& c : cases) {
        committer.answer = c.answer;
        // A new event handler for each case, so that the check for leftover tasks concerns one
        // dispatch.
        auto const events = CommitEvents::create(host);
        ResultPair result;
        EXPECT_EQ(ConfigHandler::dispatch_commit(*events, record, &IConfigCommitter::commit, Context("Ext"), changes,
                                                 Value(5), "Ext.Config", 2.0, result),
                  c.dispatched);
        // The failing case shows that result is really filled in: a ResultPair left untouched
        // would already equal the first case's answer.
        EXPECT_EQ(result, c.answer);
        // In order: the context's domain, one change, the value 5 as JSON, the mapping, and the id
        // 2.0 as std::to_string prints it, with six decimals. It is the same in both cases, since
        // the committer records before it answers.
        EXPECT_EQ(committer.seen, "Ext 1 5 Ext.Config 2.000000");
        // No task may stay behind in the handler, whether the commit succeeded or failed.
        EXPECT_TRUE(events->tasks().empty());
    }
}

}  // namespace
}  // namespace OrvixSrv
