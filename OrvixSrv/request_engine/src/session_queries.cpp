/*
 * Answers the server domain's questions about the caller's session and acts on sessions. The
 * handlers reach the server through the handler's host and put their answer into the command's
 * read value; the returned ErrorValue is the command's result. Session facts come from a
 * SessionData record that the session manager fills, while login rules and group membership come
 * from the request's user_groups. Two handlers reach beyond their answer: the current-user query
 * can turn the running request into a guest's, and the heartbeat writes its changed record back to
 * the session manager.
 */
#include "session_queries.h"

#include <string>
#include <string_view>
#include <utility>

#include "Helper/log.h"
#include "Helper/string_helper.h"
#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "auth/session_data.h"
#include "auth/user_settings.h"
#include "config/server_config_keys.h"
#include "config/user_group_access.h"
#include "host/ext_host.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace session_queries {

// The access answered when the server requires no login, in which case no group rules are
// evaluated.
constexpr uint8_t kFullAccess = 3;

// The members a ForceLogout filter object selects sessions by; it needs one of them.
constexpr char const* kFilterMembers[] = {"clientIp", "clientCertificate", "group", "sessionId"};

// Accepts an unbound or Null filter, a string, or a struct with at least one known member that is
// not Null. So {"group": "x"} passes, while {} and {"clientIp": null} are refused, as are numbers
// and vectors.
bool valid_logout_filter(ConstValueRef filter) {
    ValueType const type = filter.bound() ? filter.type() : ValueType::Null;
    if (type == ValueType::Null || type == ValueType::String) return true;
    if (type != ValueType::Struct) return false;
    for (char const* member : kFilterMembers) {
        ConstValueRef const given = filter[member];
        if (given.bound() && given.type() != ValueType::Null) return true;
    }
    return false;
}

void put(ObjectView const& members, char const* name, Value value) { members.insert_or_update(name, std::move(value)); }

Value text(std::string const& value) { return Value(std::string_view(value)); }

}  // namespace session_queries
}  // namespace

ErrorValue force_logout_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                                Command& command) {
    // The const view reads the write value without changing the command. The check has to come
    // first, because force_logout acts on sessions at once.
    ConstValueRef const filter = std::as_const(command).write_value();
    if (!session_queries::valid_logout_filter(filter)) return ErrorValue::INVALID_PARAMETER;
    // The sessions end as well as their connections, and no close code of its own.
    return handler.host().sessions().force_logout(context, filter, false, 0);
}

// Three cases decide the name: with a required login it is the session's user or the guest,
// without one it is the automatic login's user if the session runs as that user, and otherwise the
// system user. The session, locale and time zone members are answered in all three.
ErrorValue get_current_user_command(CommandHandler& handler, Context const& context,
                                    CommandHandlerRequestPtr const& request, Command& command) {
    using session_queries::put;
    using session_queries::text;
    ExtHost& host = handler.host();
    Value answer;
    ObjectView const members = answer.set_type(ValueType::Struct).get_object();
    SessionData record;
    ErrorValue const found = host.sessions().get_session_data(context.session(), record);
    ValueRecord const& user_groups = request->request_data()->user_groups;
    std::string const& auto_login_user = record.client.auto_login_user;
    // The configured automatic user must also be the user the session has now; after a change of
    // user the flag is false.
    bool const auto_login = !auto_login_user.empty() && auto_login_user == record.qualified_user_name();

    if (user_groups.auth_required) {
        if (found == ErrorValue::INVALID_SESSION) {
            // The rest of the request runs as the guest the unknown session is.
            Session& session = request->context().session();
            session.set_user(kGuestUser);
            session.set_locale(record.locale.c_str());
            // The local record is changed along with the session, since the name and domain below
            // are answered from it.
            record.user_name = kGuestUserName;
            record.auth_domain = kUserManagementDomain;
        }
        put(members, "name", text(record.user_name));
        put(members, "domain", text(record.auth_domain));
        put(members, "autoLogoff", Value(record.auto_logoff));
        Value groups;
        VectorView const list = groups.set_type(ValueType::Vector).get_vector();
        ConstValueRef const names(user_groups.groups);
        // The type test stands in the loop condition, so a groups value that is no vector gives an
        // empty list instead of being indexed.
        for (uint64_t i = 0; names.type() == ValueType::Vector && i < names.size(); ++i) {
            if (names[i].type() != ValueType::String) continue;
            std::string const name = names[i].get_string();
            Value entry;
            // A group the user carries is listed only if the configuration still has it and its
            // entry is enabled.
            if (host.config_handler().get_user_group(name, entry) != ErrorValue::SUCCESS) continue;
            if (is_enabled_entry(entry)) list << text(name);
        }
        put(members, "groups", std::move(groups));
    } else if (found == ErrorValue::SUCCESS && auto_login) {
        put(members, "name", text(record.user_name));
        put(members, "domain", text(record.auth_domain));
    } else {
        put(members, "name", Value(kSystemUserName));
    }

    // The id pointer can be null, which a std::string cannot be built from. The answer carries the
    // id in abbreviated form.
    char const* const id = context.session().id();
    put(members, "session", text(Strings::abbreviate(id != nullptr ? id : "")));
    put(members, "locale", record.locale_from_client ? Value(kClientSetting) : text(record.locale));
    put(members, "timeFormatLocale", text(record.time_format_locale));
    put(members, "timeZone", text(record.time_zone));
    put(members, "configLocale", text(record.config_locale));
    put(members, "configTimeFormatLocale", text(record.config_time_format_locale));
    put(members, "configTimeZone", text(record.config_time_zone));
    put(members, "autoLoginUser", Value(auto_login));
    if (!record.client.client_ip.empty()) put(members, "clientIp", text(record.client.client_ip));
    if (!record.client.client_certificate.empty()) {
        put(members, "clientCertificate", text(record.client.client_certificate));
    }
    command.set_read_value(std::move(answer));
    return ErrorValue::SUCCESS;
}

// Renews the session's expiry: it reads the record, recomputes the automatic logoff from the
// user's settings and writes the record back. The lookup's result is dropped, so update_session
// alone decides what the caller gets.
ErrorValue heartbeat_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                             Command&) {
    ExtHost& host = handler.host();
    SessionData record;
    (void)host.sessions().get_session_data(context.session(), record);
    // With the span zeroed any span counts as a change, so the expiry moves on by the whole span from now.
    record.auto_logoff = Timespan();
    Value settings;
    // The user's settings lie under the users key by domain and then by name. The result is not
    // checked, so a user without an entry goes on to update_auto_logoff too.
    host.config_handler().get_value_at(ValueRef(settings), {kUserGroupUsers, record.auth_domain, record.user_name},
                                       kServerDomain);
    record.update_auto_logoff(host, settings);
    char const* const id = context.session().id();
    return host.sessions().update_session(id != nullptr ? id : "", record);
}

ErrorValue is_auth_required_command(CommandHandler&, Context const&, CommandHandlerRequestPtr const& request,
                                    Command& command) {
    command.set_read_value(Value(request->request_data()->user_groups.auth_required));
    return ErrorValue::SUCCESS;
}

// A value that is no string and a symbol without settings are both INVALID_PARAMETER. The group
// rules are consulted only when a login is required; otherwise the answer is 3.
ErrorValue get_symbol_access_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const& request,
                                     Command& command) {
    ExtHost& host = handler.host();
    ConstValueRef const name = std::as_const(command).write_value();
    if (!name.bound() || name.type() != ValueType::String) return ErrorValue::INVALID_PARAMETER;
    std::string const symbol = name.get_string();
    std::optional<SymbolSettings> const settings = host.config_handler().symbol_settings(symbol.c_str());
    if (!settings) return ErrorValue::INVALID_PARAMETER;
    ValueRecord const& user_groups = request->request_data()->user_groups;
    uint8_t access = session_queries::kFullAccess;
    if (user_groups.auth_required) {
        GroupAccessCache groups;
        host.access().fill_group_access_cache(groups, user_groups);
        access = user_groups_symbol_access(groups, symbol, settings->access);
    }
    // Widened to a 32-bit integer, the type the answer carries.
    command.set_read_value(Value(static_cast<int32_t>(access)));
    return ErrorValue::SUCCESS;
}

// The record is passed on even if the lookup fails, so the state is answered for an unknown
// session as well.
ErrorValue get_server_information_command(CommandHandler& handler, Context const& context,
                                          CommandHandlerRequestPtr const&, Command& command) {
    ExtHost& host = handler.host();
    SessionData record;
    (void)host.sessions().get_session_data(context.session(), record);
    Value information;
    host.lifecycle().server_state(information, context, record);
    command.set_read_value(std::move(information));
    return ErrorValue::SUCCESS;
}

// The subscription is looked up by the connection's socket id together with the given id, so the
// id is read in the context of the caller's own connection. A failure is logged with the id and
// also returned.
ErrorValue unsubscribe_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                               Command& command) {
    double const id = std::as_const(command).write_value().get_double();
    ErrorValue const result = handler.host().sessions().unsubscribe(context.session().socket_id(), id);
    if (result != ErrorValue::SUCCESS) Log(Severity::Diagnostics, "SUBSCRIPTION_ERROR_DELETE", kServerDomain) << id;
    return result;
}

}  // namespace OrvixSrv
