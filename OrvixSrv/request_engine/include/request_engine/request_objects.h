#pragma once

// The request objects: one run of a RequestData through the server. A run knows its request, the Context it
// runs under and how many answers each domain still owes; domains answer through its IAsyncRequestResponse,
// on whatever thread they like, long after the call that handed them a group has returned.
//
// Every object is made shared and handed on as a shared pointer to ICommandHandlerRequest. While a domain
// still owes answers an AsyncRequest holds itself (`self_`), so listeners that keep only the response pointer
// never see it destroyed under them; the last answer of the run lets go of it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "config/listener.h"
#include "requests/request_data.h"

namespace OrvixSrv {

class CommandHandler;
class ExtHost;

// Bit of a command group's flag word that marks the internal group of a nested request: it is finished
// without the global request listeners and without command timing.
inline constexpr uint32_t kGroupFlagInternal = 0x80;
// Bit of a command's state word: its read value has been finished.
inline constexpr uint32_t kCommandStateAnswerFinished = 0x100000;

// Composes an error text from pieces.
class ResultPairBuilder {
public:
    explicit ResultPairBuilder(ErrorValue code) : code_(code) {}
    template <typename T>
    ResultPairBuilder& operator<<(T const& piece) {
        text_ << piece;
        return *this;
    }
    ResultPair to_result_pair() const { return ResultPair(code_, text_.str()); }

private:
    ErrorValue code_;
    std::ostringstream text_;
};

// The result's code; a failure's text becomes the command's reason unless the command has one already.
ErrorValue merge_result_reason(ResultPair const& result, Command& command);

class ICommandHandlerRequest {
public:
    ICommandHandlerRequest() = default;
    ICommandHandlerRequest(ICommandHandlerRequest const&) = delete;
    ICommandHandlerRequest& operator=(ICommandHandlerRequest const&) = delete;

    // Counts the answers every domain of the request owes; once per run, before the groups are dispatched.
    virtual void process() = 0;
    virtual RequestData* request_data() = 0;
    virtual Context& context() = 0;
    virtual void set_expected_answers(std::string const& domain, uint64_t count) = 0;
    // Set while a nested request answers for the server command being run.
    virtual void set_deferred(bool deferred) = 0;
    virtual bool is_deferred() const = 0;
    // Hands one group to the request listeners of its domain; IGNORE when the answer comes later.
    virtual ErrorValue dispatch_group(Context const& context, CommandGroup* group) = 0;
    virtual IAsyncRequestResponse* response() = 0;
    // Asks for the server's stop with that exit status once the request's answer has been handed to its
    // connections: the host hands no answer on once it is stopping, so a stop begun earlier would swallow
    // the answer of the command that asked for it. False when the request has no such moment; the caller
    // then stops the server itself.
    virtual bool stop_after_answer(int32_t exit_status) {
        static_cast<void>(exit_status);
        return false;
    }
    virtual ~ICommandHandlerRequest() = default;
};

using CommandHandlerRequestPtr = std::shared_ptr<ICommandHandlerRequest>;

// The state every request object shares.
class ExtensionRequest : public ICommandHandlerRequest, public IAsyncRequestResponse {
public:
    ExtensionRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                     uint64_t run_number);

    void process() override EXCLUDES(mutex_);
    RequestData* request_data() override { return request_data_.get(); }
    std::shared_ptr<RequestData> const& shared_request_data() const noexcept { return request_data_; }
    Context& context() override { return context_; }
    void set_expected_answers(std::string const& domain, uint64_t count) override EXCLUDES(mutex_);
    // The answers the domain still owes; 0 for a domain of no group.
    uint64_t expected_answers(std::string const& domain) const EXCLUDES(mutex_);
    void set_deferred(bool deferred) override { deferred_.store(deferred); }
    bool is_deferred() const override { return deferred_.load(); }
    IAsyncRequestResponse* response() override { return this; }
    uint64_t run_number() const noexcept { return run_number_; }

    // One command of a group answered: the last answer the domain owes finishes the group through done.
    ResultPair command_done(Context const& context, CommandGroup* group, Command* command) override EXCLUDES(mutex_);

protected:
    // The listeners that receive a group of the domain, in registry order: the synchronous request
    // listeners up to the first asynchronous one, and that one. Only these owe an answer: a group goes to
    // one asynchronous listener at most.
    std::vector<Listener> receiving_listeners(char const* domain) const;
    // What one receiving listener owes for the group.
    static uint64_t expected_answers_of(Listener const& record, CommandGroup const& group);

    // Takes out the commands that carry their answer already (Skip), keyed by their position.
    void withhold_answered_commands(std::string const& domain, CommandGroup& group) EXCLUDES(mutex_);
    // Puts the withheld commands back, restores paging and finishes every command of the group.
    void answer_group(Context const& context, CommandGroup& group) REQUIRES(mutex_);
    bool owes_answer(std::string const& domain) const REQUIRES(mutex_);
    // Counts the domain down (never below 0); true while it still owes answers.
    bool take_answer(std::string const& domain) REQUIRES(mutex_);
    // The group's answer taken: its domain counted down (never below 0; a domain the table lacks joins it
    // with 0); true while any domain of the request still owes answers.
    bool take_answer(CommandGroup const& group) REQUIRES(mutex_);
    bool any_answer_owed() const REQUIRES(mutex_);
    // Every command carries the failure as its extension result and reason; the group is flagged ServerError.
    static void fail_group(CommandGroup& group, ResultPair const& result);

    CommandHandler& handler_;
    ExtHost& host_;
    std::atomic<bool> deferred_{false};
    mutable Mutex mutex_;
    Context context_;
    std::shared_ptr<RequestData> request_data_;
    uint64_t run_number_;
    std::map<std::string, uint64_t> expected_answers_ GUARDED_BY(mutex_);
    // Wall-clock times: the answers write a command's processed times as dates.
    Timestamp last_dispatch_ GUARDED_BY(mutex_);
    std::map<std::string, std::map<uint64_t, Command>> withheld_commands_ GUARDED_BY(mutex_);
};

// One run of a client request or subscription.
class AsyncRequest : public ExtensionRequest, public std::enable_shared_from_this<AsyncRequest> {
public:
    static std::shared_ptr<AsyncRequest> create(CommandHandler& handler, Context context,
                                                std::shared_ptr<RequestData> request, uint64_t run_number);

    ErrorValue dispatch_group(Context const& context, CommandGroup* group) override EXCLUDES(mutex_);
    // The whole group answered. While the domain owes more, or another domain does, IGNORE or SUCCESS; the
    // last answer of the run hands the request to the host and schedules the next run of a subscription.
    ResultPair done(Context const& context, CommandGroup* group) override EXCLUDES(mutex_);

    // Whether a domain still holds the object for an answer.
    bool is_held() const { return std::atomic_load(&self_) != nullptr; }
    // The run that answers the request stops the server after the hand-over.
    bool stop_after_answer(int32_t exit_status) override;

protected:
    AsyncRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request, uint64_t run_number);

    void hold() { std::atomic_store(&self_, shared_from_this()); }
    void let_go() { std::atomic_store(&self_, std::shared_ptr<AsyncRequest>()); }
    // Calls one receiving listener with the group.
    void call_listener(Listener const& record, CommandGroup& group);
    // The run is complete: statistics, hand-over to the host, the next run or the end of the request.
    void finish_run(Context const& context) REQUIRES(mutex_);

private:
    std::shared_ptr<AsyncRequest> self_;
    // Set by a command of the run that stops the server; the status is written before the mark.
    std::atomic<int32_t> stop_status_{0};
    std::atomic<bool> stop_requested_{false};
};

// The request of an extension's asynchronous execution of a command group: when the run is complete the
// caller's group gets the answers and the callback the first failure of the groups (in completion mode 1 the
// host gets it, and tells the callback once the configuration work of the request has finished).
class ApiCallbackRequest : public AsyncRequest {
public:
    static std::shared_ptr<ApiCallbackRequest> create(CommandHandler& handler, Context context,
                                                      std::shared_ptr<RequestData> request, CommandGroup* caller_group,
                                                      IAsyncExecCallback* callback, bool after_apply);

    ResultPair done(Context const& context, CommandGroup* group) override;
    // Set once the callback has been told; the result it was given.
    std::optional<ErrorValue> reported() const { return reported_; }

private:
    ApiCallbackRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                       CommandGroup* caller_group, IAsyncExecCallback* callback, bool after_apply);

    CommandGroup* caller_group_;
    std::atomic<IAsyncExecCallback*> callback_;
    // Completion mode 1: the host, not the callback, hears the result.
    bool after_apply_;
    std::optional<ErrorValue> reported_;
};

// Who waits for a nested request: the request, its run's context and the group and command it answers for.
struct NestedRequestParent {
    CommandHandlerRequestPtr parent;
    Context* context = nullptr;
    CommandGroup* group = nullptr;
    Command* command = nullptr;
};

// A request that a server command issues to other domains while the client's request waits. The commands
// that issue nested requests override the two steps: `on_group_answered` for each answered group, outside the
// request's lock, and `finish`, once every group has answered, under it. Once `finish` answers true the
// parent's count on the server domain is released (the server configuration is flushed when it was the
// last one) and the parent is told that its command is answered.
class NestedAsyncRequest : public AsyncRequest {
public:
    // Form A: the given record.
    static std::shared_ptr<NestedAsyncRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                      Context context, std::shared_ptr<RequestData> request);
    // Form B: a fresh record with one internal group of `domain` holding one command.
    static std::shared_ptr<NestedAsyncRequest> create(CommandHandler& handler, NestedRequestParent parent,
                                                      Context context, std::string const& domain,
                                                      std::string const& command, Value write_value);
    // The record of form B: one group of `domain`, flagged internal, holding `command` with `write_value`.
    static std::shared_ptr<RequestData> one_command_record(std::string const& domain, std::string const& command,
                                                           Value write_value);

    // Marks the parent deferred, then checks, counts and dispatches every group (only the first with
    // `start_first_group`). A request without groups completes at once.
    void start();
    void start_first_group();

    // One group answered. A group that asks for a method's sub-symbol is not taken: the request completes
    // without it and the domain hears UNEXPECTED.
    ResultPair done(Context const& context, CommandGroup* group) override EXCLUDES(mutex_);
    // Its answer goes to the parent command, not to a connection: the command stops the server itself.
    bool stop_after_answer(int32_t) override { return false; }

    NestedRequestParent const& parent() const noexcept { return parent_; }
    // Set once the request has completed; whether the parent was told.
    std::optional<bool> outcome() const EXCLUDES(mutex_);

protected:
    NestedAsyncRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                       std::shared_ptr<RequestData> request);

    // One answered group of the nested request; runs without the request's lock.
    virtual void on_group_answered(CommandGroup& group) EXCLUDES(mutex_) { (void)group; }
    // Every group has answered: whether the parent's command is answered now. A std::exception thrown out
    // of it answers the parent's command UNEXPECTED with the exception's text.
    virtual bool finish() REQUIRES(mutex_) { return true; }

    // Takes `group`'s answer (none for a request without groups); once nothing is owed any more, runs
    // `finish` and, when it answers true, releases the parent's count and tells the parent. Runs its end once.
    void complete(CommandGroup* group) EXCLUDES(mutex_);
    // The parent command's outcome, written as the server's command loop writes it: the result through its
    // mapper, and the extension result and the reason when given.
    void set_parent_result(ErrorValue result, std::optional<uint32_t> extension_result,
                           std::optional<std::string> reason);
    // The parent command fails with the result as its result and extension result, and the text as reason.
    void fail_parent(ResultPair const& result);
    // Makes the server's configuration durable through the storage extension (SUCCESS without one).
    virtual ErrorValue flush_server_configuration(Context const& context);
    // Releases one count of the parent's request on the server domain and, when that was the last one,
    // flushes the server configuration with `context`'s domain made the server's and its hash the parent's
    // request number; a failed flush is logged as SERVER_CONFIG_STORE_ERROR.
    void release_server_count(Context const& context);
    // The number the parent's request counts its server configuration work under; 0 without a parent.
    uint32_t parent_request_number() const;
    // The user groups the parent's request runs with (empty ones without a parent).
    ValueRecord const& parent_user_groups() const;

    NestedRequestParent parent_;

private:
    void start_groups(bool first_only);
    // Tells the parent that its command is answered.
    void answer_parent();

    bool completed_ GUARDED_BY(mutex_) = false;
    std::optional<bool> outcome_ GUARDED_BY(mutex_);
};

// The parent link of a nested request that a server command starts: none when the request holds no group of
// the server domain.
std::optional<NestedRequestParent> server_group_parent(CommandHandlerRequestPtr const& request, Command& command);
// A fresh record for a nested request of the running request, with the user groups it runs with.
std::shared_ptr<RequestData> nested_record(CommandHandlerRequestPtr const& request);
// The record's group of `domain`, flagged internal; made when the record has none.
CommandGroup& internal_group(RequestData& record, std::string const& domain);
// Copies what `source` answered into `target` (extension result, customer data, reason, and the result through
// the target's mapper), then swaps their read values.
void copy_command_outcome(Command& source, Command& target);
// The outcome of a group run for one command in `target`: a failed run's result as it is; UNEXPECTED for an
// empty group; with `keep_on_not_found`, the target's own result when the first command found no entry;
// otherwise the first command's outcome, copied, and the target's server result.
ErrorValue take_group_outcome(CommandGroup& group, Command& target, ErrorValue run_result, bool keep_on_not_found);

}  // namespace OrvixSrv
