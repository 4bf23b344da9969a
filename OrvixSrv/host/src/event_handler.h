#pragma once

// Pooled listener calls: one EventTask per listener call, posted to the host pool, one collected result, and a
// caller that waits for all of them (with or without a limit) or not at all. A caller on a pool thread runs
// the tasks it waits for itself.
//
// Fire and forget: create, notify_all, clear_tasks, drop the handler; the posted tasks keep it alive until the
// last has run. Call and wait: create, notify_one per listener, wait_result (or call_and_wait for all at once).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "config/listener.h"
#include "event_task.h"
#include "host/event_args.h"
#include "host/host_state.h"
#include "host/listener_call.h"
#include "host/listener_host.h"

namespace OrvixSrv {

template <typename L, typename R, typename A1 = Nothing, typename A2 = Nothing, typename A3 = Nothing,
          typename A4 = Nothing, typename A5 = Nothing>
class EventHandler : public std::enable_shared_from_this<EventHandler<L, R, A1, A2, A3, A4, A5>> {
    struct Token {};

public:
    using Forwarder = EventForwarder<L, R, A1, A2, A3, A4, A5>;
    using ListenerFunction = typename Forwarder::ListenerFunction;
    using Holders = typename Forwarder::Holders;

    static std::shared_ptr<EventHandler> create(IListenerHost const& host) {
        return std::make_shared<EventHandler>(Token{}, host);
    }

    EventHandler(Token, IListenerHost const& host)
        : host_(&host), io_context_(host.pool_context()), host_active_(is_active_state(host.host_state())),
          shutdown_timeout_(host.shutdown_timeout()) {}
    EventHandler(EventHandler const&) = delete;
    EventHandler& operator=(EventHandler const&) = delete;
    virtual ~EventHandler() = default;

    // One task per listener of the type, each with its own copy of the context (its domain set to the
    // listener's name) and of the further arguments, all posted at once.
    template <typename... Further>
    void notify_all(ListenerType type, ListenerFunction fn, Context const& context, EventArgCount count,
                    Further const&... further) {
        static_assert(std::is_same_v<A1, Context const&>, "the context comes first");
        static_assert(sizeof...(Further) + 1 == Forwarder::kArity, "one value per further argument");
        if (!host_active_) return;
        for (Listener& record : host_->get_listeners(type, nullptr)) {
            Context copy(context);
            copy.set_domain(record.name.c_str());
            auto holders = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return Forwarder::make_holders(
                    std::make_shared<HmiTaskRef<Context const&>>(std::move(copy)),
                    std::make_shared<HmiTaskRef<typename Forwarder::template Arg<I + 1>>>(further)...);
            }
            (std::index_sequence_for<Further...>{});
            add_task(std::move(record), fn, std::move(holders), count);
        }
        post_tasks();
    }

    // One task for that listener with the given holders (HmiRefs when the caller waits, HmiTaskRefs when it
    // does not), posted at once.
    template <typename... Given>
    std::shared_ptr<EventHandler> notify_one(Listener record, ListenerFunction fn, std::shared_ptr<Given>... holders) {
        add_task(std::move(record), fn, Forwarder::make_holders(std::move(holders)...),
                 EventArgCount(static_cast<int32_t>(sizeof...(Given))));
        post_tasks();
        return this->shared_from_this();
    }

    // Posts the tasks made since the last post; each task is posted once.
    void post_tasks() {
        for (; posted_ < tasks_.size(); ++posted_) {
            boost::asio::post(*io_context_, [task = tasks_[posted_]] { task->run(); });
        }
    }

    // Waits for each task in turn, each for at most the limit: SESSION_TIMEOUT as soon as one has not finished
    // within it (the tasks stay in the handler and go on running). Else the collected result, and the tasks
    // are released.
    //
    // An interruption of the waiting thread (the pool's stop, past its limit) cancels the tasks, gives each
    // one already inside its listener 200 ms to leave (wait_for_tasks) and is passed on.
    //
    // A thread of the host pool never waits for a task queued behind it on the same pool: when every pool
    // thread waits so, nothing is left to run the tasks. It runs each task that has not started itself, and
    // waits only for those another thread is already running; the posted copy of a task finds it done.
    R wait_result(WaitLimit limit_ms) {
        if (io_context_ && io_context_->get_executor().running_in_this_thread()) {
            for (auto const& task : tasks_) task->run();
        }
        try {
            for (auto const& task : tasks_) {
                if (!task->wait_interruptibly(limit_ms)) return R(ErrorValue::SESSION_TIMEOUT);
            }
        } catch (boost::thread_interrupted const&) {
            wait_for_tasks();
            throw;
        }
        clear_tasks();
        MutexLock const lock(mutex_);
        return result_;
    }

    // The listeners called with the same holders (HmiRefs: the caller waits), each call as a task of its own,
    // run in the calling thread one after the other or, with `posted`, posted to the host pool all at once;
    // then their result as wait_result gives it for the limit.
    template <typename... Given>
    R call_and_wait(std::vector<Listener> const& listeners, ListenerFunction fn, bool posted, WaitLimit limit_ms,
                    std::shared_ptr<Given>... holders) {
        std::size_t const first = tasks_.size();
        for (Listener const& record : listeners) {
            add_task(record, fn, Forwarder::make_holders(holders...),
                     EventArgCount(static_cast<int32_t>(sizeof...(Given))));
        }
        if (posted) {
            post_tasks();
        } else {
            for (std::size_t i = first; i < tasks_.size(); ++i) tasks_[i]->run();
            // Run here, never to be posted: the count of posted tasks moves past them.
            posted_ = tasks_.size();
        }
        return wait_result(limit_ms);
    }

    // Waits for every pending task, each for at most the handler's shutdown timeout, and forgets them all,
    // finished or not. True when every one finished.
    bool finish_tasks() {
        bool const finished = find_unfinished_task(tasks_, WaitLimit(wait_limit_ms(shutdown_timeout_))) == nullptr;
        clear_tasks();
        return finished;
    }

    // Posted tasks keep running.
    void clear_tasks() {
        tasks_.clear();
        posted_ = 0;
    }

    // Cancels every task and gives each one that was already inside its listener 200 ms to leave.
    void wait_for_tasks() {
        for (auto const& task : tasks_)
            if (!task->cancel()) task->wait_for(kAbandonedTaskWaitMs);
    }

    // What a task runs: the gated call, and a refusal or failure of it kept as the result. When several calls
    // fail, the one that finished last decides.
    void invoke_listener(Listener const& record, ListenerFunction fn, Holders const& holders, EventArgCount count) {
        R result = gated_call<Forwarder>(shutdown_timeout_, record, fn, holders, count);
        if (result != R(ErrorValue::SUCCESS)) store(std::move(result));
    }

    // A listener method that threw.
    void store_failure(char const* text) {
        if constexpr (std::is_same_v<R, ResultPair>) {
            store(ResultPair(ErrorValue::UNEXPECTED, text));
        } else {
            store(R(ErrorValue::UNEXPECTED));
        }
    }

    std::vector<std::shared_ptr<EventTask>> const& tasks() const noexcept { return tasks_; }

private:
    static constexpr int32_t kAbandonedTaskWaitMs = 200;

    static int32_t wait_limit_ms(std::chrono::milliseconds limit) {
        return static_cast<int32_t>(std::clamp<int64_t>(limit.count(), 0, INT32_MAX));
    }

    // The task's bound call; it keeps the handler alive until the task has run.
    struct BoundCall {
        void operator()() { handler->invoke_listener(record, fn, holders, count); }
        void fail(char const* text) noexcept {
            try {
                handler->store_failure(text);
            } catch (...) {
                // Only the text's copy can fail; the task still ends Finished.
            }
        }

        std::shared_ptr<EventHandler> handler;
        Listener record;
        ListenerFunction fn;
        Holders holders;
        EventArgCount count;
    };

    void add_task(Listener record, ListenerFunction fn, Holders holders, EventArgCount count) {
        auto method = std::make_shared<EventMethodImpl<BoundCall>>(
            BoundCall{this->shared_from_this(), std::move(record), fn, std::move(holders), count});
        tasks_.push_back(std::make_shared<EventTask>(std::move(method)));
    }

    void store(R result) {
        MutexLock const lock(mutex_);
        result_ = std::move(result);
    }

    // Only notify_all reads it, in the caller's thread; tasks never reach the host through it.
    IListenerHost const* host_;
    std::shared_ptr<boost::asio::io_context> io_context_;
    bool host_active_;
    // Taken once, so that a task on the pool never needs the host object.
    std::chrono::milliseconds shutdown_timeout_;
    std::vector<std::shared_ptr<EventTask>> tasks_;
    // How many of `tasks_` are posted: the first ones, always.
    std::size_t posted_ = 0;
    Mutex mutex_;
    R result_ GUARDED_BY(mutex_) = R(ErrorValue::SUCCESS);
};

}  // namespace OrvixSrv
