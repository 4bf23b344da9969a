#pragma once

// The OAuth 2.0 steps of the file handler's login over the host: the state cookie of a login page, its
// redirect to the default provider and the provider's callback, with the host's configuration, CSRF tokens,
// signature key and login behind the flow's IOAuthLoginHost.

#include <string>

#include "Helper/binary_data.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "auth/session_data.h"

namespace OrvixWebSrv {
class HttpRequest;
}  // namespace OrvixWebSrv

namespace OrvixSrv {

class ExtHost;

void oauth_set_state(ExtHost& host, Context const& context, SessionData const& data, BinaryData& answer,
                     std::string const& cookie_name, std::string const& redirect_uri);
// The callback route; on a login the context's session becomes the one the login made, and the request no
// longer asks for the session cookie when the answer carries it already.
ResultPair oauth_callback(ExtHost& host, Context& context, SessionData& data, BinaryData& answer,
                          OrvixWebSrv::HttpRequest& request, std::string const& external_url);
ResultPair oauth_default_redirect(ExtHost& host, Context const& context, SessionData& data, BinaryData& answer,
                                  std::string const& path, std::string const& query, std::string const& redirect_uri);

}  // namespace OrvixSrv
