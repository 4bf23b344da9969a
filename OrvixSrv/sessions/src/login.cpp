// Login and logout of a session: the Login step of a request, the login behind the lockout table, the call of
// the authentication extension with the renewal of the session, and the logout.

#include "sessions/login.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "Helper/url.h"
#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "auth/connected_session_list.h"
#include "auth/oauth_helper.h"
#include "config/value_record.h"
#include "requests/request_data.h"

namespace OrvixSrv {

namespace {

constexpr char kUserNameOption[] = "userName";
constexpr char kPasswordOption[] = "password";
constexpr char kPersistentOption[] = "persistent";
constexpr char kPersistPreviousOption[] = "persistPreviousSession";
constexpr char kReplaceUserName[] = "replaceUserName";
constexpr char kReplaceUserGroups[] = "replaceUserGroups";
constexpr char kForceTotpInit[] = "forceTotpInit";
constexpr char kForcePasswordChange[] = "forcePasswordChange";
constexpr char kNewSessionId[] = "newSessionId";
constexpr char kRedirectUrl[] = "redirectUrl";
// The signed login data of the OAuth 2.0 callback; a client's own is never passed on.
constexpr char kOAuthLoginData[] = "oauth";
// The members a client may not hand to the authentication extension.
constexpr std::array<std::string_view, 8> kStrippedOptions = {
    kUserNameOption,    kPasswordOption, kPersistentOption,    kReplaceUserName,
    kReplaceUserGroups, kForceTotpInit,  kForcePasswordChange, kOAuthLoginData,
};

// The groups a user without any is put into, the first that exists.
constexpr char kUsersGroup[] = "__SystemUsers";
constexpr char kGuestsGroup[] = "__SystemGuests";
constexpr char kGroupEnabledKey[] = "ENABLED";

constexpr char kAuthFailedLog[] = "AUTH_FAILED";
constexpr char kAuthFailedInvalidSessionLog[] = "AUTH_FAILED_INVALID_SESSION";
constexpr char kAuthFailedInvalidParameterLog[] = "AUTH_FAILED_INVALID_PARAMETER";
constexpr char kLoginLog[] = "LOGIN_LOG";

// Mapper flag 0x8 (Skip): the Login step has answered the command, the command loop passes it over.
constexpr uint32_t kLoginHandledFlag = 0x8;

bool is_true(ConstValueRef value) { return value.bound() && value.type() == ValueType::Bool && value.get_bool(); }

bool is_text(ConstValueRef value) { return value.bound() && value.type() == ValueType::String; }

bool is_named(Command const* command, std::string_view name) {
    return command != nullptr && command->name() != nullptr && name == command->name();
}

void mark_handled(Command& command) {
    ICommandMapper* const state = command.mapper();
    state->set_state_flags(state->state_flags() | kLoginHandledFlag);
}

std::string qualified(std::pair<std::string, std::string> const& user) { return user.first + "::" + user.second; }

void set_persistent(Session& session, bool persistent) {
    auto const bits = static_cast<uint8_t>(session.endpoint_info());
    auto const persistent_bit = static_cast<uint8_t>(EndpointInfo::Persistent);
    session.set_endpoint_info(
        static_cast<EndpointInfo>(persistent ? bits | persistent_bit : bits & ~persistent_bit & 0xFF));
}

bool group_enabled(ISessionHost& host, std::string const& group) {
    Value entry;
    if (host.get_user_group(group, entry) != ErrorValue::SUCCESS) return false;
    return is_true(ConstValueRef(entry)[kGroupEnabledKey]);
}

}  // namespace

Value strip_login_options(ConstValueRef options) {
    Value stripped;
    stripped.set_type(ValueType::Map);
    if (!options.bound() || !is_object_type(options.type())) return stripped;
    ObjectView const members = stripped.get_object();
    for (auto const& [name, value] : options.get_object().entries()) {
        bool reserved = false;
        for (std::string_view const taken : kStrippedOptions) reserved = reserved || name == taken;
        if (!reserved) members.insert(std::string(name), value);
    }
    return stripped;
}

// ---- The Login step of a request

ErrorValue LoginService::login_from_request(Session& session, RequestData& request, SessionData& data) {
    auto const group = request.find_domain_group(kServerDomain);
    if (group == request.command_groups.end() || !group->second.isset()) {
        if (!data.user_name.empty()) return ErrorValue::NO_LOGIN_DATA;
        Log(Severity::Warning, kAuthFailedInvalidSessionLog, kServerDomain) << abbreviated_id(session.id());
        return ErrorValue::INVALID_SESSION;
    }
    Command* command = nullptr;
    for (std::size_t i = 0; i < group->second.size() && command == nullptr; ++i) {
        Command* const candidate = group->second[i];
        if (is_named(candidate, kLoginCommand) || is_named(candidate, kConfirmRequestCommand)) command = candidate;
    }
    if (command == nullptr) return ErrorValue::NO_LOGIN_DATA;

    ConstValueRef const options = std::as_const(*command).write_value();
    mark_handled(*command);
    ErrorValue result = ErrorValue::SUCCESS;
    ConstValueRef const user = options[kUserNameOption];
    ConstValueRef const password = options[kPasswordOption];
    // A name or password that is no text is as good as none: it would log in under "" otherwise.
    bool const keep_previous = is_named(command, kConfirmRequestCommand) ||
                               (is_named(command, kLoginCommand) && is_true(options[kPersistPreviousOption]));
    if (!is_text(user) || !is_text(password)) {
        // As cheap to send without pause as a wrong password, and summed the same way.
        std::string const tried = is_text(user) ? qualified(split_user_name(host_.ext_host(), user.get_string())) : "";
        if (host_.note_failed_login(data.client.client_ip, ErrorValue::INVALID_PARAMETER, tried, true)) {
            Log(Severity::Warning, kAuthFailedInvalidParameterLog, kServerDomain) << abbreviated_id(session.id());
        }
        result = ErrorValue::INVALID_PARAMETER;
    } else {
        bool const persistent = is_true(options[kPersistentOption]) && !keep_previous;
        LoginOutcome outcome;
        Value const stripped = strip_login_options(options);
        Session const entered = session;
        result = login(session, request, user.get_string(), password.get_string(), persistent, data, outcome, stripped,
                       keep_previous, false);
        if (result == ErrorValue::ALREADY_LOGGED_IN) {
            // The session goes on as it was: the client still learns the id it holds.
            command->mapper()->set_server_result(result);
            command->set_read_value(Value(outcome.id));
        } else if (result != ErrorValue::SUCCESS) {
            command->mapper()->set_server_result(result);
            if (!outcome.reason.empty()) command->set_reason(outcome.reason);
            // A refused login for this request left the request a guest under a new id; the connection keeps
            // the session it had (a mistyped confirmation must not log its user out).
            if (keep_previous && std::string_view(session.id()) != entered.id()) {
                sessions_.rebind_connections(session.id(), entered);
            }
        } else {
            command->set_read_value(Value(keep_previous ? abbreviated_id(outcome.id) : outcome.id));
            session.set_user(data.qualified_user_name().c_str());
            request.logout_after_answer = keep_previous;
        }
    }
    if (keep_previous) request.keep_reauthentication_command(host_.ext_host(), *command);
    if (command->server_result() != result) command->mapper()->set_server_result(result);
    return result;
}

// ---- The login

ErrorValue LoginService::login(Session& session, RequestData& request, std::string const& user_name,
                               std::string const& password, bool persistent, SessionData& data, LoginOutcome& outcome,
                               ConstValueRef options, bool keep_previous, bool check_only) {
    ErrorValue const result = login_with_lockout(session, request, user_name, password, persistent, data, outcome,
                                                 options, keep_previous, check_only);
    if (result != ErrorValue::SUCCESS && result != ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION) {
        std::string const user = qualified(split_user_name(host_.ext_host(), user_name));
        // One entry per failure would let a client that guesses without pause push the log's history out, the
        // trace of its guessing among it: the first failure of a client and code is written here, the rest are
        // summed per log interval. A blocked attempt, answered without asking the extension, is only summed.
        if (host_.note_failed_login(data.client.client_ip, result, user, result != ErrorValue::AUTH_WAIT)) {
            Context context(kServerDomain);
            context.set_session(session);
            Log entry(Severity::Warning, kAuthFailedLog, context);
            // A name is the client's text: as long as it likes, and kept no longer than the summaries keep it.
            entry.add_named_parameter("userName", ConnectedSessionList::logged_user_name(user));
            entry.add_named_parameter("code", static_cast<int32_t>(result));
            entry.add_named_parameter("sessionId", abbreviated_id(session.id()));
            entry.add_named_parameter("msg", error_value_message(result, false));
            entry.add_named_parameter("persistPreviousSession", keep_previous);
        }
    }
    // An unknown name is answered as a wrong password, to the client, the login pages and the reviewer's check
    // alike: a different answer would tell a guesser which names are accounts. The entry above keeps the real
    // code for whoever reads the log.
    if (result == ErrorValue::AUTH_USER_NOT_FOUND) return ErrorValue::AUTH_FAILED;
    return result;
}

ErrorValue LoginService::login_with_lockout(Session& session, RequestData& request, std::string const& user_name,
                                            std::string const& password, bool persistent, SessionData& data,
                                            LoginOutcome& outcome, ConstValueRef options, bool keep_previous,
                                            bool check_only) {
    outcome.id = session.id();
    if (ErrorValue const known = sessions_.get_session_data(session, data); known != ErrorValue::SUCCESS) return known;

    auto const user = split_user_name(host_.ext_host(), user_name);
    if (!keep_previous && user.first == data.auth_domain &&
        (user.second == data.login_user_name || user.second == data.user_name)) {
        return ErrorValue::ALREADY_LOGGED_IN;
    }

    std::vector<std::string> const keys = make_lockout_keys(user, data.client.client_ip);
    LockoutCheck const checked = lockout_.check(keys);
    if (!checked.allowed && !checked.marked) return ErrorValue::AUTH_WAIT;

    ErrorValue const result = authenticate(session, request, user_name, password, persistent, data, outcome, options,
                                           keep_previous, check_only);
    if (result != ErrorValue::SUCCESS) {
        // Through on the block's mark: the block stands, and this attempt is not counted again.
        if (!checked.allowed) return ErrorValue::AUTH_WAIT;
        if (result != ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION) lockout_.count_failure(keys);
        return result;
    }
    if (!check_only) {
        lockout_.clear_after_login(keys);
        Context context(kServerDomain);
        context.set_session(session);
        host_.post_session_event(SessionEvent::Login, context);
        Log entry(Severity::Info, kLoginLog, context);
        entry.add_named_parameter("userName", data.qualified_user_name());
        entry.add_named_parameter("persistPreviousSession", keep_previous);
    }
    return result;
}

ErrorValue LoginService::authenticate(Session& session, RequestData& request, std::string const& user_name,
                                      std::string const& password, bool persistent, SessionData& data,
                                      LoginOutcome& outcome, ConstValueRef options, bool keep_previous,
                                      bool check_only) {
    if (!host_.is_auth_required(session, data.client.server_url)) return ErrorValue::SUCCESS;
    auto [domain, name] = split_user_name(host_.ext_host(), user_name);
    bool const administrator = name == kSystemAdministratorName;
    bool const remote = (session.endpoint_info() & EndpointInfo::Remote) == EndpointInfo::Remote;
    if (administrator && remote &&
        !is_true(host_.ext_host().get_config_value(Context(kServerDomain), kAllowRemoteAdminKey))) {
        outcome.reason = kRemoteAdministratorText;
        return ErrorValue::AUTH_DISABLED;
    }

    std::vector<AuthListenerCall> const listeners = host_.auth_listeners(domain);
    if (listeners.empty()) return ErrorValue::EXTENSION;

    // Without a password a provider's user logs in by the signed login data alone.
    bool const with_password =
        !password.empty() || !OAuth::has_provider_for_auth_domain(
                                 host_.ext_host().get_config_value(Context(kServerDomain), kOAuthSettingsKey), domain);
    ErrorValue result = ErrorValue::SUCCESS;
    std::string new_id;
    Value credentials;
    bool guest = false;
    bool logs_in = false;
    for (AuthListenerCall const& listener : listeners) {
        if (!listener.call) {
            result = ErrorValue::AUTH_EXTENSION;
            continue;
        }
        if (ErrorValue const drawn = host_.new_session_id(new_id); drawn != ErrorValue::SUCCESS) {
            result = drawn;
            continue;
        }
        credentials = Value();
        credentials.set_type(ValueType::Struct);
        ObjectView const fields = credentials.get_object();
        if (options.bound() && is_object_type(options.type())) {
            for (auto const& [member, value] : options.get_object().entries())
                fields.insert(std::string(member), value);
        }
        fields.insert_or_update(kUserNameOption, Value(name));
        if (with_password) fields.insert_or_update(kPasswordOption, Value(password));
        fields.insert_or_update(kNewSessionId, Value(new_id));
        Context context(domain.c_str());
        context.set_session(session);
        result = listener.call(context, credentials);
        if (check_only) continue;
        if (!administrator && is_true(ConstValueRef(credentials)[kForceTotpInit])) data.force_two_factor_init = true;
        if (keep_previous) data.previous_session = std::pair<std::string, std::string>(session.user(), outcome.id);
        if (result == ErrorValue::SUCCESS || keep_previous) {
            guest = result != ErrorValue::SUCCESS;
            logs_in = true;
            break;
        }
    }
    if (!logs_in) return result;

    ConstValueRef const answer(credentials);
    if (ConstValueRef const replacement = answer[kReplaceUserName]; !administrator && is_text(replacement)) {
        std::string_view const text = replacement.get_string();
        if (text.empty() || text.starts_with(domain + "::")) return ErrorValue::INVALID_PARAMETER;
        data.login_user_name = name;
        name = text;
    } else {
        data.login_user_name.clear();
    }

    Session const previous = session;
    session.set_id(new_id.c_str());
    if (guest) {
        session.set_user(kGuestUser);
        data.user_name = kGuestUserName;
        data.auth_domain = kGuestAuthDomain;
        sessions_.apply_user_settings(kGuestUser, data);
    } else {
        std::string const user = domain + "::" + name;
        session.set_user(user.c_str());
        data.persistent = persistent;
        data.auth_domain = domain;
        data.user_name = name;
        data.groups.clear();
        sessions_.apply_user_settings(user, data);
    }
    session.set_locale(data.locale.c_str());
    sessions_.notify_session_created(session);
    if (!keep_previous) {
        Session old = previous;
        old.set_id(outcome.id.c_str());
        std::optional<SessionData> ended;
        sessions_.replace_session(ended, old, new_id, LogoutReason::OverriddenByLogin);
    }
    outcome.id = new_id;
    sessions_.attach_session(session, data, true);

    if (!administrator && answer[kReplaceUserGroups].type() == ValueType::Vector) {
        for (ConstValueRef const group : answer[kReplaceUserGroups].get_vector()) {
            if (group.type() == ValueType::String) data.groups.emplace(group.get_string());
        }
    }

    ErrorValue const groups = host_.get_user_groups(session, data, request.user_groups);
    if (guest) return groups != ErrorValue::SUCCESS ? groups : result;
    ConstValueRef const listed(request.user_groups.groups);
    if (groups != ErrorValue::SUCCESS || listed.type() != ValueType::Vector || listed.size() == 0) {
        // A user without a group joins the users (else the guests), and must then pass that group's ENABLED
        // like anyone else: a disabled group admits nobody.
        Value found;
        std::string group = kUsersGroup;
        result = host_.get_user_group(group, found);
        if (result != ErrorValue::SUCCESS) {
            group = kGuestsGroup;
            result = host_.get_user_group(group, found);
        }
        if (result == ErrorValue::SUCCESS) {
            result = host_.add_user_to_group(host_.server_context(), domain, group, name);
            if (result == ErrorValue::SUCCESS && !is_true(ConstValueRef(found)[kGroupEnabledKey])) {
                result = ErrorValue::AUTH_DISABLED;
            }
        }
    } else {
        bool enabled = false;
        for (uint64_t i = 0; i < listed.size() && !enabled; ++i) {
            if (listed[i].type() == ValueType::String) enabled = group_enabled(host_, listed[i].get_string());
        }
        if (!enabled) result = ErrorValue::AUTH_DISABLED;
    }

    if (!administrator) {
        if (is_true(answer[kForcePasswordChange])) data.force_password_change = true;
        if (is_true(answer[kForceTotpInit])) data.force_two_factor_init = true;
    }
    if (result == ErrorValue::SUCCESS) {
        if (data.force_password_change) {
            if (ErrorValue const written = host_.set_force_password_change(host_.server_context(), data);
                written != ErrorValue::SUCCESS) {
                return written;
            }
        }
        if (data.force_two_factor_init) {
            if (ErrorValue const written = host_.set_force_2fa_init(host_.server_context(), data);
                written != ErrorValue::SUCCESS) {
                return written;
            }
        }
        // A login kept for one request stores its record too: the request's run reads its groups from it.
        ErrorValue stored = sessions_.update_session(new_id, data);
        if (stored == ErrorValue::SESSION_NOT_FOUND) stored = sessions_.add_session(new_id, data);
        if (stored != ErrorValue::SUCCESS) return stored;
        if (!keep_previous) set_persistent(session, data.persistent);
    }
    return result;
}

// ---- Logout

ErrorValue LoginService::logout(Session& session, bool at_request_end, Command* command) {
    Session const old = session;
    SessionData stored;
    bool const known = sessions_.get_session_data(old, stored) == ErrorValue::SUCCESS;

    if (at_request_end && known && stored.previous_session) {
        // The login was this request's only: the session it kept goes back to the connections that carried it,
        // when the store still holds it.
        Session kept;
        kept.set_id(stored.previous_session->second.c_str());
        SessionData previous;
        if (sessions_.get_session_data(kept, previous) == ErrorValue::SUCCESS) {
            kept.set_user(stored.previous_session->first.c_str());
            kept.set_locale(previous.locale.c_str());
            std::optional<SessionData> ended;
            sessions_.replace_session(ended, old, std::string(), LogoutReason::PersistPreviousSession);
            sessions_.rebind_connections(old.id(), kept);
            session.set_id(kept.id());
            session.set_user(kept.user());
            session.set_locale(kept.locale());
            return ErrorValue::SUCCESS;
        }
    }

    std::string new_id;
    if (ErrorValue const drawn = host_.new_session_id(new_id); drawn != ErrorValue::SUCCESS) return drawn;
    session.set_id(new_id.c_str());
    sessions_.notify_session_created(session);
    std::optional<SessionData> ended;
    sessions_.replace_session(ended, old, new_id,
                              at_request_end ? LogoutReason::PersistPreviousSession : LogoutReason::LogoutCalled);
    session.set_user(kGuestUser);
    // The connections moved to the new id with the old user's name; they carry the guest from now on.
    sessions_.rebind_connections(new_id, session);
    if (!ended) return ErrorValue::SUCCESS;

    if (command != nullptr) {
        Value const provider = OAuth::provider_for_auth_domain(
            host_.ext_host().get_config_value(Context(kServerDomain), kOAuthSettingsKey), ended->auth_domain);
        ConstValueRef const end_session = ConstValueRef(provider)[kOAuthEndSessionEndpointKey];
        ConstValueRef const client_id = ConstValueRef(provider)[kOAuthClientIdKey];
        if (is_text(end_session) && !end_session.empty() && is_text(client_id) && !client_id.empty()) {
            Value answer;
            answer.set_type(ValueType::Map);
            std::string const url =
                std::string(end_session.get_string()) + "?client_id=" + Http::url_encode(client_id.get_string(), false);
            answer.get_object().insert(kRedirectUrl, Value(url));
            command->set_read_value(std::move(answer));
        }
    }
    ended->user_name = kGuestUserName;
    ended->auth_domain = kGuestAuthDomain;
    return sessions_.auto_login(session, *ended);
}

}  // namespace OrvixSrv
