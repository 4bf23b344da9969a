// Before the server does anything for a client it decides under which session and user the client acts.
// An id that the store does not know is never adopted: it is replaced by a new random one, so a client
// cannot choose its own session id.

#include "auth/user_settings.h"
#include "config/value_record.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

namespace {

bool is_user_management_guest(SessionData const& data) {
    return data.user_name == kGuestUserName && data.auth_domain == kGuestAuthDomain;
}

bool has_groups(ValueRecord const& record) {
    return record.groups.type() == ValueType::Vector && record.groups.size() > 0;
}

}  // namespace

void SessionManager::notify_session_created(Session const& session) {
    Context context;
    context.set_session(session);
    host_.post_session_event(SessionEvent::Created, context);
}

ErrorValue SessionManager::bind_session(Session& session, SessionData& data) {
    std::string const presented = session.id();
    // A live id (or a persisted one whose client returns) is bound to its record in one step.
    bool const known = attach_live_session(presented, data);
    bool const needs_auth = host_.is_auth_required(session, data.client.server_url);

    bool timed_out_marker = false;
    if (!presented.empty() && !known) timed_out_marker = take_expired_marker(presented);
    if (!known) {
        if (needs_auth) session.set_user(kGuestUser);
        std::string id;
        if (ErrorValue const drawn = host_.new_session_id(id); drawn != ErrorValue::SUCCESS) return drawn;
        session.set_id(id.c_str());
        notify_session_created(session);
        attach_session(session, data, true);
    }
    ErrorValue const automatic = auto_login(session, data);

    // The record was read from the store just now: only an expired one needs the store's own look.
    if (automatic == ErrorValue::SUCCESS && data.is_expired()) {
        std::optional<SessionData> none;
        if (check_session_timeout(session, none) == ErrorValue::SESSION_TIMEOUT) {
            std::string id;
            if (ErrorValue const drawn = host_.new_session_id(id); drawn != ErrorValue::SUCCESS) return drawn;
            session.set_id(id.c_str());
            notify_session_created(session);
            session.set_user(kGuestUser);
            SessionData fresh;
            fresh.client = data.client;
            data = std::move(fresh);
            attach_session(session, data, true);
            auto_login(session, data);
            if (!data.user_name.empty() && data.user_name != kGuestUserName) {
                session.set_user(data.qualified_user_name().c_str());
                session.set_locale(data.locale.c_str());
                return ErrorValue::SUCCESS;
            }
            return ErrorValue::SESSION_TIMEOUT;
        }
    }

    if (timed_out_marker && (data.user_name.empty() || data.user_name == kGuestUserName)) {
        return ErrorValue::SESSION_TIMEOUT;
    }

    if (!needs_auth) {
        if (data.user_name.empty() || is_user_management_guest(data) || !host_.is_ide_mode()) {
            session.set_user(kSystemUser);
            data.user_name = kSystemUserName;
            data.auth_domain = kGuestAuthDomain;
        } else {
            session.set_user(data.qualified_user_name().c_str());
        }
        session.set_locale(data.locale.c_str());
        return automatic;
    }

    if (automatic != ErrorValue::SUCCESS) add_session(session.id(), data);
    if (!data.user_name.empty() && !is_user_management_guest(data)) {
        ValueRecord scratch;
        host_.get_user_groups(session, data, scratch);
        if (has_groups(scratch)) {
            session.set_user(data.qualified_user_name().c_str());
            session.set_locale(data.locale.c_str());
            return automatic;
        }
        // The user lost every group: the session goes.
        std::optional<SessionData> ended;
        replace_session(ended, session, std::string(), LogoutReason::NoPermissions);
        data.user_name.clear();
        // The endpoint's auto-login user goes on as a guest; anyone else must start again.
        if (data.client.auto_login_user.empty() || data.client.auto_login_user != session.user()) {
            return ErrorValue::INVALID_SESSION;
        }
    }

    session.set_user(kGuestUser);
    if (data.user_name.empty()) {
        data.user_name = kGuestUserName;
        data.auth_domain = kGuestAuthDomain;
    }
    apply_user_settings(session.user(), data);
    update_session(session.id(), data);
    session.set_locale(data.locale.c_str());
    return ErrorValue::AUTH_FAILED;
}

ErrorValue SessionManager::register_session(Session& session, SessionData& data) {
    if (session.id()[0] != '\0') {
        get_session_data(session, data);
    } else {
        std::string id;
        if (ErrorValue const drawn = host_.new_session_id(id); drawn != ErrorValue::SUCCESS) return drawn;
        session.set_id(id.c_str());
        notify_session_created(session);
        attach_session(session, data, true);
    }
    auto const [domain, name] = split_user_name(host_.ext_host(), session.user());
    data.auth_domain = domain;
    data.user_name = name;
    std::string const user = domain + "::" + name;
    session.set_user(user.c_str());
    apply_user_settings(user, data);
    ErrorValue result = update_session(session.id(), data);
    if (result == ErrorValue::SESSION_NOT_FOUND) result = add_session(session.id(), data);
    return result;
}

ErrorValue SessionManager::auto_login(Session& session, SessionData& data) {
    std::string const& endpoint = data.client.server_url;
    if (data.client.auto_login_user.empty()) return ErrorValue::SUCCESS;
    if (!data.user_name.empty() && data.user_name != kGuestUserName) return ErrorValue::SUCCESS;
    if (host_.is_ide_mode() && (session.endpoint_info() & EndpointInfo::Remote) == EndpointInfo::Remote) {
        return ErrorValue::SUCCESS;
    }
    if (!host_.is_auth_required(session, endpoint)) return ErrorValue::SUCCESS;
    // The auto-login user waits until the administrator has a password.
    if (host_.check_admin_password(session, endpoint) == ErrorValue::INITIALIZE_PASSWORD) return ErrorValue::SUCCESS;
    session.set_user(data.client.auto_login_user.c_str());
    return register_session(session, data);
}

}  // namespace OrvixSrv
