/*
 * Maps authentication domains to their OAuth providers and writes a provider's description, or the
 * failure to get one, into a listed domain's members.
 */
#include "oauth_config_member.h"

#include "Helper/value_types.h"
#include "auth/oauth_helper.h"

namespace OrvixSrv {

std::map<std::string, std::pair<std::string, Value>> providers_by_auth_domain(ConstValueRef providers) {
    std::map<std::string, std::pair<std::string, Value>> found;
    if (!providers.bound() || !is_object_type(providers.type())) return found;
    for (auto const& [name, provider] : providers.get_object().entries()) {
        // A provider that is not an object, or whose domain is not a string, is passed over alone;
        // the entries after it are still read.
        if (!is_object_type(provider.type())) continue;
        ConstValueRef const domain = provider[kOAuthAuthDomainKey];
        if (domain.type() != ValueType::String) continue;
        // try_emplace leaves an existing entry as it is, so a later provider naming the same
        // domain changes nothing.
        found.try_emplace(domain.get_string(), std::string(name), Value(provider));
    }
    return found;
}

void put_oauth_config(ObjectView const& members, std::string const& provider_name, ConstValueRef provider) {
    Value description;
    ResultPair const described = OAuth::provider_description(provider, provider_name, ValueRef(description));
    if (described != ErrorValue::SUCCESS) {
        // The update also replaces whatever the failed call may already have written under these
        // keys.
        ObjectView const fields = ValueRef(description).ensure_object();
        for (char const* key : {"displayName", "authorizationEndpoint", "clientId", "responseType"}) {
            fields.insert_or_update(key, Value(""));
        }
        Value error;
        error.set_type(ValueType::Map).get_object().insert("code", Value(static_cast<int32_t>(described.result())));
        fields.insert_or_update("error", std::move(error));
    }
    members.insert_or_update("oauthConfig", std::move(description));
}

}  // namespace OrvixSrv
