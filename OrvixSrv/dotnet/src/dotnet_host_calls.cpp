// The receiving end of the channel to a .NET process: every text message is an answer to one of the server's
// waiting requests, a call of the container itself ("IExtensionContainer") or a host call of the extension
// ("IOrvixSrvExtHost"), which is checked, run against the host in a context the server trusts, and answered
// with the same message plus a return value or an error.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/server_names.h"
#include "WebSrv/command_host.h"
#include "auth/session_data.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/process_answers.h"
#include "dotnet_host_request.h"

namespace OrvixSrv {

namespace {

// `on_message` sorts each message by tests whose order matters: transport failure, unreadable
// text, awaited answer, stray error, container call, host call. A host call is wrapped in a
// `HostCall` and matched by name against `kHostMethods`. The handler checks its arguments, calls
// the host and writes a value or an error into the message it was given. `send_answer` then
// returns that message, unless the handler said that its answer follows later. The context comes
// from `trusted_context`, not straight from the message.
constexpr char kHostInterface[] = "IOrvixSrvExtHost";
constexpr char kContainerInterface[] = "IExtensionContainer";
// A user name no session record holds: it marks a session the records do not know.
constexpr char kUnknownSessionMark[] = "\n";
// Held as an integer because `replace_config_value` casts it back when it sets the options.
constexpr uint32_t kCommandReplace = static_cast<uint32_t>(CommandOption::Replace);

// One host call being served: the message that becomes the answer and the context it runs in.
struct HostCall {
    // A reference, so a `HostCall` must not outlive the process object; `on_message` keeps it on
    // the stack.
    ExtensionProcessDotnet& process;
    // Shared, so that `exec` can pass the message on and have it answered after the handler has
    // returned.
    std::shared_ptr<sep::ProcessResponse> message;
    Context context;

    // Dereferences without a test; `on_message` runs a handler only when the host is set.
    IOrvixSrvExtHost& host() const { return *process.host(); }
    sep::ProcessCommand& command() const { return message->command; }

    // `const` covers only the pointer: this and `reply` do change the message.
    void fail(ErrorValue code, std::string text = {}) const {
        message->set_error(sep::ErrorInfo(code, std::move(text)));
    }
    void reply(sep::TypedValue value) const { command().set_return_value(std::move(value)); }
    void reply(ErrorValue code) const { command().set_return_value(code); }

    // The checks a handler makes in its own order; each false has set the answer's error.
    bool has_arguments() const {
        // Keeps a call without arguments (INVALID_POINTER) apart from one whose arguments lack a
        // key (KEY_MISSING).
        if (command().has_arguments) return true;
        fail(ErrorValue::INVALID_POINTER, "Arguments cannot be null.");
        return false;
    }
    sep::TypedValue* find(char const* key) const {
        // The pointer leads into the message's own argument map; null means that the key is
        // missing, without setting an error.
        auto const found = command().arguments.find(key);
        return found == command().arguments.end() ? nullptr : &found->second;
    }
    bool has_key(char const* key) const {
        if (find(key) != nullptr) return true;
        fail(ErrorValue::KEY_MISSING, std::string("Arguments must contain an entry with key '") + key + "'.");
        return false;
    }
    bool has_type(char const* key, char const* type_name) const {
        // Dereferences the result of `find`, so the key must have been proven present first.
        if (find(key)->type() == type_name) return true;
        fail(ErrorValue::TYPE_MISMATCH, key);
        return false;
    }
    // Arguments present, then each key present, then each key's type, in the order given.
    bool checked(std::initializer_list<std::pair<char const*, char const*>> keys) const {
        if (!has_arguments()) return false;
        // Two passes, so a missing key wins over a wrong type: a "path" of type "int" with no
        // "value" beside it gives KEY_MISSING for "value", not TYPE_MISMATCH for "path".
        for (auto const& [key, type_name] : keys) {
            if (!has_key(key)) return false;
        }
        for (auto const& [key, type_name] : keys) {
            if (!has_type(key, type_name)) return false;
        }
        return true;
    }
    template <class T>
    T& argument(char const* key) const {
        // Needs the key and type checks first: a missing key would dereference null and a wrong
        // type would make `std::get` throw.
        return std::get<T>(find(key)->value());
    }
};

// A configuration command of the host run through exec: exec's failure, else the command's own result.
ErrorValue run_config_command(HostCall const& call, Command& command) {
    ErrorValue const ran = call.host().exec(call.context, &command);
    // A command can run and still fail, so its own result is asked for only when `exec` itself
    // succeeded.
    return ran != ErrorValue::SUCCESS ? ran : command.result();
}

// A configuration write of a domain other than the extension's own needs a session the server knows; that
// session's own rights then decide in the run.
bool may_reach(HostCall const& call, std::string const& domain) {
    // The extension's own domain passes without a session lookup. Otherwise the refusal names the
    // domain, and the caller just has to return.
    if (domain == call.process.domain_name() || call.process.known_session(call.context)) return true;
    call.fail(ErrorValue::INSUFFICIENT_ACCESS, domain);
    return false;
}

// A null domain becomes an empty string, since building a `std::string` from null is undefined.
std::string context_domain(Context const& context) { return context.domain() != nullptr ? context.domain() : ""; }

bool get_steady_now(HostCall const& call) {
    // Asking for this clock has a lasting effect on the process object, not just a reply.
    call.process.keep_processed_times();
    call.reply(sep::TypedValue(Timestamp::steady_now()));
    return false;
}

bool get_request_timeout(HostCall const& call) {
    call.reply(sep::TypedValue(call.process.request_timeout_ms()));
    return false;
}

bool set_request_timeout(HostCall const& call) {
    // Does not use `has_arguments`, so a call without any arguments is reported as KEY_MISSING
    // here, not as INVALID_POINTER.
    sep::TypedValue* const timeout = call.command().has_arguments ? call.find("millisecondsTimeout") : nullptr;
    if (timeout == nullptr) {
        call.fail(ErrorValue::KEY_MISSING, "Arguments must contain an entry with key 'millisecondsTimeout'.");
    } else if (timeout->type() != "int") {
        call.fail(ErrorValue::TYPE_MISMATCH);
    } else {
        // Sets no return value: the message goes back without one, and that is the confirmation.
        call.process.set_request_timeout_ms(std::get<int32_t>(timeout->value()));
    }
    return false;
}

bool send(HostCall const& call) {
    if (!call.has_arguments()) return false;
    // The lifetime is optional: when absent, `out` keeps its 0 and the call goes on. Only a value
    // of the wrong type stops it, with the error already set by `has_type`.
    auto lifetime = [&call](EventLifetime& out) {
        sep::TypedValue* const given = call.find("lifetime");
        if (given == nullptr) return true;
        if (!call.has_type("lifetime", "int")) return false;
        // Only the low 16 bits survive the narrowing, so 65537 becomes 1.
        out = static_cast<EventLifetime>(static_cast<uint16_t>(std::get<int32_t>(given->value())));
        return true;
    };
    EventLifetime life = static_cast<EventLifetime>(0);
    // Looked for first, so "event" is ignored when both keys are present.
    if (call.find("message") != nullptr) {
        if (!call.has_type("message", "Message") || !lifetime(life)) return false;
        call.reply(call.host().send(call.context, ConstMessageView(call.argument<Message>("message")), life));
    } else if (call.find("event") != nullptr) {
        if (!call.has_type("event", "Event") || !lifetime(life)) return false;
        call.reply(call.host().send(call.context, ConstEventView(call.argument<Event>("event")), life));
    } else {
        call.fail(ErrorValue::KEY_MISSING, "Arguments must contain an entry with key 'message' or 'event'.");
    }
    return false;
}

// Hands over message and context, and its return value tells `on_message` whether the answer is
// sent later.
bool exec(HostCall const& call) { return run_host_exec(call.process, call.message, call.context); }

template <bool kTry>
bool localize(HostCall const& call) {
    // The type is checked by hand below, because `has_type` accepts just one type name and this
    // argument may have either of two.
    if (!call.has_arguments() || !call.has_key("localizable")) return false;
    sep::TypedValue* const localizable = call.find("localizable");
    ILocalizable* object = nullptr;
    if (localizable->type() == "Alarm") {
        // Points at the object inside the message, not at a copy, so the host works on the
        // argument itself.
        object = &std::get<Alarm>(localizable->value());
    } else if (localizable->type() == "Message") {
        object = &std::get<Message>(localizable->value());
    } else {
        call.fail(ErrorValue::TYPE_MISMATCH, "localizable");
        return false;
    }
    String const text =
        kTry ? call.host().try_localize(call.context, object) : call.host().localize(call.context, object);
    if (!call.message->has_error) call.reply(sep::TypedValue(text.name()));
    return false;
}

bool register_listener(HostCall const& call) {
    // Checks one argument completely before the next: a "type" of the wrong type is reported
    // before a missing "domain", the reverse of the order in `checked`.
    if (!call.has_arguments() || !call.has_key("type") || !call.has_type("type", "string") || !call.has_key("domain") ||
        !call.has_type("domain", "string"))
        return false;
    sep::TypedValue* const settings = call.find("settings");
    if (settings != nullptr && !call.has_type("settings", "Value")) return false;
    std::string const& type_name = call.argument<std::string>("type");
    // Null tells `register_listener_proxy` that no settings were given, which differs from
    // settings that are present but empty.
    Value const* const given = settings != nullptr ? &std::get<Value>(settings->value()) : nullptr;
    std::optional<ErrorValue> const registered =
        call.process.register_listener_proxy(call.context, type_name, call.argument<std::string>("domain"), given);
    // An empty optional means that there is no registration result at all and becomes an error
    // naming the type. A result, even a failure code, is a return value and goes only to processes
    // that use the newer answer forms.
    if (!registered) {
        call.fail(ErrorValue::INVALID_PARAMETER, type_name);
    } else if (call.process.uses_newer_answer_forms()) {
        call.reply(*registered);
    }
    return false;
}

bool unregister_listener(HostCall const& call) {
    if (!call.has_arguments() || !call.has_key("type") || !call.has_type("type", "string") || !call.has_key("domain") ||
        !call.has_type("domain", "string"))
        return false;
    std::string const& type_name = call.argument<std::string>("type");
    // Only a starting value; `listener_type_of` sets the real type or the call is refused.
    ListenerType type = ListenerType::Config;
    if (!ExtensionProcessDotnet::listener_type_of(type_name, type)) {
        call.fail(ErrorValue::INVALID_PARAMETER, "type: " + type_name);
        return false;
    }
    // The two outcomes are reported under different conditions. Success gets a return value only
    // for another SDK with major version 2, and failure only with the newer answer forms. In the
    // other cases the message goes back without a return value.
    if (call.process.unregister_listener_proxy(call.context, type, call.argument<std::string>("domain"))) {
        if (!call.process.own_sdk() && call.process.sdk_version_part(0) == 2) call.reply(ErrorValue::SUCCESS);
    } else if (call.process.uses_newer_answer_forms()) {
        call.reply(ErrorValue::NOT_REGISTERED);
    }
    return false;
}

bool reset_temporary_events(HostCall const& call) {
    call.host().reset_temporary_events(call.context);
    return false;
}

bool set_friendly_name(HostCall const& call) {
    // When a check fails, `checked` has already put the error into the message, so the handlers
    // built this way need no else branch.
    if (call.checked({{"name", "string"}}))
        call.host().set_friendly_name(call.context, call.argument<std::string>("name").c_str());
    return false;
}

bool notify_listener(HostCall const& call) {
    if (call.checked({{"type", "AlarmChangeType"}, {"alarm", "Alarm"}})) {
        call.reply(call.host().notify_listener(call.context, call.argument<AlarmChangeType>("type"),
                                               ConstAlarmView(call.argument<Alarm>("alarm"))));
    }
    return false;
}

bool remove_temporary_event(HostCall const& call) {
    if (call.checked({{"event", "Event"}}))
        call.reply(call.host().remove_temporary_event(call.context, call.argument<Event>("event")));
    return false;
}

bool set_config_value(HostCall const& call) {
    if (call.checked({{"path", "string"}, {"value", "Value"}})) {
        call.reply(call.host().set_config_value(call.context, call.argument<std::string>("path").c_str(),
                                                ConstValueRef(call.argument<Value>("value"))));
    }
    return false;
}

// Unlike `set_config_value`, this runs a command with the Replace option through the host's
// `exec`, so it needs the `may_reach` check of its own.
bool replace_config_value(HostCall const& call) {
    if (!call.checked({{"path", "string"}, {"value", "Value"}})) return false;
    std::string const domain = context_domain(call.context);
    if (!may_reach(call, domain)) return false;
    std::string const& path = call.argument<std::string>("path");
    // With domain "Demo" the path "A" gives "Demo.Config::A", and an empty path gives
    // "Demo.Config", the whole configuration.
    Command command((domain + ".Config" + (path.empty() ? std::string() : "::" + path)).c_str());
    command.set_options(static_cast<CommandOption>(kCommandReplace));
    command.set_write_value(call.argument<Value>("value"));
    call.reply(run_config_command(call, command));
    return false;
}

bool get_config_value(HostCall const& call) {
    if (call.checked({{"path", "string"}}))
        call.reply(
            sep::TypedValue(call.host().get_config_value(call.context, call.argument<std::string>("path").c_str())));
    return false;
}

bool delete_config_value(HostCall const& call) {
    if (call.checked({{"path", "string"}})) {
        // Deletion is a write of a null pointer; the cast gives the null a type, so that the
        // pointer overload is chosen.
        call.reply(call.host().set_config_value(call.context, call.argument<std::string>("path").c_str(),
                                                static_cast<Value const*>(nullptr)));
    }
    return false;
}

bool rename_config_value(HostCall const& call) {
    if (!call.checked({{"oldPath", "string"}, {"newPath", "string"}})) return false;
    // The domain comes from the call's context, not from an argument, and is tested before
    // anything is built.
    std::string const domain = context_domain(call.context);
    if (!may_reach(call, domain)) return false;
    Value rename;
    {
        // The inner block ends the reference into `rename` before the value is moved into the
        // command.
        ValueRef out(rename);
        auto object = out.ensure_object();
        object.insert("domain", Value(domain.c_str()));
        object.insert("old", Value(call.argument<std::string>("oldPath").c_str()));
        object.insert("new", Value(call.argument<std::string>("newPath").c_str()));
    }
    // The command name carries no domain; the "domain" member of the written value says where to
    // rename.
    Command command("Rename");
    command.set_write_value(std::move(rename));
    // Answers with one code, whether `exec` or the command itself failed.
    call.reply(run_config_command(call, command));
    return false;
}

// The host methods in the order they are looked up; a handler's true means its answer is sent later.
struct HostMethod {
    char const* name;
    bool (*handler)(HostCall const&);
};
// A method becomes callable by its entry here, and names must match exactly. "exec" and "execute"
// share a handler, and the two localize entries are instances of one template.
constexpr HostMethod kHostMethods[] = {
    {"get_steady_now", get_steady_now},
    {"get_request_timeout", get_request_timeout},
    {"set_request_timeout", set_request_timeout},
    {"send", send},
    {"exec", exec},
    {"execute", exec},
    {"localize", localize<false>},
    {"try_localize", localize<true>},
    {"register_listener", register_listener},
    {"unregister_listener", unregister_listener},
    {"reset_temporary_events", reset_temporary_events},
    {"set_friendly_name", set_friendly_name},
    {"notify_listener", notify_listener},
    {"remove_temporary_event", remove_temporary_event},
    {"set_config_value", set_config_value},
    {"replace_config_value", replace_config_value},
    {"get_config_value", get_config_value},
    {"delete_config_value", delete_config_value},
    {"rename_config_value", rename_config_value},
};

}  // namespace

void ExtensionProcessDotnet::on_message(std::string const& text, ResultPair const& transport) {
    if (transport.result() != ErrorValue::SUCCESS) {
        // A broken transport concerns every request still waiting, so they are all ended with its
        // result.
        fail_pending_requests(transport);
        return;
    }
    auto message = std::make_shared<sep::ProcessResponse>();
    Value parsed;
    // A text that is not JSON leaves the value null, which the reader refuses.
    (void)Json::parse_into(text, parsed, domain_name_);
    // The flags are read anew for each message, because the assembly report can change them while
    // the channel is in use.
    ResultPair const read = sep::read_response(parsed, *message, message_flags_.load(), "");
    // Without a readable command the message cannot be matched to one request, so the failure goes
    // to all that are pending.
    if (read.result() != ErrorValue::SUCCESS || !message->has_command) {
        ResultPair failure = read;
        if (read.result() == ErrorValue::SUCCESS) {
            std::string error_text;
            // The error's text is put into the result, so the waiting calls learn what the process
            // reported.
            if (message->has_error) sep::format_error_text(message->error, error_text, true, 0);
            // A message without command or error would otherwise fail the calls with success.
            failure = message->has_error ? ResultPair(ErrorValue::EXTENSION, error_text)
                                         : ResultPair(ErrorValue::REQUIRED_FIELD, "command");
        }
        fail_pending_requests(failure);
        // For the log only: the code's message, then " -> " and the detail if there is one.
        std::string description = error_value_message(failure.result(), true);
        if (*failure.text() != '\0') description += std::string(" -> ") + failure.text();
        Log(Severity::Error, "ERROR_EXTENSION_CONTAINER_CONVERT_JSON", kServerDomain) << text << description;
        return;
    }
    // Comes before the error test, so an error that answers a waiting request ends that request
    // instead of being logged as a stray one.
    if (complete_answer(message)) return;
    if (message->has_error) {
        // An error report of the process that nobody waits for.
        sep::ErrorInfo const& error = message->error;
        std::string const code = std::to_string(static_cast<int32_t>(error.code));
        // Chooses the log entry: one with only the code when the error has neither a message nor
        // inner errors, otherwise one with the collected text.
        if (!error.has_message && error.errors.empty()) {
            log_request_error(Severity::Error, "ERROR_EXTENSION_CONTAINER_REQUEST_FAILED", message->command, {code});
        } else {
            std::string error_text = error.message;
            // Inner errors are appended to the outer message, so one log entry shows the whole
            // chain.
            for (sep::ErrorInfo const& inner : error.errors) sep::format_error_text(inner, error_text, true, 0);
            log_request_error(Severity::Error, "ERROR_EXTENSION_CONTAINER_REQUEST_FAILED_WITH_MESSAGE",
                              message->command, {code, error_text});
        }
        return;
    }
    std::string const& interface = message->command.type;
    if (interface == kContainerInterface) {
        on_container_request(message->command);
        return;
    }
    // A message for any other interface is dropped without an answer or a log entry.
    if (interface != kHostInterface) return;
    // A host call must not already hold a return value. Such a message is logged and dropped, and
    // no method runs.
    if (message->command.has_return_value) {
        log_request_error(Severity::Error, "ERROR_EXTENSION_CONTAINER_REQUEST_FAILED_WITH_UNEXPECTED_RETURN_VALUE",
                          message->command, {});
        return;
    }
    // Built once, before the lookup, so each handler works with the same checked context and not
    // with the one in the message.
    HostCall const call{*this, message, trusted_context(message->context)};
    bool later = false;
    bool found = false;
    for (HostMethod const& method : kHostMethods) {
        if (message->command.method != method.name) continue;
        found = true;
        // The comma expression sets the error and yields false, so a call without a host is
        // answered at once.
        later = host_ != nullptr ? method.handler(call) : (call.fail(ErrorValue::INVALID_POINTER), false);
        break;
    }
    if (!found) call.fail(ErrorValue::INVALID_METHOD, "Unknown method: " + message->command.method);
    // Errors set by the checks leave the same way as return values; only a handler that returned
    // true has its answer sent elsewhere.
    if (!later) send_answer(*message);
}

// Sends without waiting for a reply. A failure is only logged, since the channel that would carry
// the news is the one that failed.
void ExtensionProcessDotnet::send_answer(sep::ProcessResponse const& answer, uint32_t extra_flags) {
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> ignored;
    send_response(result, nullptr, answer, false, ignored, 0, extra_flags);
    if (result.result() == ErrorValue::SUCCESS) return;
    std::string const code = std::to_string(static_cast<int32_t>(result.result()));
    if (*result.text() == '\0') {
        log_request_error(Severity::Error, "ERROR_EXTENSION_CONTAINER_SEND_RESPONSE_FAILED", answer.command, {code});
    } else {
        log_request_error(Severity::Error, "ERROR_EXTENSION_CONTAINER_SEND_RESPONSE_FAILED_WITH_MESSAGE",
                          answer.command, {code, result.text()});
    }
}

void ExtensionProcessDotnet::log_request_error(Severity severity, char const* name, sep::ProcessCommand const& command,
                                               std::vector<std::string> const& extra) const {
    Value brief;
    std::string text;
    // Logging must not bring down the call it reports on, so a command that cannot be written or
    // encoded is replaced by a fixed text.
    try {
        // The extra flag limits the entry to the command's header.
        sep::write_command(command, brief, message_flags_.load() | sep::kHeaderOnly);
        if (Json::encode(brief, text, false).result() != ErrorValue::SUCCESS)
            text = "Converting command to JSON failed.";
    } catch (std::exception const&) {
        text = "Converting command to JSON failed.";
    }
    Log entry(severity, name, kServerDomain);
    // The order is fixed: command text, domain name, then the caller's extras, so callers pass
    // only what comes after the first two.
    entry << text << domain_name_;
    for (std::string const& part : extra) entry << part;
}

bool ExtensionProcessDotnet::known_session(Context const& context) const {
    char const* const id = context.session().id();
    // An empty id cannot name a session, so the records are not asked.
    if (id == nullptr || *id == '\0' || command_host_ == nullptr) return false;
    // The cast gives null when the storage is of another kind, and the session then counts as
    // unknown.
    auto* const handler = dynamic_cast<ConfigHandler*>(command_host_->symbol_storage());
    IConfigFlowHost* const flow = handler != nullptr ? handler->flow_host() : nullptr;
    if (flow == nullptr) return false;
    SessionData data;
    // Planted before the lookup: if it is still there afterwards, no record was found. An empty
    // user name would not do, since a recorded session can have one.
    data.user_name = kUnknownSessionMark;
    flow->find_session_data(context.session(), data);
    return data.user_name != kUnknownSessionMark;
}

Context ExtensionProcessDotnet::trusted_context(Context const& claimed) const {
    char const* const id = claimed.session().id();
    // Each missing link, be it the host, the id, the handler or the flow host, leads to the
    // fallback at the end.
    auto* const handler = command_host_ != nullptr && id != nullptr && *id != '\0'
                              ? dynamic_cast<ConfigHandler*>(command_host_->symbol_storage())
                              : nullptr;
    IConfigFlowHost* const flow = handler != nullptr ? handler->flow_host() : nullptr;
    if (flow != nullptr) {
        SessionData data;
        data.user_name = kUnknownSessionMark;
        flow->find_session_data(claimed.session(), data);
        // Decides as `known_session` does, but keeps the data found, because the session is
        // rebuilt from it.
        if (data.user_name != kUnknownSessionMark) {
            // The session as the server recorded it; nothing of the claimed session but its id is kept.
            Session session;
            session.set_id(id);
            // A recorded session without a user name stays without a user.
            if (!data.user_name.empty()) session.set_user(data.qualified_user_name().c_str());
            session.set_locale(data.locale.c_str());
            session.set_endpoint_info(data.client.endpoint_info());
            // Starts from the claimed context and replaces only the session, so the claimed domain
            // stays. That is why `may_reach` still has to check it.
            Context context(claimed);
            context.set_session(session);
            return context;
        }
    }
    // Without a recorded session nothing of the claimed context is used: the call runs in the
    // context given to `init`.
    Context context = init_context();
    // Before `init` has stored a context the domain is missing, so the extension's own is filled
    // in, which `may_reach` accepts.
    if (context.domain() == nullptr || *context.domain() == '\0') context.set_domain(domain_name_.c_str());
    return context;
}

}  // namespace OrvixSrv
