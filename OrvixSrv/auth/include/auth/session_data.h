#pragma once

// The record of one server session: the user it runs under, the user's settings, its expiry and its
// client. A plain value: the session store, the login and the binding of requests work on copies.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/client_info.h"
#include "Helper/user_names.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

inline constexpr char kGuestUserName[] = "__SystemGuest";
inline constexpr auto& kGuestAuthDomain = kUserManagementDomain;
// The log entries of the session code.
inline constexpr char kSessionCreatedLog[] = "SESSION_CREATED_LOG";
inline constexpr char kLogoutLog[] = "LOGOUT_LOG";

struct SessionData {
    // Without the authentication domain; kGuestUserName for a guest, empty before a user is known.
    std::string user_name;
    // The name the user logged in with, when the authentication extension replaced it.
    std::string login_user_name;
    std::string auth_domain;
    // As configured for the user: a name, "client" or "project".
    std::string config_locale;
    std::string config_time_format_locale;
    std::string config_time_zone;
    // In force for the session.
    std::string locale;
    std::string time_format_locale;
    std::string time_zone;
    // Survives a restart in the stored sessions.
    bool persistent = false;
    bool locale_from_client = false;
    bool time_format_locale_from_client = false;
    bool force_password_change = false;
    bool force_two_factor_init = false;
    Timespan auto_logoff;
    // Zero: never.
    Timestamp expires;
    // (user name, session id) that a login asking to keep the previous session holds on to.
    std::optional<std::pair<std::string, std::string>> previous_session;
    std::string csrf_token;
    std::set<std::string> groups;
    ClientInfo client;

    // auth_domain "::" user_name.
    std::string qualified_user_name() const;

    bool is_expired() const;
    // True when `expires` is set and lies before `now`.
    bool is_expired(Timestamp now) const;

    // Where the user's own settings lie in the server's "default" configuration.
    std::vector<std::string> user_settings_keys() const;

    // Takes the user's settings (the entry at user_settings_keys(), Null when absent) into the record;
    // `user` is the session's qualified user text. What the user does not set comes from the server's
    // DEFAULT* settings, read through the host.
    void apply_user_settings(IOrvixSrvExtHost& host, std::string_view user, ConstValueRef settings);
    // The user's USERGROUPUSERS_AUTO_LOGOFF, else the server's AUTO_LOGOFF, else 365.25 days; the
    // expiry moves on only when the span changes.
    void update_auto_logoff(IOrvixSrvExtHost& host, ConstValueRef settings);
    // Resolves a locale or time-format locale that follows the browser.
    void apply_client_language();

    // SESSION_CREATED_LOG (Info) with a context of the session and the server domain: "userName" (the
    // guest's when the record has no user), "clientIp", "socketId".
    void log_session_created(uint32_t socket_id, Session const& session) const;
};

}  // namespace OrvixSrv
