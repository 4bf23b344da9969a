/*
 * Checks how a host calls the listeners of its extensions, from one direct gated call up to
 * broadcasts run as tasks on a thread pool. A fake host supplies the pool, the state, the listener
 * records and the timeout; a handler turns each matching record into a task, and probes note what
 * reached them. The call gate of the owning domain decides whether a call enters its listener:
 * ordinary calls share it, while shutdown calls need it alone. Records, and arguments held by
 * reference, point at locals of the test, so the calls must end before those locals go. Timed
 * checks pair a lower bound from the limit with a generous upper bound.
 */
#include "event_handler.h"
#include "fake_domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include "Helper/threading.h"
#include "OrvixSrv/Value.h"
#include "event_task.h"
#include "held_call.h"
#include "host/event_args.h"
#include "host/listener_call.h"
#include "host/server_listeners.h"
#include "patience.h"

namespace OrvixSrv {

// Every listener interface the host calls through the machinery builds with its own argument list.
template class EventHandler<IOrvixSrvSessionListener, ErrorValue, Context const&>;
template class EventHandler<IOrvixSrvAuthListener, ErrorValue, Context const&>;
template class EventHandler<IOrvixSrvCommandListener, ErrorValue, Context const&, unsigned>;
template class EventHandler<IOrvixSrvShutdownListener, ErrorValue, Context const&>;
template class EventHandler<IOrvixSrvScriptListener, ErrorValue, Context const&>;
// These two answer with a ResultPair, a code together with a text, so a listener's exception has
// to be turned into both. The throwing test below checks this with the delete method of the config
// listener.
template class EventHandler<IOrvixSrvConfigListener, ResultPair, Context const&, char const*, ConstValueRef,
                            char const*>;
template class EventHandler<IOrvixSrvExportListener, ResultPair, Context const&, char const*, ValueRef, ConstValueRef,
                            char const*>;

namespace {

using namespace std::chrono_literals;
using Testing::FakeDomain;
using SessionHandler = EventHandler<IOrvixSrvSessionListener, ErrorValue, Context const&>;
using ShutdownHandler = EventHandler<IOrvixSrvShutdownListener, ErrorValue, Context const&>;
using CommandHandlerEvents = EventHandler<IOrvixSrvCommandListener, ErrorValue, Context const&, unsigned>;
using ConfigEvents =
    EventHandler<IOrvixSrvConfigListener, ResultPair, Context const&, char const*, ConstValueRef, char const*>;

// Holds the pool by reference, so the pool must outlive the host. The state is fixed at
// construction: a test that needs another state makes another host.
class FakeHost final : public IListenerHost {
public:
    explicit FakeHost(Threading& pool, HostState state = HostState::Running) : pool_(pool), state_(state) {}

    HostState host_state() const override { return state_; }
    std::shared_ptr<boost::asio::io_context> pool_context() const override { return pool_.io_context(); }
    // Returns copies of the records of one type in the order they were added, or an empty list
    // when none match. The second argument plays no part in the choice.
    std::vector<Listener> get_listeners(ListenerType type, char const*) const override {
        std::vector<Listener> found;
        std::copy_if(listeners.begin(), listeners.end(), std::back_inserter(found),
                     [type](Listener const& record) { return record.type == type; });
        return found;
    }
    std::chrono::milliseconds shutdown_timeout() const override { return timeout; }

    std::vector<Listener> listeners;
    // Tests change this before the calls start. It limits how long a shutdown call waits for a
    // busy gate and how long finish_tasks waits for its tasks.
    std::chrono::milliseconds timeout = 100ms;

private:
    Threading& pool_;
    HostState state_;
};

using Blocker = Testing::HeldCall;

// The waits for what must come, and the bound that a timed-out wait stays below however slow the machine:
// far above its limit, far below waiting for ever.
constexpr int64_t kPatientMs = Testing::kPatience.count();
// Half the patience, so that a wait which used up the whole of it still fails the check.
constexpr auto kWellBeforeForever = Testing::kPatience / 2;

// Records the domain of every call; may sleep, block or throw inside it.
class SessionProbe final : public IOrvixSrvSessionListener {
public:
    // The domain is recorded before the sleep, the block or the throw, so calls() counts listeners
    // entered, not listeners that returned. The lock ends with the inner block; held any longer,
    // it would keep other pool threads out and stall calls() while a call is blocked.
    ErrorValue on_login(Context const& context) override {
        {
            std::lock_guard const lock(mutex_);
            domains_.emplace_back(context.domain());
        }
        if (sleep > 0ms) std::this_thread::sleep_for(sleep);
        if (blocker != nullptr) blocker->enter();
        if (throws) throw std::runtime_error("probe failed");
        return answer;
    }

    // Hands out a copy made under the lock, because pool threads may still be adding entries while
    // the test reads.
    std::vector<std::string> domains() const {
        std::lock_guard const lock(mutex_);
        return domains_;
    }
    size_t calls() const { return domains().size(); }

    // These settings have no lock of their own, so they must be set before a call that reads them
    // is queued. The blocker is borrowed and must outlive the calls.
    std::chrono::milliseconds sleep{0};
    Blocker* blocker = nullptr;
    bool throws = false;
    ErrorValue answer = ErrorValue::SUCCESS;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> domains_;
};

// Answers FAIL on purpose: a result that came from the listener can then be told apart from the
// SUCCESS given when a closed domain or a foreign interface is skipped.
class FailingShutdownProbe final : public IOrvixSrvShutdownListener {
public:
    ErrorValue on_shutdown(Context const&) override {
        ++calls;
        return ErrorValue::FAIL;
    }
    std::atomic<int> calls{0};
};

// Puts the path into the exception text, so a test can see that both the argument and the message
// survived the trip through the task.
class ConfigProbe final : public IOrvixSrvConfigListener {
public:
    ResultPair on_delete(Context const&, char const* path, ConstValueRef, char const*) override {
        throw std::runtime_error(std::string("cannot delete ") + path);
    }
};

// Writes to the credentials and returns a code other than SUCCESS, so one call shows that the
// caller's own object was reached and that the answer came back unchanged.
class AuthProbe final : public IOrvixSrvAuthListener {
public:
    ErrorValue on_login(Context const& context, Value& credentials) override {
        credentials = Value(context.domain());
        return ErrorValue::INSUFFICIENT_ACCESS;
    }
    ErrorValue on_logout(Context const&) override { return ErrorValue::SUCCESS; }
};

// Its method returns nothing, so the caller has to supply a result. A plain counter is enough
// because the calls are made in the test's own thread.
class RequestProbe final : public IOrvixSrvRequestListener {
public:
    void on_request(Context const&, CommandGroup*) override { ++calls; }
    int calls = 0;
};

// A null owner makes a record without a gate. The record keeps a bare pointer to the listener,
// which must live until the last call made through the record.
Listener record_of(IOrvixSrvListener* listener, std::string name, std::shared_ptr<IDomain> owner,
                   ListenerType type = ListenerType::Session) {
    Listener record;
    record.name = std::move(name);
    // Must come before the move below, which leaves the parameter empty.
    record.domain = owner;
    record.owner = std::move(owner);
    record.listener = listener;
    record.type = type;
    return record;
}

// Runs after everything posted before it, on a pool of one thread.
void drain(Threading& pool) {
    // The posted job refers to this local promise, so the function must not return before the job
    // has run. With more than one pool thread an earlier job could still be running when this one
    // is done.
    std::promise<void> done;
    pool.post([&done] { done.set_value(); });
    done.get_future().wait();
}

// The type in the record, not the method called, picks the gating, since every row calls
// on_shutdown. With a shared hold on the gate, the Shutdown record gives up after 50 ms with
// SESSION_TIMEOUT, while the Session record enters and brings back the probe's FAIL.
TEST(ListenerCall, gate_and_interface_decide_whether_the_listener_is_entered) {
    enum class Gate { None, Open, Closed, Unloading, HeldShared };
    struct Case {
        char const* name;
        ListenerType type;
        Gate gate;
        bool implements;
        ErrorValue expected;
        bool called;
    };
    Case const cases[] = {
        {"no owner", ListenerType::Shutdown, Gate::None, true, ErrorValue::FAIL, true},
        {"open", ListenerType::Shutdown, Gate::Open, true, ErrorValue::FAIL, true},
        {"other interface", ListenerType::Shutdown, Gate::Open, false, ErrorValue::SUCCESS, false},
        {"closed shutdown", ListenerType::Shutdown, Gate::Closed, true, ErrorValue::SUCCESS, false},
        {"unloading shutdown", ListenerType::Shutdown, Gate::Unloading, true, ErrorValue::FAIL, true},
        {"busy shutdown", ListenerType::Shutdown, Gate::HeldShared, true, ErrorValue::SESSION_TIMEOUT, false},
        {"closed ordinary", ListenerType::Session, Gate::Closed, true, ErrorValue::FINISHED, false},
        {"unloading ordinary", ListenerType::Session, Gate::Unloading, true, ErrorValue::FINISHED, false},
        {"busy ordinary", ListenerType::Session, Gate::HeldShared, true, ErrorValue::FAIL, true},
    };
    // Each row gets fresh probes and a fresh domain, so a closed gate or a counted call cannot
    // leak into the next row.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FailingShutdownProbe probe;
        SessionProbe other;
        std::shared_ptr<FakeDomain> domain;
        // Without a gate the pointer stays null and the record has no owner; such a listener is
        // called directly.
        if (c.gate != Gate::None) domain = std::make_shared<FakeDomain>("Ext");
        if (c.gate == Gate::Closed) {
            ASSERT_TRUE(domain->close());
        }
        if (c.gate == Gate::Unloading) domain->set_state(DomainState::Unloading);
        // Plays another call that is still inside the extension. Sharers do not exclude each
        // other, so this holds up only a caller that wants the gate alone.
        if (c.gate == Gate::HeldShared) domain->call_gate().lock_shared();

        // The session probe does not implement the shutdown interface, so the call must skip it
        // and report SUCCESS. The cast gives both branches a common pointer type, which two
        // unrelated probe classes lack.
        IOrvixSrvListener* listener = c.implements ? static_cast<IOrvixSrvListener*>(&probe) : &other;
        Context const context("Ext");
        auto const started = std::chrono::steady_clock::now();
        ErrorValue const result = gated_call(50ms, record_of(listener, "Ext", domain, c.type),
                                             &IOrvixSrvShutdownListener::on_shutdown, SyncRef<Context const&>(context));
        auto const elapsed = std::chrono::steady_clock::now() - started;
        if (c.gate == Gate::HeldShared) domain->call_gate().unlock_shared();

        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(probe.calls, c.called ? 1 : 0);
        EXPECT_EQ(other.calls(), 0U);
        // The lower bound shows that the call really waited out its 50 ms, the upper one that it
        // then gave up instead of waiting for the holder.
        if (c.expected == ErrorValue::SESSION_TIMEOUT) {
            EXPECT_GE(elapsed, 50ms);
            EXPECT_LT(elapsed, kWellBeforeForever);
        }
    }
}

// With no result to pass on, SUCCESS means that the listener was entered. After the close the same
// record answers FINISHED and the counter stays at 1.
TEST(ListenerCall, direct_call_of_a_method_without_result_answers_success_or_the_refusal) {
    RequestProbe probe;
    auto const domain = std::make_shared<FakeDomain>("Ext");
    Context const context("Ext");
    CommandGroup* const group = nullptr;
    Listener const record = record_of(&probe, "Ext", domain, ListenerType::Request);

    EXPECT_EQ(gated_call(50ms, record, &IOrvixSrvRequestListener::on_request, SyncRef<Context const&>(context),
                         SyncRef<CommandGroup*>(group)),
              ErrorValue::SUCCESS);
    ASSERT_TRUE(domain->close());
    EXPECT_EQ(gated_call(50ms, record, &IOrvixSrvRequestListener::on_request, SyncRef<Context const&>(context),
                         SyncRef<CommandGroup*>(group)),
              ErrorValue::FINISHED);
    EXPECT_EQ(probe.calls, 1);
}

TEST(ListenerCall, invoke_listener_now_passes_both_references_and_the_listener_result) {
    AuthProbe probe;
    auto const domain = std::make_shared<FakeDomain>("Auth");
    Context const context("Auth");
    Value credentials;
    Listener const record = record_of(&probe, "Auth", domain, ListenerType::Auth);

    EXPECT_EQ(invoke_listener_now(50ms, record, &IOrvixSrvAuthListener::on_login, context, credentials),
              ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(credentials, Value("Auth"));

    // An unloading domain refuses ordinary calls, though it still lets a shutdown call in, as the
    // gate table above shows.
    domain->set_state(DomainState::Unloading);
    // The pool has no threads, so both refusals below must be produced in this thread.
    Threading pool(0);
    FakeHost const host(pool);
    Value untouched;
    EXPECT_EQ(invoke_listener_now(host, record, &IOrvixSrvAuthListener::on_login, context, untouched),
              ErrorValue::FINISHED);
    EXPECT_EQ(gated_call(host, record, &IOrvixSrvAuthListener::on_logout, SyncRef<Context const&>(context)),
              ErrorValue::FINISHED);
    // The listener was not entered, so the output argument keeps its default value.
    EXPECT_EQ(untouched, Value());
}

// HmiRef follows later changes of the caller's object: its domain reads After. HmiTaskRef took a
// copy when it was made and still reads Before, which is what a task needs when it may run after
// the caller's argument has changed or gone.
TEST(ListenerCall, holders_refer_to_the_caller_or_keep_copies_of_their_own) {
    Context caller("Before");
    HmiRef<Context const&> const referring(caller);
    HmiTaskRef<Context const&> const owning(caller);
    std::string text = "path";
    // The text itself has to be copied. A copy of the pointer alone would still refer to the
    // string's buffer, which is overwritten below.
    HmiTaskRef<char const*> const owned_text(text.c_str());
    caller.set_domain("After");
    text = "changed";

    EXPECT_STREQ(referring.get().domain(), "After");
    EXPECT_STREQ(owning.get().domain(), "Before");
    EXPECT_STREQ(owned_text.get(), "path");
    // A null text stays null; it is neither read nor turned into an empty string.
    EXPECT_EQ(HmiTaskRef<char const*>(nullptr).get(), nullptr);

    try {
        EmptyRef().get();
        ADD_FAILURE() << "an empty reference was read";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Reference is empty");
    }
}

// Four records are broadcast and two are entered. One refused call is enough to make the common
// result FINISHED, although the other two succeeded.
TEST(EventHandler, broadcast_skips_the_listeners_of_unloading_domains) {
    Threading pool(3);
    FakeHost host(pool);
    SessionProbe probe;
    auto const closed = std::make_shared<FakeDomain>("Closed");
    ASSERT_TRUE(closed->close());
    host.listeners = {
        record_of(&probe, "First", std::make_shared<FakeDomain>("First")),
        record_of(&probe, "Closed", closed),
        record_of(&probe, "Unloading", std::make_shared<FakeDomain>("Unloading", DomainState::Unloading)),
        record_of(&probe, "Free", nullptr),
    };

    auto const handler = SessionHandler::create(host);
    Context const context("Caller");
    handler->notify_all(ListenerType::Session, &IOrvixSrvSessionListener::on_login, context, EventArgCount(1));
    EXPECT_EQ(handler->wait_result(std::nullopt), ErrorValue::FINISHED);

    // Three pool threads may enter the probe in any order, so the names are sorted before they are
    // compared.
    auto domains = probe.domains();
    std::sort(domains.begin(), domains.end());
    // Each listener sees the name of its own record as the domain, even the one without an owner.
    // The handler must set that name on copies, because the caller's context still reads Caller
    // afterwards.
    EXPECT_EQ(domains, (std::vector<std::string>{"First", "Free"}));
    EXPECT_STREQ(context.domain(), "Caller");
}

TEST(EventHandler, broadcast_passes_the_further_arguments_to_every_listener) {
    struct CommandProbe final : IOrvixSrvCommandListener {
        ErrorValue on_command(Context const& context, unsigned hash) override {
            // Both pool threads may be in this method at once, and inserting into the map is not
            // safe without the lock.
            std::lock_guard const lock(mutex);
            seen[context.domain()] = hash;
            return ErrorValue::SUCCESS;
        }
        std::mutex mutex;
        std::map<std::string, unsigned> seen;
    };
    Threading pool(2);
    FakeHost host(pool);
    CommandProbe probe;
    host.listeners = {record_of(&probe, "A", nullptr, ListenerType::Command),
                      record_of(&probe, "B", nullptr, ListenerType::Command)};

    auto const handler = CommandHandlerEvents::create(host);
    // The context is a temporary that dies with this statement, while the tasks may run later, so
    // the broadcast has to keep its own copies. The count includes the context: 2 here with the
    // hash, 1 where the context is the sole argument.
    handler->notify_all(ListenerType::Command, &IOrvixSrvCommandListener::on_command, Context("Caller"),
                        EventArgCount(2), 77U);
    EXPECT_EQ(handler->wait_result(std::nullopt), ErrorValue::SUCCESS);
    EXPECT_EQ(probe.seen, (std::map<std::string, unsigned>{{"A", 77U}, {"B", 77U}}));
}

// Whether calls are made depends on the host's state: Stopping still notifies, which leaves room
// for calls during a stop, while Stopped and Failed yield a handler without tasks. Waiting on such
// a handler reports SUCCESS.
TEST(EventHandler, handler_made_after_the_host_stopped_calls_nobody) {
    struct Case {
        HostState state;
        bool calls;
    };
    Case const cases[] = {{HostState::Created, true},
                          {HostState::Stopping, true},
                          {HostState::Stopped, false},
                          {HostState::Failed, false}};
    Threading pool(1);
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        FakeHost host(pool, c.state);
        SessionProbe probe;
        host.listeners = {record_of(&probe, "Ext", nullptr)};
        auto const handler = SessionHandler::create(host);
        handler->notify_all(ListenerType::Session, &IOrvixSrvSessionListener::on_login, Context(), EventArgCount(1));
        EXPECT_EQ(handler->tasks().size(), c.calls ? 1U : 0U);
        EXPECT_EQ(handler->wait_result(kPatientMs), ErrorValue::SUCCESS);
        EXPECT_EQ(probe.calls(), c.calls ? 1U : 0U);
    }
}

// Each call sleeps 150 ms, so a limit of 100 ms runs out on the first task. The timeout cancels
// nothing: the second wait finds both calls completed.
TEST(EventHandler, wait_limit_applies_per_task_and_the_tasks_still_finish) {
    Threading pool(2);
    FakeHost host(pool);
    SessionProbe probe;
    probe.sleep = 150ms;
    auto const handler = SessionHandler::create(host);
    Context const context("Caller");
    for (char const* name : {"A", "B"}) {
        // The holder refers to the local context, so the test must not end before both tasks have;
        // the unlimited wait below sees to that.
        handler->notify_one(record_of(&probe, name, std::make_shared<FakeDomain>(name)),
                            &IOrvixSrvSessionListener::on_login, std::make_shared<HmiRef<Context const&>>(context));
    }

    EXPECT_EQ(handler->wait_result(100), ErrorValue::SESSION_TIMEOUT);
    // A wait that timed out keeps its tasks, so a later wait can still collect them. The list is
    // emptied once a wait has seen them finish.
    ASSERT_EQ(handler->tasks().size(), 2U);
    EXPECT_EQ(handler->wait_result(std::nullopt), ErrorValue::SUCCESS);
    EXPECT_EQ(probe.calls(), 2U);
    EXPECT_TRUE(handler->tasks().empty());
}

// Every thread of the pool waits for a listener call it queued on that same pool: unless a waiting thread runs
// its call itself, none of the calls ever runs and each wait only ends with its limit.
TEST(EventHandler, pool_threads_that_all_wait_run_the_calls_they_wait_for_themselves) {
    constexpr int kThreads = 3;
    SessionProbe probe;
    std::atomic<int> entered{0};
    std::vector<std::promise<ErrorValue>> results(kThreads);
    // Declared after what its jobs use, so that it stops first.
    Threading pool(kThreads);
    FakeHost host(pool);
    for (std::promise<ErrorValue>& result : results) {
        pool.post([&] {
            // No call is queued before every pool thread is inside such a job.
            ++entered;
            // If a pool thread were still free, it could run the queued calls for the others and
            // hide the case under test.
            bool const all_entered = Testing::eventually([&] { return entered.load() == kThreads; });
            auto const handler = SessionHandler::create(host);
            Context const context("Caller");
            handler->notify_one(record_of(&probe, "Ext", nullptr), &IOrvixSrvSessionListener::on_login,
                                std::make_shared<HmiRef<Context const&>>(context));
            ErrorValue const waited = handler->wait_result(kPatientMs);
            // A failed gathering is reported as FAIL, so a SUCCESS cannot come from a run in which
            // some thread was not yet inside its job.
            result.set_value(all_entered ? waited : ErrorValue::FAIL);
        });
    }
    for (std::promise<ErrorValue>& result : results) {
        std::future<ErrorValue> answer = result.get_future();
        // A job may spend the patience once on gathering and once more in wait_result; the third
        // share is spare.
        ASSERT_EQ(answer.wait_for(Testing::kPatience * 3), std::future_status::ready);
        EXPECT_EQ(answer.get(), ErrorValue::SUCCESS);
    }
    EXPECT_EQ(probe.calls(), static_cast<size_t>(kThreads));
}

// A shutdown call needs the gate alone, so the shared hold keeps it out until the host's timeout
// of 100 ms has passed.
TEST(EventHandler, shutdown_listener_of_a_busy_domain_times_out_without_a_call) {
    Threading pool(1);
    FakeHost host(pool);
    host.timeout = 100ms;
    FailingShutdownProbe probe;
    auto const domain = std::make_shared<FakeDomain>("Ext");
    // A long call of another listener is inside the extension.
    domain->call_gate().lock_shared();

    Context const context("Ext");
    auto const started = std::chrono::steady_clock::now();
    auto const handler = ShutdownHandler::create(host)->notify_one(
        record_of(&probe, "Ext", domain, ListenerType::Shutdown), &IOrvixSrvShutdownListener::on_shutdown,
        std::make_shared<HmiRef<Context const&>>(context));
    // The wait itself has no limit. SESSION_TIMEOUT is the result of the task, which gave up on
    // the gate inside the pool.
    EXPECT_EQ(handler->wait_result(std::nullopt), ErrorValue::SESSION_TIMEOUT);
    auto const elapsed = std::chrono::steady_clock::now() - started;
    domain->call_gate().unlock_shared();

    EXPECT_EQ(probe.calls, 0);
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, kWellBeforeForever);
}

TEST(EventHandler, throwing_listener_finishes_its_task_with_unexpected) {
    Threading pool(1);
    FakeHost host(pool);
    SessionProbe probe;
    probe.throws = true;
    auto const handler = SessionHandler::create(host);
    // HmiTaskRef copies the temporary context, which is gone before the pool thread needs it.
    handler->notify_one(record_of(&probe, "Ext", std::make_shared<FakeDomain>("Ext")),
                        &IOrvixSrvSessionListener::on_login, std::make_shared<HmiTaskRef<Context const&>>(Context()));
    // Keeps the task beyond the wait, which empties the handler's list.
    auto const task = handler->tasks().front();

    EXPECT_EQ(handler->wait_result(kPatientMs), ErrorValue::UNEXPECTED);
    EXPECT_EQ(task->state(), EventTaskState::Finished);

    // The throw left the shared hold of the gate: an unload can still close the domain.
    auto const domain = std::make_shared<FakeDomain>("Config");
    ConfigProbe config;
    Context const context("Config");
    auto const config_handler = ConfigEvents::create(host)->notify_one(
        record_of(&config, "Config", domain, ListenerType::Config), &IOrvixSrvConfigListener::on_delete,
        std::make_shared<HmiRef<Context const&>>(context), std::make_shared<HmiRef<char const*>>("a.b"),
        std::make_shared<HmiRef<ConstValueRef>>(ConstValueRef()), std::make_shared<HmiRef<char const*>>(""));
    // The exception text becomes the text of the result: the prefix from the probe followed by the
    // path a.b.
    EXPECT_EQ(config_handler->wait_result(kPatientMs), ResultPair(ErrorValue::UNEXPECTED, "cannot delete a.b"));
    // Taking the gate alone succeeds only if no shared hold is left. A hold that outlived the
    // exception would make this run into its limit of one second.
    EXPECT_TRUE(domain->call_gate().try_lock_for(1s));
    domain->call_gate().unlock();
}

// A pool without threads keeps the task queued, so the cancel surely comes before the run.
TEST(EventTask, cancelled_before_the_pool_runs_it_never_calls) {
    Threading pool(0);
    FakeHost host(pool);
    SessionProbe probe;
    auto const handler = SessionHandler::create(host);
    handler->notify_one(record_of(&probe, "Ext", nullptr), &IOrvixSrvSessionListener::on_login,
                        std::make_shared<HmiTaskRef<Context const&>>(Context()));
    auto const task = handler->tasks().front();

    EXPECT_TRUE(task->cancel());
    pool.add_threads(1);
    // Waits until the new thread has gone past the queued task; checking earlier would prove
    // nothing about whether it calls the listener.
    drain(pool);
    EXPECT_TRUE(task->is_cancelled());
    EXPECT_FALSE(task->is_running());
    EXPECT_EQ(probe.calls(), 0U);
    handler->clear_tasks();
}

// Once the call has started, cancel answers false and changes no state. The task is still running
// after the 20 ms wait and finishes normally when the blocker is released.
TEST(EventTask, cancel_while_running_leaves_the_call_to_finish) {
    Threading pool(1);
    Blocker blocker;
    int calls = 0;
    auto const task = std::make_shared<EventTask>(std::make_shared<EventMethodImpl<std::function<void()>>>([&] {
        ++calls;
        blocker.enter();
    }));
    pool.post([task] { task->run(); });
    ASSERT_TRUE(task->wait_until_started(*pool.io_context(), kPatientMs));

    EXPECT_FALSE(task->cancel());
    EXPECT_TRUE(task->is_running());
    EXPECT_FALSE(task->is_cancelled());
    EXPECT_FALSE(task->wait_for(20));
    blocker.release();
    EXPECT_TRUE(task->wait_for(std::nullopt));
    EXPECT_EQ(task->state(), EventTaskState::Finished);
    // Running a finished task again returns without a call, so the counter stays at 1.
    task->run();
    EXPECT_EQ(calls, 1);
}

// Unlike an ordinary exception, which ends as UNEXPECTED, an interruption must leave run() so that
// the thread can end. The task is marked finished first; otherwise whoever waits for it would be
// left hanging.
TEST(EventTask, interruption_of_the_pool_thread_finishes_the_task_and_ends_the_thread) {
    auto const task = std::make_shared<EventTask>(
        std::make_shared<EventMethodImpl<std::function<void()>>>([] { throw boost::thread_interrupted(); }));
    EXPECT_THROW(task->run(), boost::thread_interrupted);
    EXPECT_EQ(task->state(), EventTaskState::Finished);
    EXPECT_TRUE(task->wait_for(0));
}

// The waits follow one another, so three blocked tasks take about 3 times 200 ms, or 600 ms. The
// bound of 590 ms leaves a little room for the clock.
TEST(EventHandler, wait_for_tasks_gives_each_running_task_200_ms) {
    Threading pool(3);
    FakeHost host(pool);
    Blocker blocker;
    SessionProbe probe;
    probe.blocker = &blocker;
    auto const handler = SessionHandler::create(host);
    for (char const* name : {"A", "B", "C"}) {
        handler->notify_one(record_of(&probe, name, nullptr), &IOrvixSrvSessionListener::on_login,
                            std::make_shared<HmiTaskRef<Context const&>>(Context()));
    }
    // All three must be inside the listener before the clock starts, since the 200 ms are meant
    // for running tasks.
    for (auto const& task : handler->tasks()) ASSERT_TRUE(task->wait_until_started(*pool.io_context(), kPatientMs));

    auto const started = std::chrono::steady_clock::now();
    handler->wait_for_tasks();
    auto const elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 590ms);
    EXPECT_LT(elapsed, kWellBeforeForever);
    // Running out of time neither removes the tasks from the handler nor stops them.
    for (auto const& task : handler->tasks()) EXPECT_TRUE(task->is_running());

    blocker.release();
    EXPECT_EQ(handler->wait_result(kPatientMs), ErrorValue::SUCCESS);
    EXPECT_EQ(probe.calls(), 3U);
}

TEST(EventHandler, an_interrupted_wait_cancels_the_tasks_and_passes_the_interruption_on) {
    Threading pool(1);
    FakeHost host(pool);
    Blocker blocker;
    SessionProbe probe;
    probe.blocker = &blocker;
    auto const handler = SessionHandler::create(host);
    handler->notify_one(record_of(&probe, "Ext", nullptr), &IOrvixSrvSessionListener::on_login,
                        std::make_shared<HmiTaskRef<Context const&>>(Context()));
    auto const task = handler->tasks().front();
    ASSERT_TRUE(task->wait_until_started(*pool.io_context(), kPatientMs));

    std::promise<bool> passed_on;
    auto const started = std::chrono::steady_clock::now();
    // A boost thread is needed because std::thread has no interrupt().
    boost::thread waiter([&] {
        try {
            handler->wait_result(std::nullopt);
            passed_on.set_value(false);
        } catch (boost::thread_interrupted const&) {
            passed_on.set_value(true);
        }
    });
    // The request may arrive before the thread has begun to wait. Boost keeps it pending until the
    // next interruption point, so either order leads to the same outcome.
    waiter.interrupt();
    std::future<bool> outcome = passed_on.get_future();
    ASSERT_EQ(outcome.wait_for(Testing::kPatience), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    waiter.join();
    // The task inside its listener was given its 200 ms and is left to finish on its own.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The call could not be stopped, so the task is marked as given up. It still reports its end
    // once the listener returns, as the wait below shows.
    EXPECT_EQ(task->state(), EventTaskState::Abandoned);

    blocker.release();
    EXPECT_TRUE(task->wait_for(kPatientMs));
    EXPECT_EQ(probe.calls(), 1U);
}

// The first listener succeeds and the second answers INSUFFICIENT_ACCESS, and the latter must win
// in the common result. In the last row the calls sleep 300 ms against a limit of 50 ms, so the
// wait reports SESSION_TIMEOUT instead.
TEST(EventHandler, call_and_wait_runs_the_calls_here_or_on_the_pool_and_waits_for_their_result) {
    struct Case {
        bool posted;
        std::chrono::milliseconds sleep;
        int32_t limit_ms;
        ErrorValue expected;
    };
    Case const cases[] = {
        {false, 0ms, 0, ErrorValue::INSUFFICIENT_ACCESS},
        {true, 0ms, kPatientMs, ErrorValue::INSUFFICIENT_ACCESS},
        {true, 300ms, 50, ErrorValue::SESSION_TIMEOUT},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.posted ? "posted" : "direct") + " limit " + std::to_string(c.limit_ms));
        Threading pool(2);
        FakeHost host(pool);
        // finish_tasks waits this long for the calls that the wait gave up on.
        host.timeout = Testing::kPatience;
        SessionProbe first;
        SessionProbe second;
        second.answer = ErrorValue::INSUFFICIENT_ACCESS;
        first.sleep = second.sleep = c.sleep;
        std::vector<Listener> const listeners = {record_of(&first, "A", std::make_shared<FakeDomain>("A")),
                                                 record_of(&second, "B", std::make_shared<FakeDomain>("B"))};
        Context const context("Caller");
        auto const handler = SessionHandler::create(host);
        ErrorValue const result = handler->call_and_wait(listeners, &IOrvixSrvSessionListener::on_login, c.posted,
                                                         c.limit_ms, std::make_shared<HmiRef<Context const&>>(context));
        EXPECT_EQ(result, c.expected);
        if (!c.posted) {
            // Both ran before the wait, in this thread: a limit of 0 finds them finished.
            EXPECT_EQ(first.calls() + second.calls(), 2U);
        }
        // The probes are destroyed before the pool at the end of each round, so the calls that
        // outlasted the wait must be finished here.
        EXPECT_TRUE(handler->finish_tasks());
        EXPECT_TRUE(handler->tasks().empty());
        // The context is passed on as it was given: the listener sees Caller, not the record name
        // A that a broadcast would have set.
        EXPECT_EQ(first.domains(), std::vector<std::string>{"Caller"});
    }
}

// Of the three tasks only the middle one blocks. finish_tasks gives up on it after 50 ms and
// answers false, yet drops all three from the handler.
TEST(EventHandler, finish_tasks_forgets_the_tasks_whether_or_not_they_finished_in_time) {
    Threading pool(3);
    FakeHost host(pool);
    host.timeout = 50ms;
    Blocker blocker;
    SessionProbe quick;
    SessionProbe held;
    held.blocker = &blocker;
    auto const handler = SessionHandler::create(host);
    for (SessionProbe* probe : {&quick, &held, &quick}) {
        handler->notify_one(record_of(probe, "Ext", nullptr), &IOrvixSrvSessionListener::on_login,
                            std::make_shared<HmiTaskRef<Context const&>>(Context()));
    }
    // This copy keeps the tasks reachable after the handler has forgotten them, so the test can
    // still wait for the held one.
    std::vector<std::shared_ptr<EventTask>> const tasks = handler->tasks();
    // Makes sure the held call is really inside its listener before the search for an unfinished
    // task.
    ASSERT_TRUE(blocker.wait_entered(Testing::kPatience));
    EXPECT_EQ(find_unfinished_task(tasks, 20), tasks[1]);

    EXPECT_FALSE(handler->finish_tasks());
    EXPECT_TRUE(handler->tasks().empty());
    blocker.release();
    // A null result means that every task in the list finished within the limit.
    EXPECT_EQ(find_unfinished_task(tasks, kPatientMs), nullptr);
    // With no tasks left there is nothing to wait for, and the answer is true.
    EXPECT_TRUE(handler->finish_tasks());
}

}  // namespace
}  // namespace OrvixSrv
