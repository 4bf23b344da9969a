/*
 * Carries the command groups of a request to their listeners or to the server's own handler and
 * collects the answers. process() works out how many answers each domain owes and has to run
 * before any group is dispatched, because done() ignores an answer for a domain that owes none.
 * The counts, the withheld commands and the last dispatch time are shared between answering
 * threads under mutex_. When all counts are zero the run ends: a plain request delivers its answer
 * and may schedule another run, a callback request reports one outcome, and a nested request
 * reports to the parent command that waits for it.
 */
#include "request_engine/request_objects.h"

#include <exception>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "OrvixSrv/StorageExt.h"
#include "config/command_mapping.h"
#include "engine_flags.h"
#include "host/ext_host.h"
#include "host/listener_call.h"
#include "request_engine/command_handler.h"
#include "requests/command_paging.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

constexpr uint32_t kChangeForce = static_cast<uint32_t>(ChangeState::FORCE);
constexpr uint32_t kGroupMethodSubsymbolAccess = static_cast<uint32_t>(CommandGroupFlag::ContainsMethodSubsymbolAccess);
// The log entry of a flush of the server configuration that failed after a nested request's changes.
constexpr char kServerConfigStoreError[] = "SERVER_CONFIG_STORE_ERROR";

bool is_async_listener(Listener const& record) { return record.type == ListenerType::AsyncRequest; }

// A finished group's result is reset with its commands' answers; a group the server failed as a whole
// carries its failure in the flag and in every command.
ErrorValue group_failure(CommandGroup const& group) {
    if (group.result() != 0) return static_cast<ErrorValue>(group.result());
    ICommandGroupMapper const* const state = group.mapper();
    // Without the server-error flag the group counts as successful, even if single commands in it
    // failed; those failures stay with their commands.
    if (state == nullptr || (state->state_flags() & kGroupServerError) == 0 || group.empty()) {
        return ErrorValue::SUCCESS;
    }
    Command const& first = *group[0];
    // The first command can speak for the group because fail_group writes the same code into each
    // one. It writes that code as the extension result, which is why the extension result is read
    // when the server result shows success.
    if (first.server_result() != ErrorValue::SUCCESS) return first.server_result();
    return static_cast<ErrorValue>(first.extension_result());
}

}  // namespace

// Hands the code back without storing it in the command, and fills in the reason only where the
// command has none, so a more specific reason set earlier survives. On success the command is left
// untouched.
ErrorValue merge_result_reason(ResultPair const& result, Command& command) {
    ErrorValue const code = result.result();
    if (code != ErrorValue::SUCCESS) {
        std::string const text = result.text();
        char const* const reason = command.reason();
        if (!text.empty() && (reason == nullptr || *reason == '\0')) command.set_reason(text);
    }
    return code;
}

// ---- ExtensionRequest

ExtensionRequest::ExtensionRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                                   uint64_t run_number)
    : handler_(handler), host_(handler.host()), context_(std::move(context)), request_data_(std::move(request)),
      run_number_(run_number), last_dispatch_(Timestamp::now()) {}

// Keeps the host's order and cuts the list after the first asynchronous listener. With Request,
// AsyncRequest, Request found, the first two are returned and the third gets nothing. So at most
// one asynchronous listener is in the result, and it is the last; dispatch_group and the counting
// in process() both build on this list and must agree on it.
std::vector<Listener> ExtensionRequest::receiving_listeners(char const* domain) const {
    std::vector<Listener> found =
        host_.get_listeners_of_types({ListenerType::AsyncRequest, ListenerType::Request}, domain);
    std::vector<Listener> receivers;
    receivers.reserve(found.size());
    for (Listener& record : found) {
        if (record.listener == nullptr) continue;
        // Read before the move below, which leaves the record's contents unspecified.
        bool const async = is_async_listener(record);
        receivers.push_back(std::move(record));
        if (async) break;
    }
    return receivers;
}

// A synchronous listener owes one answer per group, because call_listener answers for it as soon
// as it returns. An asynchronous one that answers per command owes as many as the group has
// commands: 3 commands, 3 answers. Otherwise, or when the cast fails, it owes 1.
uint64_t ExtensionRequest::expected_answers_of(Listener const& record, CommandGroup const& group) {
    if (!is_async_listener(record)) return 1;
    auto const* const listener = dynamic_cast<IOrvixSrvAsyncRequestListener const*>(record.listener);
    return listener != nullptr && listener->answers_per_command() ? group.size() : 1;
}

void ExtensionRequest::process() {
    // The listener lookups happen outside the mutex: they read the registry, which may call into the host.
    std::map<std::string, uint64_t> counts;
    for (auto const& [name, group] : request_data_->command_groups) {
        // An empty group is never dispatched, so it owes nothing.
        if (group.empty()) continue;
        uint64_t count = 0;
        std::vector<Listener> const receivers = receiving_listeners(name.c_str());
        for (Listener const& record : receivers) count += expected_answers_of(record, group);
        if (name == kServerDomain) {
            count += group.size();
        } else if (receivers.empty()) {
            // With no listener, dispatch_group fails the group and calls done() itself. That one
            // answer has to be counted, or done() would ignore it and the group would not be
            // finished. For comparison, one synchronous listener plus an asynchronous one
            // answering per command for 3 commands gives 1 + 3 = 4.
            count += 1;
        }
        counts[name] = count;
    }
    MutexLock const lock(mutex_);
    // The map is replaced as a whole, so no count from an earlier call is left over.
    expected_answers_ = std::move(counts);
}

void ExtensionRequest::set_expected_answers(std::string const& domain, uint64_t count) {
    MutexLock const lock(mutex_);
    expected_answers_[domain] = count;
}

uint64_t ExtensionRequest::expected_answers(std::string const& domain) const {
    MutexLock const lock(mutex_);
    auto const found = expected_answers_.find(domain);
    return found != expected_answers_.end() ? found->second : 0;
}

// Takes answers that come command by command. While more than one is owed, a call lowers the count
// and returns IGNORE; at exactly one the count is left alone, because done() takes that last
// answer off itself. With 3 owed, two calls bring the count to 1 and the third goes on to done().
// With none owed the call is ignored. The lock ends before done(), which takes mutex_ on its own.
ResultPair ExtensionRequest::command_done(Context const& context, CommandGroup* group, Command* command) {
    if (command != nullptr) command->set_processed_end(Timestamp::now());
    if (group == nullptr) return ErrorValue::IGNORE;
    {
        MutexLock const lock(mutex_);
        auto const found = expected_answers_.find(group->domain());
        uint64_t const owed = found != expected_answers_.end() ? found->second : 0;
        if (owed != 1) {
            if (owed > 1) --found->second;
            return ErrorValue::IGNORE;
        }
    }
    return done(context, group);
}

// Takes commands already flagged to be skipped out of the group before a listener sees it, and
// stores them under the position they had. The position also advances for a removed command: in A,
// B, C, D with B and D flagged, the stored positions are 1 and 3 and the listener gets A and C.
// answer_group puts them back.
void ExtensionRequest::withhold_answered_commands(std::string const& domain, CommandGroup& group) {
    MutexLock const lock(mutex_);
    std::map<uint64_t, Command>* withheld = nullptr;
    uint64_t position = 0;
    for (auto it = group.begin_vector(); it != group.end_vector(); ++position) {
        if ((command_state(*it) & kCommandStateSkip) == 0) {
            ++it;
            continue;
        }
        // The domain's entry is created with the first withheld command, so a group without any
        // leaves no empty entry behind.
        if (withheld == nullptr) withheld = &withheld_commands_[domain];
        withheld->emplace(position, std::move(*it));
        // remove() yields the iterator to go on with, hence no increment in this branch.
        it = group.remove(it);
    }
}

// Completes a group once its answer is in. Callers hold mutex_, since the withheld commands and
// last_dispatch_ are read here. Withheld commands go back first, so that the loop over the group
// covers them as well.
void ExtensionRequest::answer_group(Context const& context, CommandGroup& group) {
    uint32_t const flags = group.mapper()->state_flags();
    auto const withheld = withheld_commands_.find(group.domain());
    if (withheld != withheld_commands_.end()) {
        // Ascending positions: each one lands where it stood before the others after it were taken out.
        for (auto& [position, command] : withheld->second) {
            // With A and C left and commands stored for 1 and 3, the first insertion gives A, B, C
            // and the second A, B, C, D. Descending order would ask for position 3 while only two
            // commands are there.
            auto const at = group.insert(group.find(position), Command());
            at->swap(command);
        }
        withheld_commands_.erase(withheld);
    }
    bool const internal = (flags & kGroupFlagInternal) != 0;
    Timestamp const now = Timestamp::now();
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command& command = *group[i];
        // Paging set aside for a command is found by its mapper, handed back by swap and dropped
        // from the store, so it is restored once. This also applies to internal groups, which skip
        // everything after it.
        auto const parked = request_data_->saved_paging.find(command.mapper());
        if (parked != request_data_->saved_paging.end()) {
            if (command.paging() != nullptr) command.paging()->swap(parked->second);
            request_data_->saved_paging.erase(parked);
        }
        if (internal) continue;
        // A start of zero means no time was recorded, and an end before the start means the
        // command was not marked as done. With start 50 and end 0, both are replaced by the span
        // from the last dispatch to now.
        if (command.processed_start().nanoseconds() == 0 || command.processed_end() < command.processed_start()) {
            command.set_processed_start(last_dispatch_);
            command.set_processed_end(now);
        }
        finish_command(context, command, group, &host_.config_handler());
    }
    if (!internal) {
        Context listener_context = context;
        host_.requests().notify_global_request_listeners(request_data_->request_number, group, listener_context, true);
    }
}

bool ExtensionRequest::owes_answer(std::string const& domain) const {
    auto const found = expected_answers_.find(domain);
    return found != expected_answers_.end() && found->second > 0;
}

// Takes one answer off and tells whether this domain still owes more. The overload for a group
// tells whether any domain does, so the two are not interchangeable. A domain without a count
// yields false and is not added.
bool ExtensionRequest::take_answer(std::string const& domain) {
    auto const found = expected_answers_.find(domain);
    if (found == expected_answers_.end()) return false;
    if (found->second > 0) --found->second;
    return found->second > 0;
}

// The index operator adds a zero count for an unknown domain, which the test below leaves at zero
// instead of letting the unsigned value wrap around.
bool ExtensionRequest::take_answer(CommandGroup const& group) {
    uint64_t& owed = expected_answers_[group.domain()];
    if (owed > 0) --owed;
    return any_answer_owed();
}

bool ExtensionRequest::any_answer_owed() const {
    for (auto const& [name, count] : expected_answers_) {
        if (count > 0) return true;
    }
    return false;
}

// ---- AsyncRequest

AsyncRequest::AsyncRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                           uint64_t run_number)
    : ExtensionRequest(handler, std::move(context), std::move(request), run_number) {}

// The object has to be owned by a shared_ptr, because dispatch_group passes on shared_from_this().
std::shared_ptr<AsyncRequest> AsyncRequest::create(CommandHandler& handler, Context context,
                                                   std::shared_ptr<RequestData> request, uint64_t run_number) {
    return std::shared_ptr<AsyncRequest>(new AsyncRequest(handler, std::move(context), std::move(request), run_number));
}

// Records the failure only; it takes no answer off the count, so the caller still has to call
// done() for the group. The flag is added to those already set.
void ExtensionRequest::fail_group(CommandGroup& group, ResultPair const& result) {
    ICommandGroupMapper* const state = group.mapper();
    state->set_state_flags(state->state_flags() | kGroupServerError);
    std::string const text = result.text();
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command& command = *group[i];
        command.set_extension_result(static_cast<uint32_t>(result.result()));
        command.set_reason(text);
    }
}

// IGNORE means an asynchronous listener was handed the group; SUCCESS means there was none.
// Neither tells how the commands fared: a domain without listeners also returns SUCCESS, with
// INVALID_DOMAIN in its commands.
ErrorValue AsyncRequest::dispatch_group(Context const& context, CommandGroup* group) {
    if (group == nullptr) return ErrorValue::INVALID_POINTER;
    {
        // Guarded because answer_group, possibly on another thread, uses this time for commands
        // that carry none.
        MutexLock const lock(mutex_);
        last_dispatch_ = Timestamp::now();
    }
    std::vector<Listener> const receivers = receiving_listeners(group->domain());
    if (receivers.empty()) {
        if (std::string_view(group->domain()) == kServerDomain) {
            hold();
            handler_.run_group(shared_from_this(), *group, context, RunOptions{});
        } else {
            fail_group(*group, ResultPair(ErrorValue::INVALID_DOMAIN, group->domain()));
            done(context, group);
        }
        return ErrorValue::SUCCESS;
    }
    for (Listener const& record : receivers) {
        // The hold comes before the call, as the answer can arrive and finish the run before the
        // call returns.
        hold();
        call_listener(record, *group);
        if (is_async_listener(record)) return ErrorValue::IGNORE;
    }
    return ErrorValue::SUCCESS;
}

// The listener gets a copy of the context set to the group's domain, so context_ itself stays
// unchanged for the other groups.
void AsyncRequest::call_listener(Listener const& record, CommandGroup& group) {
    Context call_context = context_;
    call_context.set_domain(group.domain());
    withhold_answered_commands(group.domain(), group);
    if (!is_async_listener(record)) {
        gated_call(host_, record, &IOrvixSrvRequestListener::on_request, SyncRef<Context const&>(call_context),
                   SyncRef<CommandGroup*>(&group));
        // A synchronous listener has no way to answer later, so its return counts as the answer,
        // whatever the call's result was.
        done(call_context, &group);
        return;
    }
    IAsyncRequestResponse* const answer = this;
    ResultPair const result =
        gated_call(host_, record, &IOrvixSrvAsyncRequestListener::on_request, SyncRef<Context const&>(call_context),
                   SyncRef<IAsyncRequestResponse*>(answer), SyncRef<CommandGroup*>(&group));
    if (result.result() != ErrorValue::SUCCESS) {
        fail_group(group, result);
        // The group's listener will not answer: whatever it was counted for is settled with this one answer.
        set_expected_answers(group.domain(), 1);
        done(call_context, &group);
    }
}

// Counts one answer. Only the last one of a domain completes its group, and only the last of all
// domains finishes the run. With A owing 2 and B owing 1, the first answer for A returns IGNORE,
// the second completes A, and B's then completes B and calls finish_run, still under mutex_.
ResultPair AsyncRequest::done(Context const& context, CommandGroup* group) {
    if (group == nullptr) return ErrorValue::INVALID_POINTER;
    bool finished = false;
    {
        MutexLock const lock(mutex_);
        // A second answer for a group already answered (a listener that answers twice) would finish the run
        // again and start a second chain of runs beside the first.
        if (!owes_answer(group->domain())) return ErrorValue::IGNORE;
        if (take_answer(group->domain())) return ErrorValue::IGNORE;
        answer_group(context, *group);
        if (any_answer_owed()) return ErrorValue::SUCCESS;
        finish_run(context);
        finished = true;
    }
    // The last reference may go with the hold: nothing of the object is touched after it.
    if (finished) let_go();
    return ErrorValue::SUCCESS;
}

void AsyncRequest::finish_run(Context const& context) {
    (void)context;
    RequestData& request = *request_data_;
    request.finish_run();
    // The first run and read-write requests mark each group as changed by force, so the test below
    // does not depend on what the groups report. In later runs the groups' own states decide.
    bool const force = run_number_ == 0 || request.request_type == RequestData::kReadWrite;
    bool changed = false;
    for (auto& [name, group] : request.command_groups) {
        ICommandGroupMapper* const state = group.mapper();
        if (force) state->set_state(kChangeForce);
        if ((state->state() & kChangeUnchanged) == 0) changed = true;
    }
    // A login kept for the request only ends with it: its session goes, and the connection has its own back.
    auto const end_kept_login = [this] {
        // An empty session id means there is no login to end.
        Session session = context_.session();
        if (session.id()[0] != '\0') host_.login().logout(session, true, nullptr);
    };
    // A read-write request's ends before its answer goes out, so that the client's next request already finds
    // the connection's own session.
    bool const read_write = request.request_type == RequestData::kReadWrite;
    if (read_write && request.logout_after_answer) end_kept_login();
    bool const wanted = host_.requests().deliver_answer(
        context_, request_data_, changed ? AnswerDelivery::Everyone : AnswerDelivery::OwedSubscribers);
    // The exchange clears the request, so a stop is carried out once, and only after the answer
    // has been handed over for delivery.
    if (stop_requested_.exchange(false)) host_.lifecycle().stop(stop_status_.load());
    if (wanted && !read_write) {
        for (auto& [name, group] : request.command_groups) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                // Zero times count as not recorded, so answer_group fills in fresh ones in the
                // next run unless the commands get their own.
                group[i]->set_processed_start(Timestamp(0));
                group[i]->set_processed_end(Timestamp(0));
            }
        }
        handler_.schedule_request(context_, request_data_, run_number_ + 1);
        // The request lives on in its next run, so it is neither finished nor logged out here.
        return;
    }
    host_.sessions().finish_request(context_, request_data_);
    if (!read_write && request.logout_after_answer) end_kept_login();
}

// Only notes the wish; finish_run acts on it. The status is stored before the flag, so whoever
// sees the flag reads the status that belongs to it.
bool AsyncRequest::stop_after_answer(int32_t exit_status) {
    stop_status_.store(exit_status);
    stop_requested_.store(true);
    return true;
}

// ---- ApiCallbackRequest

ApiCallbackRequest::ApiCallbackRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                                       CommandGroup* caller_group, IAsyncExecCallback* callback, bool after_apply)
    : AsyncRequest(handler, std::move(context), std::move(request), 0), caller_group_(caller_group),
      callback_(callback), after_apply_(after_apply) {}

// A caller_group that is not null has to stay valid until the run ends, because done() swaps the
// first group's answer into it.
std::shared_ptr<ApiCallbackRequest> ApiCallbackRequest::create(CommandHandler& handler, Context context,
                                                               std::shared_ptr<RequestData> request,
                                                               CommandGroup* caller_group, IAsyncExecCallback* callback,
                                                               bool after_apply) {
    return std::shared_ptr<ApiCallbackRequest>(
        new ApiCallbackRequest(handler, std::move(context), std::move(request), caller_group, callback, after_apply));
}

ResultPair ApiCallbackRequest::done(Context const& context, CommandGroup* group) {
    // The run's last answer lets go of the object's hold; the caller of done keeps it alive until here.
    std::shared_ptr<AsyncRequest> const keep = shared_from_this();
    ResultPair const result = AsyncRequest::done(context, group);
    // A hold still in place means the run goes on. A group failed for lack of a listener takes no
    // hold, so the count of owed answers is checked as well, and reported_ keeps a further call
    // from reporting twice.
    if (is_held()) return result;
    {
        MutexLock const lock(mutex_);
        if (any_answer_owed() || reported_) return result;
        auto& groups = request_data_->command_groups;
        if (caller_group_ != nullptr && !groups.empty()) caller_group_->swap(groups.begin()->second);
        ErrorValue outcome = ErrorValue::SUCCESS;
        for (auto const& [name, each] : groups) {
            // After the swap the first group's answer is in the caller's group, so its failure has
            // to be looked up there.
            CommandGroup const& answered =
                caller_group_ != nullptr && &each == &groups.begin()->second ? *caller_group_ : each;
            if (ErrorValue const failed = group_failure(answered); failed != ErrorValue::SUCCESS) {
                outcome = failed;
                break;
            }
        }
        reported_ = outcome;
    }
    if (after_apply_) {
        // The host tells the callback once the configuration work of the request has finished too.
        host_.requests().set_exec_result(request_data_->id, *reported_);
    } else if (IAsyncExecCallback* const callback = callback_.exchange(nullptr)) {
        // Called without mutex_ held, and at most once, as the exchange has already emptied
        // callback_.
        callback->on_done(*reported_);
    }
    return result;
}

// ---- NestedAsyncRequest

NestedAsyncRequest::NestedAsyncRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                                       std::shared_ptr<RequestData> request)
    : AsyncRequest(handler, std::move(context), std::move(request), 0), parent_(std::move(parent)) {
    context_.set_subscription_id(0);
}

std::shared_ptr<NestedAsyncRequest> NestedAsyncRequest::create(CommandHandler& handler, NestedRequestParent parent,
                                                               Context context, std::shared_ptr<RequestData> request) {
    return std::shared_ptr<NestedAsyncRequest>(
        new NestedAsyncRequest(handler, std::move(parent), std::move(context), std::move(request)));
}

std::shared_ptr<NestedAsyncRequest> NestedAsyncRequest::create(CommandHandler& handler, NestedRequestParent parent,
                                                               Context context, std::string const& domain,
                                                               std::string const& command, Value write_value) {
    context.set_domain(domain.c_str());
    return create(handler, std::move(parent), std::move(context),
                  one_command_record(domain, command, std::move(write_value)));
}

std::shared_ptr<RequestData> NestedAsyncRequest::one_command_record(std::string const& domain,
                                                                    std::string const& command, Value write_value) {
    std::shared_ptr<RequestData> request = RequestData::create();
    // Being marked internal, the group gets no timing, no finish_command and no listener
    // notification in answer_group.
    internal_group(*request, domain).emplace(command).set_write_value(std::move(write_value));
    return request;
}

void NestedAsyncRequest::start() { start_groups(false); }

void NestedAsyncRequest::start_first_group() { start_groups(true); }

// Prepares in a fixed order: write access is checked first, then process() sets the counts, and
// only then are groups dispatched. A request without groups completes at once, so its parent is
// not left waiting for an answer that cannot come.
void NestedAsyncRequest::start_groups(bool first_only) {
    // Set before any dispatch, because a synchronous listener can complete this request, and with
    // it answer the parent, inside the loop below.
    if (parent_.parent) parent_.parent->set_deferred(true);
    auto& groups = request_data_->command_groups;
    if (groups.empty()) {
        complete(nullptr);
        return;
    }
    for (auto& [name, group] : groups) {
        Context group_context = context_;
        group_context.set_domain(name.c_str());
        host_.access().check_group_write_access(group_context, *request_data_, group);
        if (first_only) break;
    }
    process();
    for (auto& [name, group] : groups) {
        Context group_context = context_;
        group_context.set_domain(name.c_str());
        dispatch_group(group_context, &group);
        if (first_only) break;
    }
}

// Replaces the plain request's ending: nothing is delivered to a client and no further run is
// scheduled. Surplus answers are ignored here as well, but the count itself is lowered in
// complete().
ResultPair NestedAsyncRequest::done(Context const& context, CommandGroup* group) {
    if (group == nullptr) return ErrorValue::INVALID_POINTER;
    bool method_subsymbol = false;
    {
        MutexLock const lock(mutex_);
        if (!owes_answer(group->domain())) return ErrorValue::IGNORE;
        method_subsymbol = (group->mapper()->state_flags() & kGroupMethodSubsymbolAccess) != 0;
        if (!method_subsymbol) answer_group(context, *group);
    }
    if (method_subsymbol) {
        // A nested request asks for whole symbols; such an answer is not read, but it still ends the request.
        complete(group);
        return ErrorValue::UNEXPECTED;
    }
    // Runs without mutex_ and before complete() takes the answer off the count, so its work for
    // this group is done by the time finish() can run.
    on_group_answered(*group);
    complete(group);
    return ErrorValue::SUCCESS;
}

// Ends the request once, when the last answer is in; completed_ turns away later calls. The result
// of finish() decides whether the parent is answered now.
void NestedAsyncRequest::complete(CommandGroup* group) {
    bool answer = false;
    {
        MutexLock const lock(mutex_);
        if (completed_) return;
        // Without a group there is no answer to take off, and the call goes on only if nothing is
        // owed.
        if (group != nullptr ? take_answer(*group) : any_answer_owed()) return;
        completed_ = true;
        try {
            answer = finish();
        } catch (std::exception const& error) {
            // Left to the thread that delivered the last answer, the parent would never be answered.
            fail_parent(ResultPair(ErrorValue::UNEXPECTED, error.what()));
            answer = true;
        }
        outcome_ = answer;
    }
    if (answer) {
        // The count is released and flushed before the parent is answered, since that answer can
        // end the parent's run. Both happen outside mutex_.
        release_server_count(context_);
        answer_parent();
    }
    let_go();
}

// Empty until the request has completed; then true if the parent is answered on completion, false
// if finish() decided against it.
std::optional<bool> NestedAsyncRequest::outcome() const {
    MutexLock const lock(mutex_);
    return outcome_;
}

// An argument left out keeps what the parent's command already holds; without a command the call
// does nothing.
void NestedAsyncRequest::set_parent_result(ErrorValue result, std::optional<uint32_t> extension_result,
                                           std::optional<std::string> reason) {
    if (parent_.command == nullptr) return;
    parent_.command->mapper()->set_server_result(result);
    if (extension_result) parent_.command->set_extension_result(*extension_result);
    if (reason) parent_.command->set_reason(reason->c_str());
}

// The code goes into both the server result and the extension result. The reason is passed in any
// case, so an empty text replaces an earlier one.
void NestedAsyncRequest::fail_parent(ResultPair const& result) {
    std::string const text = result.text() != nullptr ? result.text() : "";
    set_parent_result(result.result(), static_cast<uint32_t>(result.result()), text);
}

uint32_t NestedAsyncRequest::parent_request_number() const {
    if (!parent_.parent) return 0;
    RequestData const* const data = parent_.parent->request_data();
    return data != nullptr ? data->request_number : 0;
}

ValueRecord const& NestedAsyncRequest::parent_user_groups() const {
    // Gives the returned reference something to refer to when there is no parent or it has no
    // data. Otherwise the reference goes into the parent's request data and is valid only as long
    // as that is.
    static ValueRecord const kNone;
    RequestData const* const data = parent_.parent ? parent_.parent->request_data() : nullptr;
    return data != nullptr ? data->user_groups : kNone;
}

ErrorValue NestedAsyncRequest::flush_server_configuration(Context const& context) {
    IOrvixSrvStorageExt* const storage = host_.storage();
    // Having no storage counts as success, so release_server_count logs nothing for it.
    if (storage == nullptr) return ErrorValue::SUCCESS;
    return storage->flush(context);
}

void NestedAsyncRequest::release_server_count(Context const& context) {
    if (!parent_.parent) return;
    uint32_t const number = parent_request_number();
    // The configuration is flushed only if a hash was removed for the parent's request number. A
    // failed flush is logged and does not change the parent's result.
    if (!host_.config_handler().remove_subscription_hash(kServerDomain, number)) return;
    Context flush_context = context;
    flush_context.set_domain(kServerDomain);
    flush_context.set_hash(number);
    ErrorValue const flushed = flush_server_configuration(flush_context);
    if (flushed == ErrorValue::SUCCESS) return;
    Log entry(Severity::Error, kServerConfigStoreError, kServerDomain);
    entry.add_parameter(error_value_message(flushed, false));
    entry.add_parameter(static_cast<int32_t>(flushed));
}

// Parent, context and group are all needed, but the command may be null: command_done then just
// sets no end time.
void NestedAsyncRequest::answer_parent() {
    if (!parent_.parent || parent_.context == nullptr || parent_.group == nullptr) return;
    // The parent counts this answer as the one its waiting command owes.
    parent_.parent->response()->command_done(*parent_.context, parent_.group, parent_.command);
}

// The result points into the running request instead of copying it, so the context, group and
// command must stay in place until the nested request has answered. Without a request, its data or
// a server group there is nothing to answer to, and the result is empty.
std::optional<NestedRequestParent> server_group_parent(CommandHandlerRequestPtr const& request, Command& command) {
    if (!request) return std::nullopt;
    RequestData* const data = request->request_data();
    if (data == nullptr) return std::nullopt;
    auto const found = data->command_groups.find(kServerDomain);
    if (found == data->command_groups.end()) return std::nullopt;
    return NestedRequestParent{request, &request->context(), &found->second, &command};
}

// Only the user groups are taken over from the running request; without one the record keeps those
// it was created with.
std::shared_ptr<RequestData> nested_record(CommandHandlerRequestPtr const& request) {
    std::shared_ptr<RequestData> record = RequestData::create();
    RequestData const* const running = request ? request->request_data() : nullptr;
    if (running != nullptr) record->user_groups = running->user_groups;
    return record;
}

// Reuses the domain's group if the record has one and creates it otherwise. The internal flag is
// added without clearing others.
CommandGroup& internal_group(RequestData& record, std::string const& domain) {
    CommandGroup& group = record.command_groups[domain];
    group.set_domain(domain.c_str());
    group.mapper()->set_state_flags(group.mapper()->state_flags() | kGroupFlagInternal);
    return group;
}

// The read value is swapped, not copied: the source is left with the target's former value and
// should not be read for its result afterwards.
void copy_command_outcome(Command& source, Command& target) {
    target.set_extension_result(source.extension_result());
    target.set_customer_data(source.customer_data());
    target.set_reason(source.reason());
    target.mapper()->set_server_result(source.server_result());
    target.read_value().swap(source.read_value());
}

// Uses only the group's first command. A failed run or an empty group returns early and leaves the
// target untouched. If the target holds SUCCESS and the command says ENTRY_NOT_FOUND,
// keep_on_not_found returns SUCCESS with the target unchanged; without it the target takes over
// ENTRY_NOT_FOUND and that is returned.
ErrorValue take_group_outcome(CommandGroup& group, Command& target, ErrorValue run_result, bool keep_on_not_found) {
    if (run_result != ErrorValue::SUCCESS) return run_result;
    if (group.size() == 0) return ErrorValue::UNEXPECTED;
    if (keep_on_not_found && group[0]->server_result() == ErrorValue::ENTRY_NOT_FOUND) return target.server_result();
    copy_command_outcome(*group[0], target);
    return target.server_result();
}

}  // namespace OrvixSrv
