#pragma once

// The request engine as the host sees it when an extension executes commands through the host. The engine
// sits above the host and reaches it directly; the host reaches the engine only through this face, which the
// command listener implements and the start-up hands to the host.

#include <chrono>
#include <memory>
#include <optional>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "requests/request_data.h"

namespace OrvixSrv {

class ISymbolStorage;

class IExecRunner {
public:
    IExecRunner() = default;
    IExecRunner(IExecRunner const&) = delete;
    IExecRunner& operator=(IExecRunner const&) = delete;
    virtual ~IExecRunner() = default;

    // Runs the request of an extension's group in the calling thread until it is answered. On success the
    // caller's group holds the answered commands and `context` the run's context; a request listener that
    // owes its answer longer than `listener_limit` (or a nested request longer than 5 s) ends the run with
    // SESSION_TIMEOUT and leaves the caller's group empty, since the commands are still in other hands.
    virtual ErrorValue run_exec(Context& context, std::shared_ptr<RequestData> const& request, CommandGroup& group,
                                std::chrono::milliseconds listener_limit) = 0;
    // Posts the run of the request to the host pool and returns. The answers go into `group`, which must
    // outlive the run; `callback` (may be null) hears the result, unless `request_id` is given: then the host
    // is told through RequestEntry::set_exec_result, and it tells the callback once the configuration work of
    // the request has finished.
    virtual void post_exec(Context const& context, std::shared_ptr<RequestData> request, CommandGroup* group,
                           IAsyncExecCallback* callback, std::optional<double> request_id) = 0;
};

// Moves `command` into `group`, whose domain becomes the one the symbol store gives the command's symbol:
// the server's own domain for configuration symbols, else the domain the symbol is mapped to. An unknown
// symbol sets the command's result to INVALID_SYMBOL and leaves the group without domain and command (the
// command stays with the caller). A command flagged AdminInit gives the group that flag.
void make_command_group(CommandGroup& group, Command* command, ISymbolStorage& symbols);

}  // namespace OrvixSrv
