// Commands that extensions (and the server itself) execute through the host, exactly as if a client had sent
// them: the same access checks, the same run through the request engine, the answers back in the caller's
// commands. The synchronous forms block the calling thread; the asynchronous one runs on the host pool and
// tells the extension's callback.

#include <string>
#include <string_view>
#include <utility>

#include "Helper/symbol_lookup.h"
#include "host/exec_runner.h"
#include "host/ext_host.h"
#include "host/request_entry.h"
#include "host_names.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

constexpr uint32_t kGroupAdminInit = static_cast<uint32_t>(CommandGroupFlag::AdminInit);
constexpr uint32_t kGroupApiCall = static_cast<uint32_t>(CommandGroupFlag::ApiCall);
constexpr uint32_t kCommandAdminInit = static_cast<uint32_t>(CommandStateFlag::AdminInit);

void tell(IAsyncExecCallback* callback, ErrorValue result) {
    if (callback != nullptr) callback->on_done(result);
}

}  // namespace

void make_command_group(CommandGroup& group, Command* command, ISymbolStorage& symbols) {
    bool is_config = false;
    String const mapped = symbols.symbol_domain(symbol_base_name(command->name()).c_str(), is_config);
    char const* const domain = mapped.name();
    if (domain == nullptr || *domain == '\0') {
        command->set_server_result(ErrorValue::INVALID_SYMBOL);
        return;
    }
    group.set_domain(is_config ? kServerDomain : domain);
    if ((command->mapper()->state_flags() & kCommandAdminInit) != 0) {
        group.mapper()->set_state_flags(group.mapper()->state_flags() | kGroupAdminInit);
    }
    group.add(std::move(*command));
}

void RequestEntry::set_exec_runner(std::shared_ptr<IExecRunner> runner) {
    std::atomic_store(&exec_runner_, std::move(runner));
}

ErrorValue RequestEntry::exec(Context const& context, Command* command) {
    if (host_.is_stopping()) return ErrorValue::FINISHED;
    if (command == nullptr) return ErrorValue::INVALID_PARAMETER;
    CommandGroup group;
    make_command_group(group, command, host_.config_handler());
    Context run_context = context;
    // Through the host's slot, as an extension's own call would go.
    ErrorValue const result = host_.exec(run_context, &group);
    if (group.empty()) {
        // A run that timed out leaves its commands with the listener that still owes the answer; the caller
        // hears the time-out rather than a bare "unexpected".
        return result == ErrorValue::SESSION_TIMEOUT ? result : ErrorValue::UNEXPECTED;
    }
    Command& answered = *group[0];
    if (result != ErrorValue::SUCCESS || group.result() != 0) {
        if (answered.extension_result() == 0) answered.set_extension_result(group.result());
        answered.mapper()->set_server_result(result);
        std::string const reason = answered.reason() != nullptr ? answered.reason() : "";
        answered.set_reason(reason);
    }
    bool const server_command =
        std::string_view(answered.domain() != nullptr ? answered.domain() : "") == kServerDomain;
    if (answered.extension_result() != 0 && (!server_command || answered.result() == ErrorValue::SUCCESS)) {
        answered.mapper()->set_server_result(ErrorValue::EXTENSION);
    }
    command->swap(answered);
    return result;
}

ErrorValue RequestEntry::exec(Context& context, CommandGroup* group) {
    if (host_.is_stopping()) return ErrorValue::FINISHED;
    if (group == nullptr) return ErrorValue::INVALID_PARAMETER;
    ErrorValue const checked = check_exec_admin_password(context, group);
    if (checked != ErrorValue::SUCCESS) return checked;
    std::shared_ptr<IExecRunner> const runner = std::atomic_load(&exec_runner_);
    // Before the start-up has joined the request engine to the host nothing could run the commands.
    if (!runner) return ErrorValue::INIT;
    std::shared_ptr<RequestData> const request = make_exec_request(context, group);
    std::string const domain = context.domain() != nullptr ? context.domain() : "";
    ErrorValue const result = runner->run_exec(context, request, *group, exec_listener_limit());
    context.set_domain(domain.c_str());
    return result;
}

void RequestEntry::exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                              char const* name, AsyncExecCompletionMode mode) {
    if (host_.is_stopping()) return tell(callback, ErrorValue::FINISHED);
    if (group == nullptr || name == nullptr || *name == '\0') return tell(callback, ErrorValue::INVALID_PARAMETER);
    {
        DomainRegistry& domains = host_.domain_registry();
        MutexLock const lock(domains.mutex());
        auto const found = domains.entries().find(name);
        if (found == domains.entries().end() || found->second.status != DomainEntryStatus::Online) {
            return tell(callback, ErrorValue::INVALID_DOMAIN);
        }
    }
    // From here the callback is the host's: an unload of the extension tells it FINISHED and cuts it off,
    // so nothing reaches an extension that is gone.
    if (callback != nullptr) callback = CancellableCallbackWrapper::create(cancellable_callbacks_, name, callback);
    ErrorValue const checked = check_exec_admin_password(context, group);
    if (checked != ErrorValue::SUCCESS) return tell(callback, checked);
    std::shared_ptr<IExecRunner> const runner = std::atomic_load(&exec_runner_);
    if (!runner) return tell(callback, ErrorValue::INIT);

    std::shared_ptr<RequestData> request = make_exec_request(context, group);
    double const id = request->id;
    std::optional<double> request_id;
    if (mode == AsyncExecCompletionMode::ConfigurationApplied && callback != nullptr) {
        {
            MutexLock const lock(pending_completions_mutex_);
            pending_completions_[id].callback = callback;
        }
        host_.config_handler().on_commits_done(id, [this, id] {
            PendingCompletion completion;
            {
                MutexLock const lock(pending_completions_mutex_);
                auto const found = pending_completions_.find(id);
                if (found == pending_completions_.end()) return;
                completion = found->second;
                pending_completions_.erase(found);
            }
            tell(completion.callback, completion.result);
        });
        request_id = id;
        callback = nullptr;
    }
    runner->post_exec(context, std::move(request), group, callback, request_id);
}

void RequestEntry::set_exec_result(double request_id, ErrorValue result) {
    {
        MutexLock const lock(pending_completions_mutex_);
        auto const found = pending_completions_.find(request_id);
        if (found != pending_completions_.end()) found->second.result = result;
    }
    host_.config_handler().complete_pending_callback(request_id);
}

std::shared_ptr<RequestData> RequestEntry::make_exec_request(Context const& context, CommandGroup* group) {
    std::shared_ptr<RequestData> request = RequestData::create();
    request->id = request->request_number;
    char const* const domain = group->domain() != nullptr ? group->domain() : "";
    CommandGroup& own = request->command_groups[domain];
    own.set_domain(domain);
    // The caller's group stays empty until the answer is moved back into it.
    own.swap(*group);
    own.mapper()->set_state_flags(own.mapper()->state_flags() | kGroupApiCall);
    host_.config_handler().get_session_user_groups(context.session(), request->user_groups);
    return request;
}

ErrorValue RequestEntry::check_exec_admin_password(Context const& context, CommandGroup* group) {
    if ((group->mapper()->state_flags() & kGroupAdminInit) != 0) return ErrorValue::SUCCESS;
    Command* const first = group->empty() ? nullptr : (*group)[0];
    if (first != nullptr && (first->name() == nullptr || std::string_view(first->name()) != kFirstPasswordCommand)) {
        return static_cast<ErrorValue>(group->result());
    }
    SessionData session;
    if (host_.sessions().get_session_data(context.session(), session) != ErrorValue::SUCCESS) session = SessionData();
    std::string const& endpoint = session.client.server_url;
    // An empty group is the question of the login page (`check_init_password`), which offers the form for the
    // first user exactly when the administrator's AddUser from this caller would set it: both get the same
    // state. Any other user's AddUser meets the check that every request meets.
    bool const first_password = first == nullptr || is_first_password_command(*first);
    ErrorValue result = first_password ? first_password_state(context.session(), endpoint)
                                       : host_.config_handler().check_admin_password(context.session(), endpoint);
    if (first != nullptr && result == ErrorValue::INITIALIZE_PASSWORD) {
        result = run_first_password_command(*first, result, &context.session()).result();
    }
    group->set_result(static_cast<uint32_t>(result));
    return result;
}

}  // namespace OrvixSrv
