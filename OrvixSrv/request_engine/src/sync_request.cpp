/*
 * Runs a command group through the request listeners of its domain in the calling thread, one
 * listener at a time. For each one the answer flag is cleared, the group handed over and the flag
 * polled until `done` sets it, either from the listener's own answer or from this code when the
 * call returned or failed. The mutex decides between an answer and a timeout that meet, so that
 * exactly one of them wins.
 */
#include "sync_request.h"

#include <string>
#include <thread>
#include <utility>

#include "engine_flags.h"
#include "host/ext_host.h"
#include "host/listener_call.h"
#include "request_engine/command_handler.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

// An answer may go unnoticed for about this long, which adds to the run time for each listener
// that answers asynchronously.
constexpr std::chrono::milliseconds kAnswerPoll{5};

}  // namespace

SyncRequest::SyncRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                         std::chrono::milliseconds listener_limit)
    : ExtensionRequest(handler, std::move(context), std::move(request), 0), listener_limit_(listener_limit) {}

// The object must be owned by a shared_ptr, because giving up calls shared_from_this; the private
// constructor leaves this as the way to make one.
std::shared_ptr<SyncRequest> SyncRequest::create(CommandHandler& handler, Context context,
                                                 std::shared_ptr<RequestData> request,
                                                 std::chrono::milliseconds listener_limit) {
    return std::shared_ptr<SyncRequest>(
        new SyncRequest(handler, std::move(context), std::move(request), listener_limit));
}

ErrorValue SyncRequest::dispatch_group(Context const&, CommandGroup* group) {
    if (group == nullptr) return ErrorValue::INVALID_POINTER;
    {
        // Held for the time stamp only: `done` takes the same mutex and may run in this thread
        // during the listener's call.
        MutexLock const lock(mutex_);
        last_dispatch_ = Timestamp::now();
    }
    std::vector<Listener> const listeners =
        host_.get_listeners_of_types({ListenerType::AsyncRequest, ListenerType::Request}, group->domain());
    bool called = false;
    for (Listener const& record : listeners) {
        if (record.listener == nullptr) continue;
        called = true;
        // Each listener owes its own answer: one that came before must not stand for the next one's.
        answered_.store(false);
        // Set before the call, since a listener may answer before its on_request returns.
        set_expected_answers(group->domain(), expected_answers_of(record, *group));
        hand_to_request_listener(record, *group);
        // The limit applies to each listener anew: with 2 seconds and three listeners a run may
        // take about 6 seconds.
        if (!wait_for_answer(listener_limit_)) return ErrorValue::SESSION_TIMEOUT;
    }
    // Records without a listener object do not count as called. The failure is written into the
    // group, while the run itself still returns SUCCESS.
    if (!called) {
        ICommandGroupMapper* const state = group->mapper();
        state->set_state_flags(state->state_flags() | kGroupServerError);
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            command.set_extension_result(static_cast<uint32_t>(ErrorValue::INVALID_DOMAIN));
            command.set_reason(group->domain());
        }
    }
    return ErrorValue::SUCCESS;
}

void SyncRequest::hand_to_request_listener(Listener const& record, CommandGroup& group) {
    Context call_context = context_;
    call_context.set_domain(group.domain());
    withhold_answered_commands(group.domain(), group);
    ResultPair called;
    if (record.type == ListenerType::AsyncRequest) {
        IAsyncRequestResponse* const answer = this;
        called =
            gated_call(host_, record, &IOrvixSrvAsyncRequestListener::on_request, SyncRef<Context const&>(call_context),
                       SyncRef<IAsyncRequestResponse*>(answer), SyncRef<CommandGroup*>(&group));
        // The listener accepted the group and answers through `done`, perhaps already before this
        // point.
        if (called.result() == ErrorValue::SUCCESS) return;
    } else {
        called = ResultPair(gated_call(host_, record, &IOrvixSrvRequestListener::on_request,
                                       SyncRef<Context const&>(call_context), SyncRef<CommandGroup*>(&group)));
    }
    // A listener that was not called, or refused the group, will not answer: its failure is the answer.
    if (called.result() != ErrorValue::SUCCESS) fail_group(group, called);
    done(call_context, &group);
}

ResultPair SyncRequest::done(Context const& context, CommandGroup* group) {
    if (group == nullptr) return ErrorValue::INVALID_POINTER;
    // Declared before the lock, so that the last reference goes only after the lock has been released.
    std::shared_ptr<SyncRequest> late;
    MutexLock const lock(mutex_);
    if (abandoned_) {
        // The caller has gone; nobody reads the group any more.
        late = std::move(self_);
        return ErrorValue::IGNORE;
    }
    // The group must be complete before the flag is set, as the waiting thread goes on, without
    // taking the mutex, once it sees the flag.
    answer_group(context, *group);
    answered_.store(true);
    return ErrorValue::SUCCESS;
}

bool SyncRequest::abandoned() const {
    MutexLock const lock(mutex_);
    return abandoned_;
}

bool SyncRequest::wait_for_answer(std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!answered_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // `done` holds this mutex while it answers, so either its answer is seen here or it
            // finds the run abandoned and drops the answer.
            MutexLock const lock(mutex_);
            // The answer may have come while the clock was read.
            if (answered_.load()) return true;
            abandoned_ = true;
            self_ = shared_from_this();
            return false;
        }
        std::this_thread::sleep_for(kAnswerPoll);
    }
    return true;
}

}  // namespace OrvixSrv
