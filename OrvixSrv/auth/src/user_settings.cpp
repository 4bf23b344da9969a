/*
 * Translates user settings between the names used in commands and the keys used in the
 * configuration, and reads the user and client details that logins work with. One table of name
 * pairs drives the translation in both directions. User arguments are split into domain and name,
 * with the verdict stored beside the parts.
 */
#include "auth/user_settings.h"

#include <iterator>
#include <vector>

#include "Helper/log.h"
#include "Helper/string_helper.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

constexpr char kQualifier[] = "::";
constexpr char kUserNameMember[] = "userName";
constexpr char kDomainMember[] = "domain";

struct SettingName {
    char const* command;
    char const* key;
};

// In this order the command name is looked for first, then the configuration key.
constexpr SettingName kSettingNames[] = {
    {"locale", kUserLocaleKey},         {"timeFormatLocale", kUserTimeFormatLocaleKey},
    {"timeZone", kUserTimeZoneKey},     {"groups", kUserGroupsKey},
    {"autoLogoff", kUserAutoLogoffKey},
};

}  // namespace

std::string preferred_client_language(ClientInfo const& client) {
    std::string language = kFallbackLanguage;
    double best = 0;
    for (auto const& [text, quality] : client.languages) {
        // The comparison is strict, so the first of equal qualities wins: for de 0.8, en 0.8 the
        // result is de. Languages of quality 0 are never chosen, and the fallback stays if nothing
        // else is.
        if (quality > best) {
            best = quality;
            language = text;
        }
    }
    return language;
}

Value user_settings_to_value(ConstValueRef settings) {
    Value result;
    ObjectView const object = ValueRef(result).set_type(ValueType::Map).get_object();
    for (SettingName const& setting : kSettingNames) {
        // The name that is found decides the direction: a command name yields the configuration
        // key, and a key yields the command name. If both are present, the command name's value is
        // taken. Settings outside the table are left out.
        if (ConstValueRef const given = settings[setting.command]; given.bound()) {
            object.emplace(setting.key).set(given);
        } else if (ConstValueRef const kept = settings[setting.key]; kept.bound()) {
            object.emplace(setting.command).set(kept);
        }
    }
    return result;
}

UserArgument parse_user_argument(ConstValueRef argument, bool allow_qualified) {
    bool const object = is_object_type(argument.type());
    std::string const text = object ? argument[kUserNameMember].get_string() : argument.get_string();
    UserArgument parsed;
    // Splits at the first "::", so further ones stay in the name.
    std::size_t const at = text.find(kQualifier);
    if (at != std::string::npos) {
        parsed.domain = text.substr(0, at);
        // The array's size includes the terminating zero, so one is taken off to skip two
        // characters: in "a::b" the qualifier is at 1 and the name starts at 3.
        parsed.name = text.substr(at + std::size(kQualifier) - 1);
        bool const complete = !parsed.domain.empty() && !parsed.name.empty();
        // The parts are filled in even when the form is refused, so the result must be checked
        // before they are used.
        parsed.result = allow_qualified && complete ? ErrorValue::SUCCESS : ErrorValue::INVALID_PARAMETER;
        return parsed;
    }
    parsed.name = text;
    // A plain name needs the object's "domain" member; a bare string without "::" is therefore
    // refused.
    ConstValueRef const domain = object ? argument[kDomainMember] : ConstValueRef();
    if (domain.bound()) {
        parsed.domain = domain.get_string();
        parsed.result = ErrorValue::SUCCESS;
    } else {
        parsed.result = ErrorValue::INVALID_PARAMETER;
    }
    return parsed;
}

bool is_locale_setting_key(std::string_view key) {
    return key == kUserTimeFormatLocaleKey || key == kUserTimeZoneKey || key == kUserLocaleKey;
}

bool is_own_user_setting(std::string_view key) {
    return key == kUserLocaleKey || key == kUserTimeFormatLocaleKey || key == kUserTimeZoneKey;
}

std::string session_cookie_name(ClientInfo const& client) { return kSessionCookiePrefix + client.cookie_id; }

}  // namespace OrvixSrv
