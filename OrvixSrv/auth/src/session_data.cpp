/*
 * Works out what a login session uses as language, time zone, time format and logoff time, and
 * answers questions on its expiry and name. Applying user settings runs in layers: the session's
 * values are reset, the user's own entries put over them, "project" values replaced by server
 * defaults, and the client's language filled in last. That order matters, because each layer may
 * leave a marker which the next one resolves.
 */
#include "auth/session_data.h"

#include "Helper/log.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Context.h"
#include "auth/user_settings.h"

namespace OrvixSrv {

namespace {

Value server_setting(IOrvixSrvExtHost& host, char const* name) {
    return host.get_config_value(Context(kServerDomain), name);
}

// An empty or "project" setting takes the server's default of that setting.
void resolve_project_setting(IOrvixSrvExtHost& host, std::string& setting, char const* default_key) {
    if (setting.empty() || setting == kProjectSetting) setting = server_setting(host, default_key).get_string();
}

}  // namespace

std::string SessionData::qualified_user_name() const { return auth_domain + "::" + user_name; }

bool SessionData::is_expired() const { return is_expired(Timestamp::now()); }

// An expiry of 0 or less means that the session does not expire. At the exact time of expiry it is
// still valid.
bool SessionData::is_expired(Timestamp now) const { return expires.nanoseconds() > 0 && expires < now; }

std::vector<std::string> SessionData::user_settings_keys() const { return {kUserGroupUsers, auth_domain, user_name}; }

void SessionData::apply_user_settings(IOrvixSrvExtHost& host, std::string_view user, ConstValueRef settings) {
    if (user == client.auto_login_user) expires = Timestamp(0);
    update_auto_logoff(host, settings);
    // Without a settings object the session keeps its present values, and only the steps after
    // this block run.
    if (is_object_type(settings.type())) {
        // Both flags must be cleared here; one left from an earlier call would make
        // apply_client_language overwrite the user's own locale.
        locale_from_client = false;
        time_format_locale_from_client = false;
        locale = kProjectSetting;
        time_format_locale = kProjectSetting;
        time_zone = kProjectSetting;
        force_password_change = false;
        if (ConstValueRef const value = settings[kUserForcePasswordChangeKey]; value.bound()) {
            force_password_change = value.get_bool();
        }
        // Left alone when absent: the login may have set it.
        if (ConstValueRef const value = settings[kUserForceTwoFactorInitKey]; value.bound()) {
            force_two_factor_init = value.get_bool();
        }
        if (ConstValueRef const value = settings[kUserTimeZoneKey]; value.bound()) {
            // The config_ member keeps the value as configured, even if it is "project", while
            // time_zone is resolved below.
            time_zone = config_time_zone = value.get_string();
        }
        if (ConstValueRef const value = settings[kUserTimeFormatLocaleKey]; value.bound()) {
            time_format_locale = config_time_format_locale = value.get_string();
        }
        if (ConstValueRef const value = settings[kUserLocaleKey]; value.bound()) {
            locale = config_locale = value.get_string();
        }
    }
    resolve_project_setting(host, time_zone, kDefaultTimeZoneKey);
    resolve_project_setting(host, locale, kDefaultLocaleKey);
    resolve_project_setting(host, time_format_locale, kDefaultTimeFormatLocaleKey);
    // Has to follow the server defaults, since a default may itself be the client setting.
    apply_client_language();
}

void SessionData::update_auto_logoff(IOrvixSrvExtHost& host, ConstValueRef settings) {
    Timespan span;
    if (is_object_type(settings.type())) {
        if (ConstValueRef const value = settings[kUserAutoLogoffKey]; value.bound()) span = value.get_timespan();
    }
    // The user's span counts first, then the server's, then the built-in one; a span of 0 or less
    // passes to the next.
    if (span.nanoseconds() <= 0) span = server_setting(host, kAutoLogoffKey).get_timespan();
    if (span.nanoseconds() <= 0) span = Timespan(kDefaultAutoLogoffNanoseconds);
    // An unchanged span leaves the expiry alone, so applying the same settings again does not
    // prolong the session. A change to 10 minutes at 12:00 sets it to 12:10.
    if (span != auto_logoff) {
        auto_logoff = span;
        expires = Timestamp(Timestamp::now().nanoseconds() + span.nanoseconds());
    }
}

void SessionData::apply_client_language() {
    // The flag remembers that the value came from the client: after the first call the marker has
    // been replaced by a real language, and only the flag lets a later call follow a changed
    // client language.
    bool const time_format_follows = time_format_locale_from_client || time_format_locale == kClientSetting;
    bool const locale_follows = locale_from_client || locale == kClientSetting;
    if (!time_format_follows && !locale_follows) return;
    std::string const language = preferred_client_language(client);
    if (locale_follows) {
        locale = language;
        locale_from_client = true;
    }
    if (time_format_follows) {
        time_format_locale = language;
        time_format_locale_from_client = true;
    }
}

void SessionData::log_session_created(uint32_t socket_id, Session const& session) const {
    Context context(kServerDomain);
    context.set_session(session);
    Log entry(Severity::Info, kSessionCreatedLog, context);
    // A session without a user name is logged as the guest user, since its qualified name would
    // end in a bare "::".
    std::string const user =
        user_name.empty() ? std::string(kGuestAuthDomain) + "::" + kGuestUserName : qualified_user_name();
    entry.add_named_parameter("userName", std::string_view(user));
    entry.add_named_parameter("clientIp", std::string_view(client.client_ip));
    entry.add_named_parameter("socketId", socket_id);
}

}  // namespace OrvixSrv
