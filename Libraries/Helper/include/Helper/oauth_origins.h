#pragma once

// The origins of the configured OAuth 2.0 providers: the web server lets redirects and Origin headers of
// these hosts through.

#include <string>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Members of one provider's configuration (an entry of OAUTHAUTHORIZATION_2_0) that name its endpoints.
inline constexpr char kOAuthAuthorizationEndpointKey[] = "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT";
inline constexpr char kOAuthEndSessionEndpointKey[] = "OAUTHAUTHORIZATION_ENDSESSIONENDPOINT";

// Appends the origin (scheme "://" host, and ':' and the port unless it is 80 with "http" or 443 with
// "https") of the provider's authorization and of its end-session endpoint, for each URL that has a host.
void oauth_endpoint_origins(ConstValueRef provider, std::vector<std::string>& origins);

}  // namespace OrvixSrv
