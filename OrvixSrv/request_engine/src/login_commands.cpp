/*
 * Answers the server's login and logout commands by handing a session to the host's login service
 * and turning the outcome into the command's read value or reason. Login takes the credentials and
 * two flags from the command's write value; logout needs only the session. Login changes the
 * session's user and the request's record only after the service has reported success, so a
 * refused login leaves both as the service left them.
 */
#include "login_commands.h"

#include <utility>

#include "host/ext_host.h"
#include "request_engine/request_objects.h"
#include "requests/request_data.h"
#include "sessions/login.h"

namespace OrvixSrv {

namespace {

bool is_option_text(ConstValueRef value) { return value.bound() && value.type() == ValueType::String; }

// Only a real Bool counts: an absent option, the number 1 or the text "true" all read as false.
bool is_option_true(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::Bool && value.get_bool();
}

}  // namespace

ErrorValue login_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                         Command& command) {
    ConstValueRef const options = std::as_const(command).write_value();
    ConstValueRef const user = options["userName"];
    ConstValueRef const password = options["password"];
    if (!is_option_text(user) || !is_option_text(password)) return ErrorValue::INVALID_PARAMETER;
    bool const keep_previous = is_option_true(options["persistPreviousSession"]);
    // Keeping the previous session wins: with both options true, keep_previous is true and
    // persistent is false.
    bool const persistent = is_option_true(options["persistent"]) && !keep_previous;
    // The request's own session, so that the rest of the request runs under the login; a copy only where no
    // request carries the command.
    Session copy = context.session();
    Session& session = request ? request->context().session() : copy;
    std::shared_ptr<RequestData> const own = request ? nullptr : RequestData::create();
    RequestData* const data = request ? request->request_data() : own.get();
    SessionData record;
    LoginOutcome outcome;
    Value const stripped = strip_login_options(options);
    ErrorValue const result = handler.host().login().login(session, *data, user.get_string(), password.get_string(),
                                                           persistent, record, outcome, stripped, keep_previous, false);
    if (result == ErrorValue::ALREADY_LOGGED_IN) {
        // The session goes on as it was: the client still learns the id it holds.
        command.set_read_value(Value(outcome.id));
        return result;
    }
    if (result != ErrorValue::SUCCESS) {
        if (!outcome.reason.empty()) command.set_reason(outcome.reason);
        return result;
    }
    command.set_read_value(Value(keep_previous ? abbreviated_id(outcome.id) : outcome.id));
    session.set_user(record.qualified_user_name().c_str());
    // Or-ed, so that a login without the option does not clear a flag that is already set.
    data->logout_after_answer = data->logout_after_answer || keep_previous;
    if (keep_previous) data->keep_reauthentication_command(handler.host(), command);
    return ErrorValue::SUCCESS;
}

ErrorValue logout_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command) {
    Session copy = context.session();
    Session& session = request ? request->context().session() : copy;
    return handler.host().login().logout(session, false, &command);
}

}  // namespace OrvixSrv
