/*
 * Appends the origins of a provider's authorization and end-session endpoints to the caller's
 * list, in that order, skipping members that are no string or no valid URL with a host.
 */
#include "Helper/oauth_origins.h"

#include "Helper/url.h"

namespace OrvixSrv {

void oauth_endpoint_origins(ConstValueRef provider, std::vector<std::string>& origins) {
    for (char const* key : {kOAuthAuthorizationEndpointKey, kOAuthEndSessionEndpointKey}) {
        ConstValueRef const member = provider[key];
        if (member.type() != ValueType::String) continue;
        Http::Url const url = Http::parse_url(member.get_string());
        if (!url.valid || url.host.empty()) continue;
        origins.push_back(Http::origin_of(url));
    }
}

}  // namespace OrvixSrv
