#pragma once

// ListDomains' "oauthConfig": the OAuth 2.0 provider through which a listed domain's users log in, as login
// pages are shown it.

#include <map>
#include <string>
#include <utility>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Authentication domain -> (provider name, provider entry): for each domain the first provider, in member
// order, whose OAUTHAUTHORIZATION_AUTHDOMAIN names it.
std::map<std::string, std::pair<std::string, Value>> providers_by_auth_domain(ConstValueRef providers);

// Puts "oauthConfig" into a domain's members: the provider's description, or, when the provider cannot be
// described, "displayName", "authorizationEndpoint", "clientId" and "responseType" as empty texts beside an
// "error" with the failure's "code".
void put_oauth_config(ObjectView const& members, std::string const& provider_name, ConstValueRef provider);

}  // namespace OrvixSrv
