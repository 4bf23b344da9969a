/*
 * Guards the OAuth provider settings, and the user settings that depend on them, when they are
 * changed, stored or exported. Changes arrive as paths joined with "::", and the number of parts
 * tells whether the value is a whole group, one entry or a single member. Provider endpoints must
 * use HTTPS unless they are on the local machine, and client secrets are replaced in place by
 * their protected form. Users in a domain served by a provider cannot be made to change a password
 * or set up a second factor. A default `ResultPair` means that a value is accepted.
 */
#include "auth/oauth_settings.h"

#include <set>
#include <string_view>
#include <vector>

#include "Helper/memory.h"
#include "Helper/net_address.h"
#include "Helper/oauth_origins.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/url.h"
#include "auth/user_settings.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kPathSeparator = "::";
constexpr char kNoHttpsTextStart[] = "The OAuth 2.0 authorization configuration '";
constexpr char kNoHttpsTextMiddle[] = "' has an endpoint (";
constexpr char kNoHttpsTextEnd[] = ") that does not use HTTPS. Only endpoints on the local machine may use plain HTTP.";

bool is_settings_object(ValueType type) { return type == ValueType::Map || type == ValueType::Struct; }

// Keeps empty parts: "A::B::" gives "A", "B" and "". An empty path gives one empty part, so the
// result has at least one element.
std::vector<std::string> split_setting_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const at = path.find(kPathSeparator, start);
        parts.emplace_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + kPathSeparator.size();
    }
}

// Plain HTTP is only good enough where the token never leaves the machine.
bool endpoint_is_safe(std::string_view endpoint) {
    Http::Url const url = Http::parse_url(endpoint);
    // An address that cannot be parsed is refused, as nothing can be said about where it leads.
    if (!url.valid) return false;
    if (url.scheme == "https") return true;
    return url.scheme == "http" && Net::is_loopback_address(url.host) != 0;
}

// Stops at the first endpoint that is refused and names it in the message. Endpoints that are
// missing, empty or not strings pass, so a provider can be saved while it is still incomplete.
ResultPair check_provider(std::string const& name, ConstValueRef provider) {
    if (!is_settings_object(provider.type())) return ResultPair(ErrorValue::INVALID_TYPE, name.c_str());
    for (char const* key : {kOAuthAuthorizationEndpointKey, kOAuthTokenEndpointKey, kOAuthEndSessionEndpointKey}) {
        ConstValueRef const endpoint = provider[key];
        if (!endpoint.bound() || endpoint.type() != ValueType::String) continue;
        std::string_view const text = endpoint.get_string();
        if (text.empty() || endpoint_is_safe(text)) continue;
        std::string reason(kNoHttpsTextStart);
        reason.append(name).append(kNoHttpsTextMiddle).append(text).append(kNoHttpsTextEnd);
        return ResultPair(ErrorValue::INVALID_PARAMETER, reason.c_str());
    }
    return ResultPair();
}

// Protects the secret in place unless it is empty or already one of our protected blocks.
bool protect_secret(ValueRef secret) {
    // Returns false only when protecting fails; a missing secret or one of another type leaves
    // nothing to do.
    if (!secret.bound() || secret.type() != ValueType::String) return true;
    std::string plain;
    // Declared after the string it guards, and therefore destroyed before it, on each way out of
    // the function.
    Memory::Wiped<std::string> const wipe_plain(plain);
    std::string text = secret.get_string();
    Memory::Wiped<std::string> const wipe_text(text);
    // Being able to unprotect the text is the test for an existing block. Without it, saving the
    // same settings twice would wrap the secret twice, and one unprotect at login would not give
    // it back.
    if (text.empty() || SSL::unprotect_text(text, plain)) return true;
    std::string protected_text;
    if (!SSL::protect_text(text, protected_text)) return false;
    secret.set(std::string_view(protected_text));
    return true;
}

// The authentication domains whose users log in through a provider.
std::set<std::string, std::less<>> oauth_domains(ConstValueRef providers) {
    std::set<std::string, std::less<>> domains;
    if (!providers.bound() || !is_settings_object(providers.type())) return domains;
    for (ConstValueRef const provider : providers.get_object().values()) {
        if (!is_settings_object(provider.type())) continue;
        ConstValueRef const domain = provider[kOAuthAuthDomainKey];
        if (domain.bound() && domain.type() == ValueType::String && *domain.get_string() != '\0') {
            domains.emplace(domain.get_string());
        }
    }
    return domains;
}

// Only a boolean true counts; false, or a number such as 1, forces nothing.
bool forces_password_or_second_factor(std::string_view setting, ConstValueRef value) {
    return (setting == kUserForcePasswordChangeKey || setting == kUserForceTwoFactorInitKey) && value.bound() &&
           value.type() == ValueType::Bool && value.get_bool();
}

bool user_forces(ConstValueRef user) {
    if (!user.bound() || !is_settings_object(user.type())) return false;
    for (auto const& [setting, value] : user.get_object().entries()) {
        if (forces_password_or_second_factor(setting, value)) return true;
    }
    return false;
}

// Expects the map of one domain's users, and a single user with a forcing setting is enough to
// answer true.
bool domain_forces(ConstValueRef users) {
    if (!users.bound() || !is_settings_object(users.type())) return false;
    for (ConstValueRef const user : users.get_object().values()) {
        if (user_forces(user)) return true;
    }
    return false;
}

}  // namespace

// No providers at all is a valid state. Otherwise the first provider that fails decides the
// result.
ResultPair check_oauth_providers(ConstValueRef providers) {
    if (!providers.bound() || providers.type() == ValueType::Null) return ResultPair();
    if (!is_settings_object(providers.type())) return ResultPair(ErrorValue::INVALID_TYPE, kOAuthSettingsKey);
    for (auto const& [name, provider] : providers.get_object().entries()) {
        ResultPair checked = check_provider(std::string(name), provider);
        if (checked != ErrorValue::SUCCESS) return checked;
    }
    return ResultPair();
}

// Handles a change of a whole provider (two parts) or of one member (three parts); paths outside
// the provider settings are accepted as they are. `value` may be rewritten, since a client secret
// in it is replaced by its protected form.
ResultPair check_oauth_provider_entry(std::string const& key, ValueRef value, ConstValueRef providers,
                                      bool /*creator*/) {
    std::vector<std::string> const parts = split_setting_path(key);
    if (parts.size() < 2 || parts[0] != kOAuthSettingsKey || parts[1].empty()) return ResultPair();
    std::string const& name = parts[1];
    if (parts.size() == 2) {
        // Null carries no provider to check, so it passes before `check_provider` could refuse its
        // type.
        if (value.type() == ValueType::Null) return ResultPair();
        // Checked first, so a refused provider keeps its secret as it was given.
        ResultPair checked = check_provider(name, value);
        if (checked != ErrorValue::SUCCESS) return checked;
        return protect_secret(value[kOAuthClientSecretKey]) ? ResultPair() : ResultPair(ErrorValue::CERTIFICATE);
    }
    if (parts.size() > 3) return ResultPair();
    // One member of a provider: the provider is checked as it will stand once the member has its new value.
    Value provider;
    // Starts as an empty map so that the member can be inserted even if the provider does not
    // exist yet.
    provider.set_type(ValueType::Map);
    if (providers.bound() && is_settings_object(providers.type())) {
        ConstValueRef const current = providers[name];
        if (current.bound() && is_settings_object(current.type())) provider = Value(current);
    }
    provider.get_object().insert_or_update(parts[2], ConstValueRef(value));
    ResultPair checked = check_provider(name, provider);
    if (checked != ErrorValue::SUCCESS) return checked;
    // The assembled provider served only for the check; the secret is protected in `value`, which
    // is the caller's.
    if (parts[2] == kOAuthClientSecretKey && !protect_secret(value)) return ResultPair(ErrorValue::CERTIFICATE);
    return ResultPair();
}

// Refuses a change that would force a password change or second factor on a user of an OAuth
// domain. Without such domains each change passes.
ResultPair check_oauth_user_change(std::string const& path, ConstValueRef value, ConstValueRef providers) {
    std::set<std::string, std::less<>> const domains = oauth_domains(providers);
    if (domains.empty()) return ResultPair();
    std::vector<std::string> const parts = split_setting_path(path);
    if (parts.empty() || parts[0] != kUserGroupUsers) return ResultPair();
    bool refused = false;
    if (parts.size() == 1) {
        // The value holds all domains here, so only those served by a provider are looked at.
        if (value.bound() && is_settings_object(value.type())) {
            for (std::string const& domain : domains) refused = refused || domain_forces(value[domain]);
        }
    } else if (domains.contains(parts[1])) {
        // The depth of the path tells what the value is: two parts give a domain's users, three a
        // single user, four one setting whose name is the last part.
        switch (parts.size()) {
        case 2: refused = domain_forces(value); break;
        case 3: refused = user_forces(value); break;
        case 4: refused = forces_password_or_second_factor(parts[3], value); break;
        default: break;
        }
    }
    return refused ? ResultPair(ErrorValue::INSUFFICIENT_ACCESS) : ResultPair();
}

// Works through the providers in place and ends at the first failure; secrets handled before that
// stay protected. Running it again changes nothing, as protected blocks are recognised.
ResultPair protect_oauth_client_secrets(ValueRef providers) {
    if (!providers.bound() || !is_settings_object(providers.type())) return ResultPair();
    for (ValueRef const provider : providers.get_object().values()) {
        if (!is_settings_object(provider.type())) continue;
        if (!protect_secret(provider[kOAuthClientSecretKey])) return ResultPair(ErrorValue::CERTIFICATE);
    }
    return ResultPair();
}

// Rewrites `exported` itself, so it must be a copy meant for export and not the settings in use.
// Without `reveal` each secret string becomes empty while its key remains.
void export_oauth_client_secrets(ValueRef exported, bool reveal) {
    if (!exported.bound() || !is_settings_object(exported.type())) return;
    ValueRef const providers = exported[kOAuthSettingsKey];
    if (!providers.bound() || !is_settings_object(providers.type())) return;
    for (ValueRef const provider : providers.get_object().values()) {
        if (!is_settings_object(provider.type())) continue;
        ValueRef const secret = provider[kOAuthClientSecretKey];
        if (!secret.bound() || secret.type() != ValueType::String) continue;
        if (!reveal) {
            secret.set("");
            continue;
        }
        std::string plain;
        Memory::Wiped<std::string> const wipe_plain(plain);
        // A secret that cannot be unprotected is exported unchanged.
        if (SSL::unprotect_text(secret.get_string(), plain)) secret.set(std::string_view(plain));
    }
}

}  // namespace OrvixSrv
