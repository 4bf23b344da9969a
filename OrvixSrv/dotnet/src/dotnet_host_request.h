#pragma once

// The command runs a .NET process asks for with the host call "exec" (or "execute"): one command or a
// command group, run through the host's request machinery as a client's request would be (the group marked
// as an API call, the rights those of the session the server knows for the context), and answered with the
// executed commands once the run has ended.

#include <atomic>
#include <memory>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "dotnet/extension_process_dotnet.h"

namespace OrvixSrv {

class ISymbolStorage;

// A time-span setting (a time span or its text) in whole milliseconds; 0 for anything else.
int64_t setting_milliseconds(ConstValueRef value);

// Moves `command` into the empty `group` under the domain of its configured symbol (the server's own domain
// for a configuration symbol); INVALID_SYMBOL, also as the command's result, when the symbol is not
// configured. A command flagged AdminInit makes the group AdminInit only.
ErrorValue add_single_command(CommandGroup& group, Command& command, ISymbolStorage& symbols);

class HostRequest : public std::enable_shared_from_this<HostRequest> {
public:
    HostRequest(std::shared_ptr<sep::ProcessResponse> message, std::weak_ptr<ExtensionProcessDotnet> process,
                bool single_command, Context context);

    // Runs `group` on the host pool; a stopping host abandons the request instead.
    void start(ExtensionProcessDotnet& process, CommandGroup group);
    // The run ended with `result`: the executed commands go back to the process in the message.
    void done(ErrorValue result, CommandGroup& group);
    // Logs that the process will get no answer.
    void abandon(ExtensionProcessDotnet const& process) const;
    bool finished() const noexcept { return finished_.load(); }

private:
    std::shared_ptr<sep::ProcessResponse> const message_;
    std::weak_ptr<ExtensionProcessDotnet> const process_;
    bool const single_command_;
    Context const context_;
    std::atomic<bool> finished_{false};
};

// The "exec" handler: true when a run was started (its answer follows), false when `message` now carries
// the error to answer at once.
bool run_host_exec(ExtensionProcessDotnet& process, std::shared_ptr<sep::ProcessResponse> const& message,
                   Context const& context);

}  // namespace OrvixSrv
