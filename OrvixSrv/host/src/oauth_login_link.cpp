/*
 * Runs the OAuth login steps against the host. Each of the three functions builds an adapter on
 * its stack and hands it to the OAuth flow, which reaches settings, CSRF token, signing key and
 * login through it. In the callback, a login works on a copy of the session and leaves it in the
 * adapter; the context takes it over once the flow has returned. The CSRF token in the session's
 * record ties the steps together: the login is refused unless the flow brings back the same one.
 */
#include "oauth_login_link.h"

#include <optional>

#include "Helper/server_names.h"
#include "Helper/ssl/digests.h"
#include "WebSrv/http_request.h"
#include "auth/oauth_login.h"
#include "auth/user_settings.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "host/request_entry.h"
#include "requests/request_data.h"
#include "sessions/login.h"

namespace OrvixSrv {

namespace {

class OAuthLoginLink final : public OAuth::IOAuthLoginHost {
public:
    explicit OAuthLoginLink(ExtHost& host) : host_(host) {}

    Value server_setting(char const* key) override { return host_.get_value(key, kServerDomain); }
    std::string session_csrf_token(Session const& session) override { return host_.requests().csrf_token(session); }
    // The login as the login form's, except that the signed login data reaches the authentication extension:
    // it is the server's own, not a client's.
    ResultPair login(Context const& context, std::string const& user_name, std::string const& csrf_token,
                     ConstValueRef login_data, std::string& session_id) override {
        SessionData data;
        host_.sessions().get_session_data(context.session(), data);
        // The empty test comes first: a session with no stored token is refused, even when the
        // given token is empty too.
        if (data.csrf_token.empty() || !SSL::constant_time_equals(data.csrf_token, csrf_token)) {
            return ResultPair(ErrorValue::INVALID_PARAMETER, "Invalid CSRF token");
        }
        // The context is const here, so the login changes this copy; logged_in carries it out.
        Session session = context.session();
        std::shared_ptr<RequestData> const request = RequestData::create();
        request->session = session;
        LoginOutcome outcome;
        // The password is empty, so login_data has to vouch for the user; it is passed on whole,
        // where check_login_request strips a client's options first.
        ErrorValue const result = host_.login().login(session, *request, user_name, std::string(), false, data, outcome,
                                                      login_data, false, false);
        session_id = session.id();
        if (result == ErrorValue::SUCCESS) logged_in = session;
        return ResultPair(result);
    }
    std::vector<uint8_t> signing_key() override { return host_.signing_key(); }
    bool is_ide_mode() override { return host_.is_ide_mode(); }

    // Stays empty unless a login succeeded, so a failed callback leaves the context's session
    // alone.
    std::optional<Session> logged_in;

private:
    ExtHost& host_;
};

}  // namespace

void oauth_set_state(ExtHost& host, Context const& context, SessionData const& data, BinaryData& answer,
                     std::string const& cookie_name, std::string const& redirect_uri) {
    OAuthLoginLink link(host);
    // The flow gets a copy: what it changes in the record does not reach the caller's data.
    SessionData record = data;
    OAuth::set_state_cookie(link, context, record, answer, cookie_name, redirect_uri);
}

ResultPair oauth_callback(ExtHost& host, Context& context, SessionData& data, BinaryData& answer,
                          OrvixWebSrv::HttpRequest& request, std::string const& external_url) {
    OAuth::CallbackRequest callback;
    std::string const uri = request.uri_text();
    // "/cb?code=1" gives "/cb"; without a '?', find returns npos and substr keeps the whole text.
    callback.path = uri.substr(0, uri.find('?'));
    std::vector<uint8_t> const& body = request.data();
    callback.body.assign(body.begin(), body.end());
    callback.cookie_header = request.get_header("Cookie");
    callback.reverse_proxy_base_url = FileHandler::reverse_proxy_base_url(request);
    callback.connection_endpoint = data.client.server_url;
    callback.session_cookie_name = session_cookie_name(data.client);
    callback.endpoint_info = context.session().endpoint_info();
    OAuthLoginLink link(host);
    std::string const redirect_uri = external_url.empty() ? std::string() : external_url;
    ResultPair const result = OAuth::handle_callback_route(link, context, data, answer, callback, redirect_uri,
                                                           request.get_header("User-Agent"));
    if (link.logged_in) context.set_session(*link.logged_in);
    // Read only after the route has run, since the flow reports through this field of callback.
    if (callback.answer_sets_session_cookie) request.clear_flags(OrvixWebSrv::HttpRequestFlag::SessionChanged);
    return result;
}

ResultPair oauth_default_redirect(ExtHost& host, Context const& context, SessionData& data, BinaryData& answer,
                                  std::string const& path, std::string const& query, std::string const& redirect_uri) {
    OAuthLoginLink link(host);
    // The state cookie set just before carries the session's stored token; the state must be made of the same.
    if (data.csrf_token.empty()) data.csrf_token = link.session_csrf_token(context.session());
    return OAuth::authorization_redirect(link, data, answer, path, query, redirect_uri);
}

}  // namespace OrvixSrv
