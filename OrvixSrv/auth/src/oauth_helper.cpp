/*
 * Checks the configured OAuth 2.0 providers, protects their client secrets and turns a provider
 * into the description a client needs to begin authorization. Validation walks the providers in
 * one pass and carries along the domains, origins and default flag seen so far, because uniqueness
 * can only be judged across providers. The domain also ties a provider to its users: the checks of
 * user settings look up the provider by the domain in the settings path and restrict only users
 * whose domain is served. Secrets are replaced in place. No state is kept between calls, and the
 * first check that fails decides the result.
 */
#include "auth/oauth_helper.h"

#include <set>
#include <vector>

#include "Helper/log.h"
#include "Helper/memory.h"
#include "Helper/net_address.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "Helper/value_types.h"
#include "auth/user_settings.h"

namespace OrvixSrv::OAuth {

namespace {

constexpr std::string_view kOAuthPathSeparator = "::";
constexpr char kOAuthLocalhost[] = "localhost";

constexpr char kOneDefaultText[] = "Only one OAuth 2.0 authorization configuration can be set as default.";
constexpr char kConfigurationTextStart[] = "The OAuth 2.0 authorization configuration '";
constexpr char kNoHttpsMiddle[] = "' has an endpoint (";
constexpr char kNoHttpsEnd[] = ") that does not use HTTPS. Only endpoints on the local machine may use plain HTTP.";
constexpr char kSharedDomainMiddle[] = "' uses the same OAuth extension domain '";
constexpr char kSharedDomainEnd[] =
    "' as in another OAuth 2.0 authorization configuration. Each OAuth 2.0 authorization configuration must use a "
    "separate OAuth extension domain.";
constexpr char kSharedOriginMiddle[] =
    "' has an OAuth 2.0 authorization endpoint that starts with the same protocol and host (";
constexpr char kSharedOriginEnd[] =
    ") as in another OAuth 2.0 configuration. The OAuth 2.0 authorization endpoints of each OAuth 2.0 "
    "authorization configuration must start with a different protocol and host.";

// The response types and prompts by number, as the provider's authorization request names them.
constexpr char const* kResponseTypes[] = {"code", "token"};
constexpr char const* kPrompts[] = {"login", "none", "consent", "select_account"};

bool is_object(ConstValueRef value) { return value.bound() && is_object_type(value.type()); }

// Present: the key exists with a type other than Null.
bool is_present(ConstValueRef value) { return value.bound() && value.type() != ValueType::Null; }

bool is_number(ConstValueRef value) {
    return value.bound() && (value.type() == ValueType::Int || value.type() == ValueType::Double);
}

// get_string yields a C string, so looking at its first character is enough to tell an empty text.
bool is_non_empty_text(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String && *value.get_string() != '\0';
}

// An empty path gives no parts at all, while a trailing separator gives an empty last part: "a::b"
// becomes "a" and "b", and "a::" becomes "a" and "". Callers choose their case by the number of
// parts, so this difference matters to them.
std::vector<std::string> split_oauth_path(std::string_view path) {
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const at = path.find(kOAuthPathSeparator, start);
        parts.emplace_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + kOAuthPathSeparator.size();
    }
}

ResultPair failure(ErrorValue code, std::string const& text) { return ResultPair(code, text.c_str()); }

std::string about_provider(std::string_view name, char const* middle, std::string_view detail, char const* end) {
    std::string text(kConfigurationTextStart);
    text.append(name).append(middle).append(detail).append(end);
    return text;
}

// The checks of step by step one provider; `domains` and `origins` hold what earlier providers used.
ResultPair validate_provider(std::string_view name, ConstValueRef provider, bool& default_seen,
                             std::set<std::string, std::less<>>& domains, std::set<std::string, std::less<>>& origins) {
    if (!is_object(provider)) return failure(ErrorValue::INVALID_TYPE, std::string(name));

    ConstValueRef const use_as_default = provider[kOAuthUseAsDefaultKey];
    if (!is_present(use_as_default)) return ResultPair(ErrorValue::REQUIRED_FIELD, kOAuthUseAsDefaultKey);
    if (use_as_default.type() != ValueType::Bool) return ResultPair(ErrorValue::TYPE_MISMATCH, kOAuthUseAsDefaultKey);
    // A second default is refused, but having no default at all passes.
    if (use_as_default.get_bool()) {
        if (default_seen) return ResultPair(ErrorValue::INVALID_PARAMETER, kOneDefaultText);
        default_seen = true;
    }

    if (ResultPair domain = required_string(provider, kOAuthAuthDomainKey); domain != ErrorValue::SUCCESS) {
        return domain;
    }
    std::string const domain = provider[kOAuthAuthDomainKey].get_string();
    // insert reports false when the domain is already in the set. The comparison is exact, so
    // domains that differ in case count as different, just as in provider_for_auth_domain.
    if (!domains.insert(domain).second) {
        return failure(ErrorValue::INVALID_PARAMETER,
                       about_provider(name, kSharedDomainMiddle, domain, kSharedDomainEnd));
    }

    ConstValueRef const authorization = provider[kOAuthAuthorizationEndpointKey];
    if (!is_present(authorization)) return ResultPair(ErrorValue::REQUIRED_FIELD, kOAuthAuthorizationEndpointKey);
    if (authorization.type() != ValueType::String) {
        return ResultPair(ErrorValue::TYPE_MISMATCH, kOAuthAuthorizationEndpointKey);
    }
    Http::Url const url = Http::parse_url(authorization.get_string());
    // Scheme and host must both be there, since the origin compared below is built from them.
    if (!url.valid || url.scheme.empty() || url.host.empty()) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kOAuthAuthorizationEndpointKey);
    }
    // Scheme and host only: two providers on one host that differ in port or path still share the browser's
    // view of who redirects where.
    std::string const origin = url.scheme + "://" + Http::bracketed_host(url);
    // A provider on port 8443 and another on port 443 of the same host, with the same scheme,
    // yield the same origin, and the later one is refused.
    if (!origins.insert(origin).second) {
        return failure(ErrorValue::INVALID_PARAMETER,
                       about_provider(name, kSharedOriginMiddle, origin, kSharedOriginEnd));
    }

    for (char const* key : {kOAuthExpectedIssuerKey, kOAuthKeysEndpointKey, kOAuthClientIdKey}) {
        if (ResultPair required = required_string(provider, key); required != ErrorValue::SUCCESS) return required;
    }
    ConstValueRef const response_type = provider[kOAuthResponseTypeKey];
    // A response type that is missing, not a number or 0 means the code flow, in which the client
    // secret and token endpoint are used to redeem the code. Only another number lifts the demand
    // for these two. The range of the number is checked in provider_description, not here.
    if (!is_number(response_type) || response_type.get_int32() == 0) {
        for (char const* key : {kOAuthTokenEndpointKey, kOAuthClientSecretKey}) {
            if (ResultPair required = required_string(provider, key); required != ErrorValue::SUCCESS) return required;
        }
    }
    // Runs after the required keys, so a missing endpoint is reported as missing and not as a
    // wrong scheme. Endpoints that may be absent, such as the end-session endpoint, pass because
    // check_endpoint_scheme skips empty values.
    for (char const* key :
         {kOAuthAuthorizationEndpointKey, kOAuthTokenEndpointKey, kOAuthKeysEndpointKey, kOAuthEndSessionEndpointKey}) {
        if (ResultPair scheme = check_endpoint_scheme(provider, name, key); scheme != ErrorValue::SUCCESS) {
            return scheme;
        }
    }

    ConstValueRef const chain = provider[kOAuthCertificateChainKey];
    ConstValueRef const certificate = provider[kOAuthCaCertificateKey];
    // Only an explicit false counts as switched off; an absent key or another type does not.
    bool const chain_off = chain.bound() && chain.type() == ValueType::Bool && !chain.get_bool();
    bool const own_ca = certificate.bound() && certificate.type() == ValueType::Binary && !certificate.empty();
    // This is a warning and not an error: the configuration stays valid. With its own CA
    // certificate the provider's connections are still verified against that CA, so nothing is
    // logged.
    if (chain_off && !own_ca) {
        Log(Severity::Warning, kOAuthTlsVerificationDisabledLog, kServerDomain) << std::string(name);
    }
    return ResultPair();
}

// The settings of one user of a provider's domain.
ResultPair validate_user_entry(ConstValueRef user) {
    // An entry that is not an object has no settings to restrict and passes; its type is not
    // judged here.
    if (!is_object(user)) return ResultPair();
    for (auto const& [key, setting] : user.get_object().entries()) {
        if (ResultPair checked = validate_user_setting(key, setting); checked != ErrorValue::SUCCESS) return checked;
    }
    return ResultPair();
}

ResultPair validate_domain_users(ConstValueRef users) {
    if (!is_object(users)) return ResultPair();
    for (ConstValueRef const user : users.get_object().values()) {
        if (ResultPair checked = validate_user_entry(user); checked != ErrorValue::SUCCESS) return checked;
    }
    return ResultPair();
}

}  // namespace

// Tells three cases apart for the caller: absent or Null is REQUIRED_FIELD, another type is
// TYPE_MISMATCH and an empty text is INVALID_PARAMETER. The text of the result is the key, so one
// message can name the setting at fault.
ResultPair required_string(ConstValueRef provider, char const* key) {
    ConstValueRef const value = provider[key];
    if (!is_present(value)) return ResultPair(ErrorValue::REQUIRED_FIELD, key);
    if (value.type() != ValueType::String) return ResultPair(ErrorValue::TYPE_MISMATCH, key);
    if (*value.get_string() == '\0') return ResultPair(ErrorValue::INVALID_PARAMETER, key);
    return ResultPair();
}

ResultPair check_endpoint_scheme(ConstValueRef provider, std::string_view name, char const* key) {
    ConstValueRef const value = provider[key];
    // Absent, empty and non-text values pass, because whether a key is required is settled by
    // required_string.
    if (!is_non_empty_text(value)) return ResultPair();
    Http::Url const url = Http::parse_url(value.get_string());
    if (url.valid && Strings::iequals(url.scheme, "https")) return ResultPair();
    // A text that does not parse has no host either.
    if (url.valid && (Net::is_loopback_address(url.host) != 0 || Strings::iequals(url.host, kOAuthLocalhost))) {
        return ResultPair();
    }
    return failure(ErrorValue::INVALID_PARAMETER, about_provider(name, kNoHttpsMiddle, key, kNoHttpsEnd));
}

ResultPair validate_configuration(ConstValueRef providers) {
    if (!is_object(providers)) return ResultPair(ErrorValue::INVALID_TYPE, kOAuthSettingsKey);
    // These three outlive the loop on purpose: each provider is compared with those before it. Of
    // two clashing providers, the one later in the object's order is therefore named in the error.
    bool default_seen = false;
    std::set<std::string, std::less<>> domains;
    std::set<std::string, std::less<>> origins;
    for (auto const& [name, provider] : providers.get_object().entries()) {
        ResultPair checked = validate_provider(name, provider, default_seen, domains, origins);
        if (checked != ErrorValue::SUCCESS) return checked;
    }
    return ResultPair();
}

// Handles a write to a single provider or to its secret, and changes `value` itself so that the
// protected text takes the place of the plain one. Other paths pass untouched, including the path
// of the whole provider set, for which protect_client_secrets does the same work.
ResultPair validate_configuration_change(std::string const& path, ValueRef value, bool /*creator*/) {
    std::vector<std::string> const parts = split_oauth_path(path);
    if (parts.size() < 2 || parts[0] != kOAuthSettingsKey) return ResultPair();
    if (parts.size() == 3 && parts[2] == kOAuthClientSecretKey) {
        // A secret written directly must be text. When a whole provider is written, a secret of
        // another type is left as it is, and validate_provider reports it if the secret is
        // required.
        if (value.type() != ValueType::String) return ResultPair(ErrorValue::INVALID_TYPE);
        return protect_client_secret(value);
    }
    // Two parts name a provider as a whole, so the secret is looked up inside the new value; a
    // provider without one has nothing to protect.
    if (parts.size() == 2 && is_object_type(value.type())) {
        ValueRef const secret = value[kOAuthClientSecretKey];
        if (secret.bound()) return protect_client_secret(secret);
    }
    return ResultPair();
}

// Can be applied again to the same value without protecting it twice, because a text that already
// unprotects is left alone. This lets a configuration be written back with the stored, protected
// secret.
ResultPair protect_client_secret(ValueRef secret) {
    if (!secret.bound() || secret.type() != ValueType::String) return ResultPair();
    std::string text = secret.get_string();
    Memory::Wiped<std::string> const wipe_text(text);
    std::string plain;
    Memory::Wiped<std::string> const wipe_plain(plain);
    // An empty text unprotects to an empty text, so it stays empty; a protected one stays as it is.
    if (SSL::unprotect_text(text, plain)) return ResultPair();
    std::string protected_text;
    if (!SSL::protect_text(text, protected_text)) return ResultPair(ErrorValue::CERTIFICATE, kOAuthClientSecretKey);
    // The value is replaced only after protection succeeded; on failure it keeps its former text
    // and the caller gets CERTIFICATE.
    secret.set(std::string_view(protected_text));
    return ResultPair();
}

ResultPair protect_client_secrets(ValueRef providers) {
    if (!providers.bound() || !is_object_type(providers.type())) return ResultPair();
    for (ValueRef const provider : providers.get_object().values()) {
        if (!is_object_type(provider.type())) continue;
        ValueRef const secret = provider[kOAuthClientSecretKey];
        if (!secret.bound()) continue;
        // Stops at the first failure, with the secrets before it already replaced. Running it
        // again is harmless, since protect_client_secret keeps those as they are.
        if (ResultPair protected_secret = protect_client_secret(secret); protected_secret != ErrorValue::SUCCESS) {
            return protected_secret;
        }
    }
    return ResultPair();
}

Value provider_for_auth_domain(ConstValueRef providers, std::string_view domain) {
    if (!is_object(providers)) return Value();
    for (ConstValueRef const provider : providers.get_object().values()) {
        if (!is_object(provider)) continue;
        ConstValueRef const served = provider[kOAuthAuthDomainKey];
        // The first match wins. validate_configuration allows a domain only once, so in a
        // validated set there is no second match to miss.
        if (served.type() == ValueType::String && domain == served.get_string()) return Value(provider);
    }
    return Value();
}

bool has_provider_for_auth_domain(ConstValueRef providers, std::string_view domain) {
    // Rests on provider_for_auth_domain returning a Null value when nothing matches; a provider it
    // finds is an object and so not Null.
    return provider_for_auth_domain(providers, domain).type() != ValueType::Null;
}

// Picks single members rather than copying the provider, so the client secret and the token
// endpoint stay out of the description. `out` is reset first and filled step by step: after a
// failure it holds only part of the members, so the result has to be checked before it is used.
ResultPair provider_description(ConstValueRef provider, std::string_view name, ValueRef out) {
    out.set(Value().set_type(ValueType::Struct));
    ObjectView const members = out.get_object();
    members.insert_or_update("displayName", Value(name));
    members.insert_or_update("authorizationEndpoint", Value(provider[kOAuthAuthorizationEndpointKey]));
    members.insert_or_update("clientId", Value(provider[kOAuthClientIdKey]));

    // An absent response type is the code flow, as the validation takes it: a provider it accepts is described.
    ConstValueRef const response_type = provider[kOAuthResponseTypeKey];
    if (is_present(response_type) && !is_number(response_type)) {
        return ResultPair(ErrorValue::TYPE_MISMATCH, kOAuthResponseTypeKey);
    }
    int32_t const type = is_present(response_type) ? response_type.get_int32() : 0;
    // The number is an index into kResponseTypes and must be checked before use: 0 gives "code", 1
    // gives "token", and -1 or 2 ends in INVALID_PARAMETER.
    if (type < 0 || type >= static_cast<int32_t>(std::size(kResponseTypes))) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kOAuthResponseTypeKey);
    }
    members.insert_or_update("responseType", Value(kResponseTypes[type]));

    // A scope that is empty or not text is simply left out, whereas a prompt or domain hint of the
    // wrong type below is an error.
    if (ConstValueRef const scope = provider[kOAuthScopeKey]; is_non_empty_text(scope)) {
        members.insert_or_update("scope", Value(scope));
    }
    if (ConstValueRef const prompt = provider[kOAuthPromptKey]; is_present(prompt)) {
        if (!is_number(prompt)) return ResultPair(ErrorValue::TYPE_MISMATCH, kOAuthPromptKey);
        int32_t const chosen = prompt.get_int32();
        // There is no default prompt: an absent one leaves the member out. Of the numbers, 0 to 3
        // are valid, so 3 gives "select_account" and 4 is refused.
        if (chosen < 0 || chosen >= static_cast<int32_t>(std::size(kPrompts))) {
            return ResultPair(ErrorValue::INVALID_PARAMETER, kOAuthPromptKey);
        }
        members.insert_or_update("prompt", Value(kPrompts[chosen]));
    }
    if (ConstValueRef const hint = provider[kOAuthDomainHintKey]; is_present(hint)) {
        if (hint.type() != ValueType::String) return ResultPair(ErrorValue::TYPE_MISMATCH, kOAuthDomainHintKey);
        members.insert_or_update("domainHint", Value(hint));
    }
    return ResultPair();
}

// The number of parts tells how much is being written: four for one setting, three for a user, two
// for a domain and one for all domains. With "corp" as the second part, the change is checked only
// if some provider serves "corp"; users of other domains are not restricted here.
ResultPair validate_user_settings_change(std::string const& path, ConstValueRef value, ConstValueRef providers) {
    std::vector<std::string> const parts = split_oauth_path(path);
    if (parts.empty() || parts[0] != kUserGroupUsers) return ResultPair();
    auto const served = [&](std::string_view domain) { return has_provider_for_auth_domain(providers, domain); };
    switch (parts.size()) {
    case 4: return served(parts[1]) ? validate_user_setting(parts[3], value) : ResultPair();
    case 3: return served(parts[1]) ? validate_user_entry(value) : ResultPair();
    case 2: return served(parts[1]) ? validate_domain_users(value) : ResultPair();
    case 1:
        if (!is_object(value)) return ResultPair();
        // When all domains are written at once, the domain comes from the keys of the value
        // instead of the path, so each has to be looked up by itself.
        for (auto const& [domain, users] : value.get_object().entries()) {
            if (!served(domain)) continue;
            if (ResultPair checked = validate_domain_users(users); checked != ErrorValue::SUCCESS) return checked;
        }
        return ResultPair();
    // Deeper paths lie below a single setting, and none of the restricted settings is checked
    // there.
    default: return ResultPair();
    }
}

// Refuses only values that would switch one of these three settings on. A zero timespan or false
// passes, so a user record that lists them with those values can still be saved, and other keys
// are not restricted.
ResultPair validate_user_setting(std::string_view key, ConstValueRef value) {
    if (key == kUserAutoLogoffKey) {
        if (value.get_timespan().nanoseconds() != 0)
            return ResultPair(ErrorValue::INVALID_PARAMETER, kUserAutoLogoffKey);
    } else if (key == kUserForceTwoFactorInitKey || key == kUserForcePasswordChangeKey) {
        if (value.get_bool()) return ResultPair(ErrorValue::INVALID_PARAMETER, std::string(key).c_str());
    }
    return ResultPair();
}

}  // namespace OrvixSrv::OAuth
