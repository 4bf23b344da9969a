#pragma once

// The rules that turn a user name into (authentication domain, name), and the conversions between a
// user's settings as the server configuration keeps them (USERGROUPUSERS / domain / user) and as the
// user commands exchange them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/client_info.h"
#include "Helper/user_names.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Configuration keys of the server's "default" configuration (USERGROUPUSERS and DEFAULTAUTHEXTENSION are in
// Helper/user_names.h, beside the split of a user name).
inline constexpr char kUserLocaleKey[] = "USERGROUPUSERS_LOCALE";
inline constexpr char kUserTimeFormatLocaleKey[] = "USERGROUPUSERS_TIMEFORMATLOCALE";
inline constexpr char kUserTimeZoneKey[] = "USERGROUPUSERS_TIMEZONE";
inline constexpr char kUserGroupsKey[] = "USERGROUPUSERS_GROUPS";
inline constexpr char kUserAutoLogoffKey[] = "USERGROUPUSERS_AUTO_LOGOFF";
inline constexpr char kUserForcePasswordChangeKey[] = "USERGROUPUSERS_FORCE_PASSWORD_CHANGE";
inline constexpr char kUserForceTwoFactorInitKey[] = "USERGROUPUSERS_FORCE_2FA_INIT";
inline constexpr char kDefaultLocaleKey[] = "DEFAULTLOCALE";
inline constexpr char kDefaultTimeFormatLocaleKey[] = "DEFAULTTIMEFORMATLOCALE";
inline constexpr char kDefaultTimeZoneKey[] = "DEFAULTTIMEZONE";
inline constexpr char kAutoLogoffKey[] = "AUTO_LOGOFF";

// Setting values with a meaning of their own: the server's default, and the browser's language.
inline constexpr char kProjectSetting[] = "project";
inline constexpr char kClientSetting[] = "client";
// The language of a session whose browser states none with a quality above 0.
inline constexpr char kFallbackLanguage[] = "en";

// The automatic logoff when neither the user nor the server sets a positive one: 365.25 days.
inline constexpr int64_t kDefaultAutoLogoffNanoseconds = 31557600000000000;

// The browser's most wanted language: the first entry of the highest quality above 0, else "en".
std::string preferred_client_language(ClientInfo const& client);

// Turns a command's settings ("locale", "timeFormatLocale", "timeZone", "groups", "autoLogoff") into
// configuration entries and a configuration entry into a command's settings. Per setting the command
// name wins over the key; members of other names are dropped.
Value user_settings_to_value(ConstValueRef settings);

struct UserArgument {
    std::string name;
    std::string domain;
    ErrorValue result = ErrorValue::SUCCESS;
};

// The user a user command names: its "userName" member (or the value itself as text), qualified as
// "domain::name" or beside a "domain" member. INVALID_PARAMETER for a qualified text unless
// `allow_qualified` and both parts are non-empty, and for a plain name without a "domain" member.
UserArgument parse_user_argument(ConstValueRef argument, bool allow_qualified);

// The keys whose settings decide the locale of a session.
bool is_locale_setting_key(std::string_view key);

// The members of a user's entry that the user may change without further rights: the locale, the locale of
// time formats and the time zone.
bool is_own_user_setting(std::string_view key);

// "sessionId-" followed by the client's cookie_id.
std::string session_cookie_name(ClientInfo const& client);

}  // namespace OrvixSrv
