#include "session_commands.h"

#include <cstdint>
#include <utility>

#include "Helper/value_types.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/String.h"
#include "host/ext_host.h"
#include "request_engine/request_objects.h"

namespace OrvixSrv {
namespace {

constexpr char kJsonLengthMember[] = "readValueJsonLength";
constexpr char kDurationMember[] = "averageDuration";
constexpr char kNameMember[] = "name";
constexpr char kDomainMember[] = "domain";
constexpr char kParamsMember[] = "params";
constexpr char kNoSuccessorText[] = "The server process to take over could not be started; the server keeps running.";

// Only a Bool true counts: "true" as a text does not.
bool is_true(ConstValueRef member) { return member.bound() && member.type() == ValueType::Bool && member.get_bool(); }

// The stop is asked of the request, to begin once the command's answer is handed over: the host hands no
// answer on once it is stopping. A request without that moment has the server stop at once.
ErrorValue stop_after_answer(ExtHost& host, CommandHandlerRequestPtr const& request, int32_t exit_status) {
    if (request && host.lifecycle().accepts_stop() && request->stop_after_answer(exit_status)) {
        return ErrorValue::SUCCESS;
    }
    return host.lifecycle().stop(exit_status) ? ErrorValue::SUCCESS : ErrorValue::UNEXPECTED;
}

}  // namespace

ErrorValue list_active_sessions_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const&, Command& command) {
    ConstValueRef const options = std::as_const(command).write_value();
    bool const object = is_object_type(options.type());
    bool const json_length = object && is_true(options[kJsonLengthMember]);
    bool const duration = object && is_true(options[kDurationMember]);
    char const* const caller = context.session().id();
    return handler.host().sessions().list_active_sessions(command.read_value(), json_length, duration,
                                                          caller != nullptr ? caller : "");
}

ErrorValue set_locale_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command) {
    // The request's own session, so that the rest of the request runs under the new locale; a copy only
    // where no request carries the command.
    Session copy = context.session();
    Session& session = request ? request->context().session() : copy;
    session.set_locale(std::as_const(command).write_value().get_string());
    return handler.host().requests().set_session_locale(session);
}

ErrorValue localize_text_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                                 Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    ExtHost& host = handler.host();
    String text;
    if (write.type() == ValueType::Alarm) {
        Alarm alarm(write.get_alarm());
        text = host.localize(context, &alarm);
    } else if (write.type() == ValueType::Message) {
        Message message(write.get_message());
        text = host.localize(context, &message);
    } else {
        if (!is_object_type(write.type())) return ErrorValue::INVALID_TYPE;
        ConstValueRef const name = write[kNameMember];
        ConstValueRef const domain = write[kDomainMember];
        if (!name.bound() || !domain.bound()) return ErrorValue::INVALID_TYPE;
        Message message;
        message.set_name(name.get_string());
        message.set_domain(domain.get_string());
        if (ConstValueRef const params = write[kParamsMember]; params.bound() && is_object_type(params.type())) {
            message.parameters().set(params);
        }
        text = host.localize(context, &message);
    }
    command.set_read_value(Value(text.name()));
    return ErrorValue::SUCCESS;
}

ErrorValue restart_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const& request,
                           Command& command) {
    ExtHost& host = handler.host();
    // The service manager starts an instance again itself.
    if (host.is_service()) return stop_after_answer(host, request, 0);
    // No successor for a server that will not stop: it would wait for the lock of the working directory in vain.
    if (!host.lifecycle().accepts_stop()) return ErrorValue::UNEXPECTED;
    // The successor's process id is the stop status. Without a successor the server stays: a restart that
    // only stopped it would leave nobody serving, and the client would have been told it succeeded.
    uint32_t const successor = host.lifecycle().restart().start_successor();
    if (successor == 0) {
        command.set_reason(kNoSuccessorText);
        return ErrorValue::UNEXPECTED;
    }
    return stop_after_answer(host, request, static_cast<int32_t>(successor));
}

ErrorValue shutdown_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const& request,
                            Command&) {
    return stop_after_answer(handler.host(), request, 0);
}

}  // namespace OrvixSrv
