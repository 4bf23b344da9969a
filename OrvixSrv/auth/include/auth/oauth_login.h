#pragma once

// The OAuth 2.0 login of a browser: the login page sends it to the default provider's authorization endpoint
// with a state (the digest of the session's CSRF token, the provider's name and the page it came from) and a
// state cookie; the provider posts it back to "/OAuth/2.0/AuthorizationCallback", where the state is matched,
// the token obtained (from the form, or from the token endpoint for an authorization code) and verified
// (oauth_token.h), the login data signed with the server's OAuth signature key and the session logged in
// through the authentication extension of the provider's domain; the answer is a small page that carries the
// new session cookie and sends the browser back to where it started.
//
// No state between requests: the session record holds the CSRF token, the browser the state. The calls
// block their thread during the token exchange and the key-set fetch. What the flow needs of the server it
// asks through IOAuthLoginHost; the web request reaches it as a CallbackRequest.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "auth/session_data.h"

namespace OrvixSrv::OAuth {

inline constexpr char kCallbackPath[] = "/OAuth/2.0/AuthorizationCallback";
inline constexpr char kStateCookieSuffix[] = "OAuthState";
inline constexpr int32_t kStateCookieSeconds = 600;
// The answer marks of the flow's own answers, and the ones its redirect adds.
inline constexpr uint32_t kAnswerFlags = 12;
inline constexpr uint32_t kRedirectFlags = 0x108;
inline constexpr char kOAuthFailedLog[] = "ERROR_OAUTH_FAILED";
inline constexpr char kOAuthFailedWithDescriptionLog[] = "ERROR_OAUTH_FAILED_WITH_DESCRIPTION";
inline constexpr char kClientSecretNotDecryptedLog[] = "WARNING_OAUTH_CLIENT_SECRET_NOT_DECRYPTED";
inline constexpr char kImplicitFlowLog[] = "WARNING_OAUTH_IMPLICIT_FLOW";

class IOAuthLoginHost {
public:
    IOAuthLoginHost() = default;
    IOAuthLoginHost(IOAuthLoginHost const&) = delete;
    IOAuthLoginHost& operator=(IOAuthLoginHost const&) = delete;
    virtual ~IOAuthLoginHost() = default;

    // A value of the server domain's configuration "default" (OAUTHAUTHORIZATION_2_0, SAMESITE_ATTRIBUTE);
    // Null when unset.
    virtual Value server_setting(char const* key) = 0;
    // The session's CSRF token, made and stored on first demand; empty for an unknown session.
    virtual std::string session_csrf_token(Session const& session) = 0;
    // The login of the context's session as `user_name` without password, with the request's CSRF token and
    // the login data for the authentication extension; `session_id` receives the session's id afterwards.
    virtual ResultPair login(Context const& context, std::string const& user_name, std::string const& csrf_token,
                             ConstValueRef login_data, std::string& session_id) = 0;
    // The server's OAuth signature key (unencrypted PEM); empty when it could not be made.
    virtual std::vector<uint8_t> signing_key() = 0;
    virtual bool is_ide_mode() = 0;
};

// What the callback needs of the HTTP request and its connection.
struct CallbackRequest {
    std::string path;  // the request URL's path
    std::string body;
    std::string cookie_header;
    // The reverse proxy's base URL of the request (empty without one), else the endpoint the client came
    // through ("https://host:port").
    std::string reverse_proxy_base_url;
    std::string connection_endpoint;
    std::string session_cookie_name;  // "sessionId-" and the client's identifier
    EndpointInfo endpoint_info = EndpointInfo::None;
    // Set when the answer carries the new session cookie itself: the caller clears its session-changed flag.
    bool answer_sets_session_cookie = false;
};

// The Set-Cookie text of the state cookie: only for a redirect URL with a secure scheme, else empty.
std::string state_cookie(std::string const& session_cookie_name, std::string const& value,
                         std::string const& redirect_url);
// False when either is empty; else whether the state's digest is the token's, in constant time.
bool csrf_matches(std::string const& state_value, std::string const& token);
// Adds a Set-Cookie header; a second one turns the header into a list, each element its own header.
void add_set_cookie(BinaryData& answer, std::string const& text);

// The login page's state cookie: with at least one provider configured, the session's CSRF token (made when
// the record has none) for the callback path of the URL-decoded redirect URI.
void set_state_cookie(IOAuthLoginHost& host, Context const& context, SessionData& session, BinaryData& answer,
                      std::string const& session_cookie_name, std::string const& redirect_uri);

// The redirect of a login page to the default provider: SUCCESS with a 302 answer (the caller then stores the
// session record, which may have received a CSRF token), or SKIP (disable_oauth=true, no usable default).
ResultPair authorization_redirect(IOAuthLoginHost& host, SessionData& session, BinaryData& answer,
                                  std::string const& request_path, std::string const& query,
                                  std::string const& redirect_uri);

// The callback route: SKIP for any other path and for a body that is no callback form; SUCCESS or
// ALREADY_LOGGED_IN after a login; any other result has been answered as {"error": text} with status 500.
ResultPair handle_callback_route(IOAuthLoginHost& host, Context const& context, SessionData& session,
                                 BinaryData& answer, CallbackRequest& request, std::string const& redirect_uri,
                                 std::string const& user_agent);

// The token of the callback form verified into `claims`: the code exchanged at the token endpoint (code flow)
// or the form's access token (implicit flow).
ResultPair exchange_token(std::string const& provider_name, ConstValueRef provider, std::string const& redirect_uri,
                          std::string const& user_agent, std::map<std::string, std::string> const& form,
                          ValueRef claims);
// The signed login data of a verified token.
ResultPair make_login_data(IOAuthLoginHost& host, std::string const& provider_name, ConstValueRef provider,
                           std::string const& redirect_uri, std::string const& user_agent,
                           std::map<std::string, std::string> const& form, ValueRef login_data);

}  // namespace OrvixSrv::OAuth
