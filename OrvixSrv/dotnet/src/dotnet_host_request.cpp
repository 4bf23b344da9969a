/*
 * Turns an "exec" message from a .NET process into a command group, runs it on a thread pool and
 * writes the outcome back into the same message. run_host_exec checks the arguments, builds the
 * group and registers a HostRequest under the message id before starting it. start posts one job
 * whose closure shares ownership of the request and the group; done then fills in the answer on
 * the pool thread and sends it. The request holds its process only weakly, so when the process has
 * gone the run ends without an answer.
 */
#include "dotnet_host_request.h"

#include <string>
#include <utility>
#include <variant>

#include "Helper/symbol_lookup.h"
#include "Helper/threading.h"
#include "WebSrv/command_host.h"
#include "config/symbol_storage.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {

namespace {

constexpr uint32_t kCommandAdminInit = static_cast<uint32_t>(CommandStateFlag::AdminInit);
constexpr uint32_t kGroupAdminInit = static_cast<uint32_t>(CommandGroupFlag::AdminInit);

}  // namespace

ErrorValue add_single_command(CommandGroup& group, Command& command, ISymbolStorage& symbols) {
    bool is_config = false;
    String const mapped = symbols.symbol_domain(symbol_base_name(command.name()).c_str(), is_config);
    // A std::string must not be built from a null pointer, so a symbol without a domain name
    // becomes the empty text tested below.
    std::string const domain = mapped.name() != nullptr ? mapped.name() : "";
    if (domain.empty() && !is_config) {
        command.set_server_result(ErrorValue::INVALID_SYMBOL);
        return ErrorValue::INVALID_SYMBOL;
    }
    group.set_domain(is_config ? kServerDomain : domain.c_str());
    if ((command.mapper()->state_flags() & kCommandAdminInit) != 0) group.mapper()->set_state_flags(kGroupAdminInit);
    // The swap leaves the caller's command with the contents of a fresh Command, so its name and
    // flags have to be read before this step.
    group.add(Command())->swap(command);
    return ErrorValue::SUCCESS;
}

HostRequest::HostRequest(std::shared_ptr<sep::ProcessResponse> message, std::weak_ptr<ExtensionProcessDotnet> process,
                         bool single_command, Context context)
    : message_(std::move(message)), process_(std::move(process)), single_command_(single_command),
      context_(std::move(context)) {}

void HostRequest::start(ExtensionProcessDotnet& process, CommandGroup group) {
    ICommandHost* const command_host = process.command_host();
    IOrvixSrvExtHost* const host = process.host();
    if (host == nullptr || (command_host != nullptr && command_host->is_stopping())) {
        abandon(process);
        return;
    }
    // The host's exec marks the group as an API call and takes the rights of the context's session from the
    // server's own records; it blocks, so it runs as one job of the host pool.
    Threading& pool = command_host != nullptr ? command_host->threading() : process.pool();
    std::shared_ptr<HostRequest> const self = shared_from_this();
    // The job and done work on this one group, so done sees what exec wrote into it. Captured by
    // value, the group would be const inside the lambda.
    auto shared_group = std::make_shared<CommandGroup>(std::move(group));
    pool.post([self, host, shared_group] {
        Context context = self->context_;
        ErrorValue const result = host->exec(context, shared_group.get());
        self->done(result, *shared_group);
    });
}

void HostRequest::done(ErrorValue result, CommandGroup& group) {
    std::shared_ptr<ExtensionProcessDotnet> const process = process_.lock();
    if (process == nullptr) {
        message_->command.set_return_value(ErrorValue::EXTENSION_CONNECT);
    } else if (!message_->command.has_arguments) {
        message_->command.set_return_value(ErrorValue::UNEXPECTED);
    } else {
        // The run's own result; SUCCESS when the machinery ran the commands, whatever each of them answered.
        message_->command.set_return_value(result);
        if (single_command_) {
            message_->command.arguments["command"] =
                group.empty() ? sep::TypedValue(Command()) : sep::TypedValue(*group[0]);
        } else {
            message_->command.arguments["commands"] = sep::TypedValue(group);
        }
        // The id is released before the answer leaves, so a process that reuses it on reading the
        // answer does not meet ID_IN_USE. The job's own reference keeps this object alive
        // meanwhile.
        process->end_host_request(message_->id);
        process->send_answer(*message_, sep::kDefaultMessageFlags | sep::kWithReadValue);
    }
    // Stored last on all three paths, so whoever sees finished() return true finds the return
    // value already set.
    finished_.store(true);
}

void HostRequest::abandon(ExtensionProcessDotnet const& process) const {
    process.log_request_error(Severity::Error, "ERROR_EXTENSION_CONTAINER_SEND_RESPONSE_FAILED", message_->command,
                              {std::to_string(static_cast<int32_t>(ErrorValue::UNEXPECTED))});
}

bool run_host_exec(ExtensionProcessDotnet& process, std::shared_ptr<sep::ProcessResponse> const& message,
                   Context const& context) {
    sep::ProcessCommand& command = message->command;
    auto fail = [&message](ErrorValue code, std::string text) {
        message->set_error(sep::ErrorInfo(code, std::move(text)));
        return false;
    };
    if (!command.has_arguments) return fail(ErrorValue::INVALID_POINTER, "Arguments cannot be null.");
    CommandGroup group;
    bool single = false;
    if (auto const one = command.arguments.find("command"); one != command.arguments.end()) {
        auto const* given = std::get_if<Command>(&one->second.value());
        // The declared type name and the value actually held must agree; either one alone is not
        // enough to go on.
        if (one->second.type() != "Command" || given == nullptr) return fail(ErrorValue::TYPE_MISMATCH, "command");
        ICommandHost* const command_host = process.command_host();
        ISymbolStorage* const symbols = command_host != nullptr ? command_host->symbol_storage() : nullptr;
        if (symbols == nullptr) return fail(ErrorValue::INVALID_SYMBOL, "");
        // add_single_command swaps the contents out of its argument, and the message keeps its own
        // command until done replaces it with the executed one.
        Command copy(*given);
        ErrorValue const added = add_single_command(group, copy, *symbols);
        if (added != ErrorValue::SUCCESS) return fail(added, "");
        single = true;
    } else if (auto const many = command.arguments.find("commands"); many != command.arguments.end()) {
        auto const* given = std::get_if<CommandGroup>(&many->second.value());
        if (many->second.type() != "CommandGroup" || given == nullptr)
            return fail(ErrorValue::TYPE_MISMATCH, "commands");
        // A group is taken as it was sent: the symbol lookup and the domain choice above apply to
        // a single command only.
        group = *given;
    } else {
        return fail(ErrorValue::KEY_MISSING, "Arguments must contain an entry with key 'command' or 'commands'.");
    }
    auto const request = std::make_shared<HostRequest>(message, process.weak_from_this(), single, context);
    // Registered before start, since the job may reach done on a pool thread before start returns.
    // A duplicate id is refused here, before any command has run.
    if (!process.register_host_request(message->id, request))
        return fail(ErrorValue::ID_IN_USE, std::to_string(message->id));
    request->start(process, std::move(group));
    return true;
}

}  // namespace OrvixSrv
