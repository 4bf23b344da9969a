#pragma once

// The server's command listener: the one listener of type Command of the server domain. The session
// manager tells it of every request it has registered; it gives a subscription its id and posts the
// request's runs on the host pool, the first at once and each further run of a subscription after the
// previous one has completed and its interval has passed, so runs of one subscription never overlap.
//
// It also owns the run itself (`run_request`), the one-group dispatch (`run_group`, `run_extension_group`)
// and the server domain's command loop (`run_server_group`) over the server command table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Helper/threading.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "host/exec_runner.h"
#include "host/server_listeners.h"
#include "request_engine/request_objects.h"
#include "requests/request_data.h"

namespace OrvixSrv {

class ExtHost;
class IDomain;

// What a run hands down to the configuration commands of the server domain: the request id, when the run
// has one.
struct RunOptions {
    std::optional<double> request_id;
};

class CommandHandler;

// A built-in command of the server domain. Its result becomes the command's result; its answer goes into
// the command's read value.
using ServerCommandHandler = ErrorValue (*)(CommandHandler& handler, Context const& context,
                                            CommandHandlerRequestPtr const& request, Command& command);

// Command name -> handler, in byte-wise name order; built once, never changed.
std::map<std::string, ServerCommandHandler> const& server_command_table();

// The log entries of the command listener.
inline constexpr char kLogIntervalZero[] = "ERROR_INTERVAL_ZERO";
inline constexpr char kLogRequestStart[] = "REQUEST_START";
inline constexpr char kLogRequestInterrupted[] = "REQUEST_INTERRUPTED";

class CommandHandler : public IOrvixSrvCommandListener,
                       public IExecRunner,
                       public std::enable_shared_from_this<CommandHandler> {
public:
    // The shortest pause between two runs of a subscription: it bounds the load of one whose interval is 0.
    static constexpr uint32_t kMinimumInterval = 5;

    explicit CommandHandler(ExtHost& host);

    ExtHost& host() noexcept { return host_; }

    // Starts a request the session manager registered under the hash and runs its first run in the calling
    // job (a host-pool job: the session manager posts this call); always SUCCESS.
    ErrorValue on_command(Context const& context, unsigned request_hash) override;
    // Posts one run: run 0 at once, every later one after max(interval, 5) ms.
    void schedule_request(Context const& context, std::shared_ptr<RequestData> const& request, uint64_t run_number);
    // The job of one run.
    void on_request_timer(TimerError error, Context const& context, std::shared_ptr<RequestData> const& request,
                          uint64_t run_number);

    // Runs every command group of one request; the first failure of a group, PROTOCOL without groups.
    ErrorValue run_request(CommandHandlerRequestPtr request, Context context, RunOptions options);
    // Runs one group: the group checks, then the server's own loop or the domain's request listeners. A group
    // that fails before it runs is answered at once.
    ResultPair run_group(CommandHandlerRequestPtr const& request, CommandGroup& group, Context const& context,
                         RunOptions const& options);
    // The domain's state, then its request listeners.
    ResultPair run_extension_group(CommandHandlerRequestPtr const& request, Context const& context, CommandGroup& group,
                                   std::shared_ptr<IDomain> const& domain);
    // The server domain's group: its configuration commands, then every other command through the table,
    // then the flush of the server configuration when the request was the last one holding changes.
    ResultPair run_server_group(CommandHandlerRequestPtr const& request, CommandGroup& group,
                                RunOptions const& options);

    // ---- IExecRunner: the commands extensions execute through the host

    // A SyncRequest run in the calling thread; a deferred run (a server command waiting for a nested
    // request) is waited for at most kDeferredAnswerLimit.
    ErrorValue run_exec(Context& context, std::shared_ptr<RequestData> const& request, CommandGroup& group,
                        std::chrono::milliseconds listener_limit) override;
    // An ApiCallbackRequest run posted to the host pool.
    void post_exec(Context const& context, std::shared_ptr<RequestData> request, CommandGroup* group,
                   IAsyncExecCallback* callback, std::optional<double> request_id) override;

    static constexpr std::chrono::milliseconds kDeferredAnswerLimit{5000};

    // Subscription ids given out so far.
    uint32_t subscription_count() const noexcept { return subscription_counter_.load(); }

private:
    // run_extension_group, telling whether the group went to the domain's listeners (then its answer comes
    // through the request object, and the dispatch must not answer it again).
    ResultPair run_extension_group(CommandHandlerRequestPtr const& request, Context const& context, CommandGroup& group,
                                   std::shared_ptr<IDomain> const& domain, bool& dispatched);
    // Every command carries the result; the group is collected at once.
    void answer_failed_group(CommandHandlerRequestPtr const& request, CommandGroup& group, Context const& context,
                             ResultPair const& result);
    // Refreshes a subscription's cached user groups when the server configuration changed since they were read.
    void refresh_user_groups(RequestData& request, Context& context);

    ExtHost& host_;
    std::atomic<uint32_t> subscription_counter_{0};
};

}  // namespace OrvixSrv
