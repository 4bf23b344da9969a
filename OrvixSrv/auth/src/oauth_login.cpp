/*
 * Takes a browser through an OAuth 2.0 login in two separate requests. The first,
 * `authorization_redirect`, sends the browser to the provider with a `state` that holds a hash of
 * the session's CSRF token, the provider name and the path to return to. The second,
 * `handle_callback_route`, accepts the form posted back, checks that `state` against the session
 * or the state cookie, obtains a verified token, has the claims signed and logs the session in.
 * `ErrorValue::SKIP` means throughout that the request is not an OAuth matter and gets no error
 * answer here. `SessionData::csrf_token` ties the halves together and is filled only while empty,
 * so whichever step needs it first decides its value.
 */
#include "auth/oauth_login.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "Helper/base64.h"
#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/http_request_text.h"
#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/secure_random.h"
#include "Helper/server_names.h"
#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "auth/http_request.h"
#include "auth/oauth_helper.h"
#include "auth/oauth_token.h"

namespace OrvixSrv::OAuth {

// Named, not anonymous: the unity batch shares its file-local helpers' names with the other OAuth files.
namespace login_steps {

constexpr char kSameSiteKey[] = "SAMESITE_ATTRIBUTE";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
// Indexed directly by the provider's prompt setting, so the order is part of the configuration
// format: 0 gives "login", 2 gives "consent". A new entry also needs the upper bound in
// `default_provider` raised.
constexpr char const* kPromptNames[] = {"login", "none", "consent", "select_account"};

bool is_string(ConstValueRef value) { return value.type() == ValueType::String; }
bool is_text(ConstValueRef value) { return is_string(value) && *value.get_string(); }
bool is_map(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }
bool is_integer(ConstValueRef value) {
    switch (value.type()) {
    case ValueType::Int:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32: return true;
    case ValueType::Double: return value.get_double() == static_cast<double>(value.get_int64());
    default: return false;
    }
}

// Folds only the ASCII letters and so does not depend on the locale; "Set-Cookie" equals
// "SET-COOKIE", while bytes outside A-Z must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The first provider that the login page may send users to, with its name; unbound when none qualifies.
ConstValueRef default_provider(ConstValueRef providers, std::string& name) {
    // The checks in this function are what allow `authorization_redirect` to read the endpoint,
    // client id, scope, prompt and domain hint without testing their types again. A provider that
    // fails one is passed over and the search goes on with the next.
    if (!is_map(providers)) return ConstValueRef();
    for (auto const& [member, provider] : providers.get_object().entries()) {
        if (provider[kOAuthUseAsDefaultKey].type() != ValueType::Bool || !provider[kOAuthUseAsDefaultKey].get_bool())
            continue;
        if (!is_string(provider["OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT"]) || !is_string(provider[kOAuthClientIdKey]))
            continue;
        ConstValueRef const type = provider[kOAuthResponseTypeKey];
        // 0 stands for the code flow and 1 for the token flow; the redirect only tells 0 from the
        // rest, so other numbers have to be stopped here.
        if (!is_integer(type) || type.get_int64() < 0 || type.get_int64() > 1) continue;
        ConstValueRef const scope = provider[kOAuthScopeKey];
        // Optional settings may be absent, but one that is present with the wrong type
        // disqualifies the provider instead of being ignored.
        if (scope.bound() && !is_string(scope)) continue;
        ConstValueRef const prompt = provider[kOAuthPromptKey];
        // Keeps the later index into `kPromptNames` within its four entries, 0 to 3.
        if (prompt.bound() && (!is_integer(prompt) || prompt.get_int64() < 0 || prompt.get_int64() > 3)) continue;
        ConstValueRef const hint = provider[kOAuthDomainHintKey];
        if (hint.bound() && !is_string(hint)) continue;
        name = member;
        return provider;
    }
    return ConstValueRef();
}

std::string encode(std::string_view text) { return Http::url_encode(text, false); }

// Writes `out` only on success. The error text names the setting as provider::key, so the log
// shows which provider has to be corrected.
ResultPair config_string(ConstValueRef provider, std::string const& name, char const* key, std::string& out) {
    ConstValueRef const value = provider[key];
    if (!is_text(value)) {
        return ResultPair(ErrorValue::AUTH_FAILED,
                          "OAuth 2.0 authorization configuration value is empty or not a string: " + name + "::" + key);
    }
    out = value.get_string();
    return ResultPair(ErrorValue::SUCCESS);
}

// `present` separates a missing field from an empty one: for "error=" the result is empty but
// `present` is true, and the callback still treats it as a refusal.
std::string member(std::map<std::string, std::string> const& form, char const* name, bool& present) {
    auto const found = form.find(name);
    present = found != form.end();
    return present ? found->second : std::string();
}

void send_json_answer(ConstValueRef value, int32_t status, BinaryData& answer) {
    std::string const text = Json::to_string(value);
    answer.set_body(std::vector<uint8_t>(text.begin(), text.end()));
    answer.set_status_code(status);
}

void send_error_object(BinaryData& answer, std::string const& text, int32_t status) {
    Value error;
    ValueRef(error).ensure_object().insert_or_update("error", Value(std::string_view(text)));
    send_json_answer(error, status, answer);
    answer.set_flags(kAnswerFlags);
}

std::string code_message(ErrorValue code) { return error_value_message(code, false); }

// Answers with status 500. A result without text is answered with the general message for its code
// and is not logged here; one with text is logged in full first.
void send_error_answer(BinaryData& answer, ResultPair const& result, bool remote) {
    std::string text = result.text();
    if (text.empty()) {
        text = code_message(result.result());
    } else {
        Log(Severity::Error, kOAuthFailedLog, kServerDomain) << text;
        // The details stay in the log; a client elsewhere learns only what kind of failure it was.
        if (remote) text = code_message(result.result());
    }
    send_error_object(answer, text, 500);
}

// The login of the session with the signed data and the page that takes the browser back; true when the
// login gave the session a new id (the page then carries its cookie).
bool send_login_answer(IOAuthLoginHost& host, BinaryData& answer, Context const& context, std::string const& csrf_token,
                       std::string const& redirect_url, std::string const& session_cookie_name, int32_t same_site,
                       bool secure, ConstValueRef login_data) {
    answer.set_flags(kAnswerFlags);
    // This is the name that `make_login_data` put into the signed payload as domain::user. Without
    // it there is nobody to log in, and the answer is 503 before the host is asked.
    ConstValueRef const user = login_data["oauth"]["2.0"]["payload"]["validUserName"];
    if (!is_text(user)) {
        send_error_object(answer, code_message(ErrorValue::INVALID_PARAMETER), 503);
        return false;
    }
    // `after` starts as the current id, so if the host leaves it alone the cookie below repeats
    // the existing id and the function returns false.
    std::string const before = context.session().id();
    std::string after = before;
    ResultPair const result = host.login(context, user.get_string(), csrf_token, login_data, after);
    // A session that is already logged in still gets the page and the cookie, because the browser
    // has to be taken back either way.
    if (result != ErrorValue::SUCCESS && result != ErrorValue::ALREADY_LOGGED_IN) {
        std::string const text = *result.text() ? std::string(result.text()) : code_message(result.result());
        send_error_object(answer, text, 400);
        return false;
    }
    // The URL ends with a path taken from `state`, which came in with the request, so it is
    // escaped before it goes inside the quoted attribute; a quote character in it would otherwise
    // close the attribute.
    std::string const page =
        "<meta http-equiv=\"Refresh\" content=\"0; URL=" + Encoding::html_escape(redirect_url) + "\" />";
    answer.set_body(std::vector<uint8_t>(page.begin(), page.end()));
    answer.set_status_code(200);
    bool const local = (context.session().endpoint_info() & EndpointInfo::Local) != EndpointInfo::None;
    // Only the low 16 bits of the setting choose the mode. The last argument is true only for a
    // session on a local endpoint while the host is in IDE mode.
    std::string const attributes = Http::same_site_attributes(
        secure, static_cast<Http::SameSiteMode>(same_site & 0xFFFF), local && host.is_ide_mode());
    // Like the web server's own session cookie: never readable by scripts, and Secure on a secure base.
    std::string cookie = session_cookie_name + "=" + after + "; " + attributes;
    // The attributes may already contain "Secure; ", so it is appended only when missing. With
    // empty attributes on a secure base the text becomes "name=id; Secure; HttpOnly; path=/".
    if (secure && attributes.find("Secure; ") == std::string::npos) cookie += "Secure; ";
    cookie += "HttpOnly; path=/";
    add_set_cookie(answer, cookie);
    answer.add_header("Content-Type", "text/html");
    return after != before;
}

// The order of the steps matters: the CSRF check comes before anything else in the form is acted
// on, and the provider's refusal is handled before a token is sought. SKIP is returned for posts
// that do not look like a provider's answer, other failures carry a text for `send_error_answer`.
ResultPair handle_callback(IOAuthLoginHost& host, Context const& context, SessionData& session, BinaryData& answer,
                           CallbackRequest& request, std::string const& redirect_uri, std::string const& user_agent) {
    // The copy is stripped of trailing zero bytes, which would otherwise become part of the last
    // form value. It also leaves `request.body` as it was received.
    std::string body = request.body;
    while (!body.empty() && body.back() == '\0') body.pop_back();
    if (!Encoding::is_valid_utf8(body.c_str())) return ResultPair(ErrorValue::SKIP);
    std::map<std::string, std::string> const form = Http::parse_query(body);
    bool present = false;
    std::string const state_text = member(form, "state", present);
    // A form without `state` was not caused by our redirect, so it is left alone instead of being
    // reported as a failed login.
    if (form.empty() || !present) return ResultPair(ErrorValue::SKIP);

    // Undoes what `authorization_redirect` did: base64url text back to JSON with the members
    // csrfToken, oauthName and redirectPath.
    Value const state = Json::parse(Encoding::base64url_decode_text(state_text));
    ConstValueRef const csrf = ConstValueRef(state)["csrfToken"];
    if (!csrf.bound()) {
        return ResultPair(ErrorValue::KEY_MISSING, "OAuth 2.0 authorization state must contain a CSRF token.");
    }
    if (!is_string(csrf)) {
        return ResultPair(ErrorValue::TYPE_MISMATCH,
                          "OAuth 2.0 authorization state must contain a CSRF token as string.");
    }
    if (!*csrf.get_string()) {
        return ResultPair(ErrorValue::INVALID_PARAMETER,
                          "OAuth 2.0 authorization state must not contain an empty CSRF token.");
    }
    std::string const cookie_name = request.session_cookie_name + kStateCookieSuffix;
    std::optional<std::string> const cookie = Http::find_cookie(request.cookie_header, cookie_name);
    // Either source is enough. A post coming from the provider's site may arrive without the
    // session cookie, and so with another session, whereas the state cookie is set with
    // SameSite=None and still comes along. A missing cookie becomes an empty token, which
    // `csrf_matches` refuses.
    if (!csrf_matches(csrf.get_string(), session.csrf_token) && !csrf_matches(csrf.get_string(), cookie.value_or(""))) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, "OAuth 2.0 authorization state must match a CSRF token.");
    }
    // An empty value makes `state_cookie` write Max-Age=0, which deletes the cookie in the
    // browser. The path must be the one it was set with, hence the same decoded redirect URI.
    // Doing this before the error check removes the cookie after a refused login too.
    if (cookie)
        add_set_cookie(answer, state_cookie(request.session_cookie_name, "", Http::url_decode(redirect_uri, false)));

    std::string const error = member(form, "error", present);
    // Tests for the field and not for its content, so an empty `error` also ends the login. With a
    // description the text reads like "access_denied (user cancelled)".
    if (present) {
        bool described = false;
        std::string const description = member(form, "error_description", described);
        if (!described) {
            Log(Severity::Error, kOAuthFailedLog, kServerDomain) << error;
            return ResultPair(ErrorValue::AUTH_FAILED, error);
        }
        Log(Severity::Error, kOAuthFailedWithDescriptionLog, kServerDomain) << error << description;
        return ResultPair(ErrorValue::AUTH_FAILED, error + " (" + description + ")");
    }

    ConstValueRef const name = ConstValueRef(state)["oauthName"];
    if (!name.bound()) {
        return ResultPair(ErrorValue::KEY_MISSING, "OAuth 2.0 authorization state must contain an OAuth name.");
    }
    if (!is_string(name)) {
        return ResultPair(ErrorValue::TYPE_MISMATCH,
                          "OAuth 2.0 authorization state must contain an OAuth name as string.");
    }
    // The name from `state` only selects among the configured providers; endpoints, secret and
    // domain come from the server's settings. A name that is not configured there ends in SKIP.
    Value const providers = host.server_setting(kOAuthSettingsKey);
    ConstValueRef const provider = ConstValueRef(providers)[name.get_string()];
    if (!is_map(provider) || !is_string(provider["OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT"])) {
        return ResultPair(ErrorValue::SKIP);
    }

    Value login_data;
    ResultPair made = make_login_data(host, name.get_string(), provider, redirect_uri, user_agent, form, login_data);
    if (made != ErrorValue::SUCCESS && made != ErrorValue::ALREADY_LOGGED_IN) return made;

    // Behind a reverse proxy the browser knows only the proxy's address, so that one wins over the
    // endpoint of the connection. `base` keeps the value without the path, because the cookie's
    // security is judged by its scheme alone.
    std::string redirect_url =
        !request.reverse_proxy_base_url.empty() ? request.reverse_proxy_base_url : request.connection_endpoint;
    std::string const base = redirect_url;
    ConstValueRef const path = ConstValueRef(state)["redirectPath"];
    if (path.bound()) {
        if (!is_string(path)) {
            return ResultPair(ErrorValue::TYPE_MISMATCH,
                              "OAuth 2.0 authorization state must contain a redirect path as string.");
        }
        // The path is appended straight to the base, so the slash is what ends the host name:
        // ".net" after a base ending in a host would name a different host. An empty path is
        // refused as well, since its first character is the terminator.
        if (*path.get_string() != '/') {
            return ResultPair(ErrorValue::INVALID_PARAMETER,
                              "OAuth 2.0 authorization state must contain a redirect path starting with a slash.");
        }
        redirect_url += path.get_string();
    }
    int32_t const same_site = ConstValueRef(host.server_setting(kSameSiteKey)).get_int32();
    bool const secure = Http::is_secure_scheme(Http::parse_url(base).scheme);
    // The token can still be empty here when the check above succeeded through the cookie, and the
    // host's login needs the session's own token.
    if (session.csrf_token.empty()) session.csrf_token = host.session_csrf_token(context.session());
    if (send_login_answer(host, answer, context, session.csrf_token, redirect_url, request.session_cookie_name,
                          same_site, secure, login_data)) {
        request.answer_sets_session_cookie = true;
    }
    // Reports how the login data was made, not how the host's login went: if the host refused,
    // `send_login_answer` has already written the error answer, and a failure returned here would
    // make the route overwrite it.
    return made;
}

}  // namespace login_steps

using namespace login_steps;

// Returns an empty text unless the redirect URL is valid and secure, because browsers accept
// SameSite=None only together with Secure. `add_set_cookie` ignores an empty text, so callers need
// no check. SameSite=None is needed since the provider's form post is a cross-site request, and
// the path confines the cookie to the callback.
std::string state_cookie(std::string const& session_cookie_name, std::string const& value,
                         std::string const& redirect_url) {
    Http::Url const url = Http::parse_url(redirect_url);
    if (!url.valid || !Http::is_secure_scheme(url.scheme)) return {};
    return session_cookie_name + kStateCookieSuffix + "=" + value +
           "; Max-Age=" + std::to_string(value.empty() ? 0 : kStateCookieSeconds) + "; Path=" + url.path +
           "; HttpOnly; SameSite=None; Secure";
}

// `state_value` is already a hash while `token` is plain, so only the token is hashed. The empty
// check is essential: a session without a token would otherwise match the digest of the empty
// string, which anyone can compute. The comparison takes constant time so that its duration tells
// nothing about the digest.
bool csrf_matches(std::string const& state_value, std::string const& token) {
    if (state_value.empty() || token.empty()) return false;
    return SSL::constant_time_equals(state_value, SSL::sha256_hex_of(token));
}

// Keeps the cookies already in the answer. The first one is stored as a plain string; a second
// turns the header into a list, so "a=1" followed by "b=2" becomes a list of both, and later ones
// are appended.
void add_set_cookie(BinaryData& answer, std::string const& text) {
    if (text.empty()) return;
    Value headers = answer.headers() ? *answer.headers() : Value();
    if (!is_map(headers)) {
        answer.add_header("Set-Cookie", text.c_str());
        return;
    }
    std::string existing;
    for (auto const& [name, value] : ConstValueRef(headers).get_object().entries()) {
        // The header may have been stored in another spelling. Its existing name is reused, so
        // that no second entry differing only in case appears.
        if (same_ignoring_case(name, "Set-Cookie")) {
            existing = name;
            break;
        }
    }
    if (existing.empty()) {
        answer.add_header("Set-Cookie", text.c_str());
        return;
    }
    ValueRef const cookies = ValueRef(headers)[existing];
    if (cookies.type() != ValueType::Vector) {
        // The old string is taken out before its slot becomes the list, then put back as the first
        // element.
        Value previous = Value(ConstValueRef(cookies));
        cookies.set_type(ValueType::Vector);
        cookies.ensure_vector().push_back().set(std::move(previous));
    }
    cookies.ensure_vector().push_back().set(Value(std::string_view(text)));
    answer.set_headers(headers);
}

// Stores the plain token, as `csrf_matches` does the hashing on the way back. Does nothing without
// configured providers or when the host has no token for the session.
void set_state_cookie(IOAuthLoginHost& host, Context const& context, SessionData& session, BinaryData& answer,
                      std::string const& session_cookie_name, std::string const& redirect_uri) {
    Value const providers = host.server_setting(kOAuthSettingsKey);
    if (!is_map(providers) || ConstValueRef(providers).size() == 0) return;
    if (session.csrf_token.empty()) session.csrf_token = host.session_csrf_token(context.session());
    if (session.csrf_token.empty()) return;
    // `redirect_uri` is kept URL-encoded for use in queries and has to be decoded before its
    // scheme and path can be read.
    add_set_cookie(answer,
                   state_cookie(session_cookie_name, session.csrf_token, Http::url_decode(redirect_uri, false)));
}

// Writes a 302 answer on success. SKIP means that no provider qualifies or that the request opted
// out, and the answer is then untouched.
ResultPair authorization_redirect(IOAuthLoginHost& host, SessionData& session, BinaryData& answer,
                                  std::string const& request_path, std::string const& query,
                                  std::string const& redirect_uri) {
    std::map<std::string, std::string> const parameters = Http::parse_query(query);
    auto const disabled = parameters.find("disable_oauth");
    // Only the exact text "true" turns the redirect off; "disable_oauth=1" does not.
    if (disabled != parameters.end() && disabled->second == "true") return ResultPair(ErrorValue::SKIP);
    Value const providers = host.server_setting(kOAuthSettingsKey);
    std::string name;
    ConstValueRef const provider = default_provider(providers, name);
    if (!provider.bound()) return ResultPair(ErrorValue::SKIP);
    if (session.csrf_token.empty()) {
        if (ErrorValue const made = SSL::generate_random_hex(session.csrf_token); made != ErrorValue::SUCCESS) {
            return ResultPair(made);
        }
    }

    Value state;
    ObjectView const members = ValueRef(state).ensure_object();
    // The URL passes through the browser's history and the provider, so it carries the hash and
    // not the token itself. The callback hashes the token again to compare.
    members.insert_or_update("csrfToken", Value(std::string_view(SSL::sha256_hex_of(session.csrf_token))));
    members.insert_or_update("oauthName", Value(std::string_view(name)));
    std::string path = request_path;
    // The query goes along so that the user returns to the same view: "/app" with "x=1" is stored
    // as "/app?x=1".
    if (!query.empty()) path += "?" + query;
    members.insert_or_update("redirectPath", Value(std::string_view(path)));

    std::string url = std::string(provider["OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT"].get_string()) +
                      "?client_id=" + encode(provider[kOAuthClientIdKey].get_string());
    url += provider[kOAuthResponseTypeKey].get_int64() == 0 ? "&response_type=code" : "&response_type=token";
    // Appended without `encode` because it arrives encoded; encoding it again would turn each "%"
    // into "%25" and the provider would not recognise the address.
    url += "&redirect_uri=" + redirect_uri;
    if (is_text(provider[kOAuthScopeKey])) url += "&scope=" + encode(provider[kOAuthScopeKey].get_string());
    // Makes the provider post its answer as a form, which is the only shape `handle_callback`
    // reads: it looks in the body, not in the query.
    url += "&response_mode=form_post";
    url += "&state=" + Encoding::base64url_encode(std::string_view(Json::to_string(state)));
    if (provider[kOAuthPromptKey].bound())
        url += std::string("&prompt=") + kPromptNames[provider[kOAuthPromptKey].get_int64()];
    if (provider[kOAuthDomainHintKey].bound()) {
        url += "&domain_hint=" + encode(provider[kOAuthDomainHintKey].get_string());
    }

    answer.add_header("Location", url.c_str());
    answer.set_status_code(302);
    // Adds to the flags the answer already has, whereas the error and login answers replace them.
    answer.set_flags(answer.flags() | kRedirectFlags);
    return ResultPair(ErrorValue::SUCCESS);
}

// Success, SKIP and ALREADY_LOGGED_IN pass through unchanged; other results also get an error
// answer, with the details held back if the request came from a remote endpoint. The path is
// compared without regard to case.
ResultPair handle_callback_route(IOAuthLoginHost& host, Context const& context, SessionData& session,
                                 BinaryData& answer, CallbackRequest& request, std::string const& redirect_uri,
                                 std::string const& user_agent) {
    if (!same_ignoring_case(request.path, kCallbackPath)) return ResultPair(ErrorValue::SKIP);
    ResultPair result = handle_callback(host, context, session, answer, request, redirect_uri, user_agent);
    if (result != ErrorValue::SUCCESS && result != ErrorValue::SKIP && result != ErrorValue::ALREADY_LOGGED_IN) {
        bool const remote = (request.endpoint_info & EndpointInfo::Remote) != EndpointInfo::None;
        send_error_answer(answer, result, remote);
    }
    return result;
}

// The posted field picks the flow, and the configured response type must agree with it, so a
// browser cannot switch a provider to the other flow. If both fields are present, `code` is used
// and the token from the form is ignored.
ResultPair exchange_token(std::string const& provider_name, ConstValueRef provider, std::string const& redirect_uri,
                          std::string const& user_agent, std::map<std::string, std::string> const& form,
                          ValueRef claims) {
    ConstValueRef const type = provider[kOAuthResponseTypeKey];
    if (!is_integer(type)) return ResultPair(ErrorValue::TYPE_MISMATCH, kOAuthResponseTypeKey);
    bool present = false;
    std::string const code = member(form, "code", present);
    if (present) {
        if (type.get_int64() != 0) {
            return ResultPair(ErrorValue::INVALID_PARAMETER,
                              "OAuth 2.0 authorization code flow is not configured for this provider.");
        }
        std::string endpoint;
        std::string client_id;
        std::string secret;
        // The pointers let one loop fill the three variables; it stops at the first setting that
        // is empty or not a string.
        for (auto [key, out] : {std::pair{kOAuthTokenEndpointKey, &endpoint}, std::pair{kOAuthClientIdKey, &client_id},
                                std::pair{kOAuthClientSecretKey, &secret}}) {
            if (ResultPair got = config_string(provider, provider_name, key, *out); got != ErrorValue::SUCCESS) {
                return got;
            }
        }
        std::string plain;
        // A secret that cannot be unprotected is used as it is configured, so one entered as plain
        // text still works, with a warning in the log.
        if (SSL::unprotect_text(secret, plain)) {
            secret = std::move(plain);
        } else {
            Log(Severity::Warning, kClientSecretNotDecryptedLog, kServerDomain) << provider_name;
        }
        std::string body = "client_id=" + encode(client_id) + "&code=" + encode(code);
        if (is_text(provider[kOAuthScopeKey])) body += "&scope=" + encode(provider[kOAuthScopeKey].get_string());
        // Providers compare this with the address sent in the first redirect, so both must be the
        // same encoded text.
        if (!redirect_uri.empty()) body += "&redirect_uri=" + redirect_uri;
        body += "&grant_type=authorization_code&client_secret=" + encode(secret);
        warn_if_unverified_tls(provider_name, provider);
        std::string answer;
        ResultPair posted = Http::post(answer, endpoint, user_agent, body, kFormType,
                                       provider[kOAuthCertificateChainKey], provider[kOAuthCaCertificateKey]);
        if (posted != ErrorValue::SUCCESS) return posted;
        Value tokens;
        if (ResultPair parsed = Json::parse_into(answer, ValueRef(tokens), {}); parsed != ErrorValue::SUCCESS) {
            return parsed;
        }
        ConstValueRef const access_token = ConstValueRef(tokens)["access_token"];
        // Only the access token is used from the reply; other members, such as a refresh token,
        // are dropped with `tokens`.
        if (!is_string(access_token)) {
            return ResultPair(ErrorValue::AUTH_FAILED,
                              "OAuth 2.0 token body must contain the following string property: access_token");
        }
        return verify_token(provider_name, provider, access_token.get_string(), user_agent, claims);
    }
    std::string const token = member(form, "access_token", present);
    if (present) {
        if (type.get_int64() != 1) {
            return ResultPair(ErrorValue::INVALID_PARAMETER,
                              "OAuth 2.0 implicit flow is not configured for this provider.");
        }
        // Kept because providers still offer it, but the token travelled through the browser: each use is logged.
        Log(Severity::Warning, kImplicitFlowLog, kServerDomain) << provider_name;
        return verify_token(provider_name, provider, token, user_agent, claims);
    }
    return ResultPair(ErrorValue::INVALID_PARAMETER,
                      "OAuth 2.0 authorization body must contain 'code' or 'access_token'.");
}

// Turns the verified claims into a signed object for `IOAuthLoginHost::login`. `login_data` is
// written only at the very end, so a failure leaves it as it was.
ResultPair make_login_data(IOAuthLoginHost& host, std::string const& provider_name, ConstValueRef provider,
                           std::string const& redirect_uri, std::string const& user_agent,
                           std::map<std::string, std::string> const& form, ValueRef login_data) {
    Value claims;
    if (ResultPair got = exchange_token(provider_name, provider, redirect_uri, user_agent, form, ValueRef(claims));
        got != ErrorValue::SUCCESS) {
        return got;
    }
    if (!is_map(claims)) return ResultPair(ErrorValue::TYPE_MISMATCH, "OAuth 2.0 token payload is not a JSON object.");
    ConstValueRef const configured = provider[kOAuthUserNameClaimKey];
    // Without a configured claim name the subject claim "sub" identifies the user.
    std::string const claim_name = is_text(configured) ? configured.get_string() : "sub";
    ConstValueRef const claim = ConstValueRef(claims)[claim_name];
    if (!is_string(claim)) {
        return ResultPair(ErrorValue::KEY_MISSING,
                          "OAuth 2.0 must contain the following claim of type string: " + claim_name);
    }
    // "::" separates domain and user, so a claim must not bring its own: with domain "Corp",
    // "x::amy" would give "Corp::x::amy", which no longer splits into one domain and one user. The
    // text is copied because `claims` is moved away below, after which `claim` must not be used.
    std::string const user = claim.get_string();
    if (user.find("::") != std::string::npos || user.find_first_of("[]") != std::string::npos) {
        return ResultPair(ErrorValue::INVALID_PARAMETER,
                          "OAuth 2.0 claim '" + claim_name + "' must not contain '::', '[' or ']'.");
    }
    std::string domain;
    if (ResultPair got = config_string(provider, provider_name, kOAuthAuthDomainKey, domain);
        got != ErrorValue::SUCCESS) {
        return got;
    }
    // 32 random bytes, written as 64 hex digits, make the signed text differ for each login even
    // when the claims are the same.
    std::optional<std::vector<uint8_t>> const nonce = SSL::random_bytes(32);
    if (!nonce) return ResultPair(ErrorValue::UNEXPECTED, "Failed to generate OAuth login nonce.");
    std::vector<uint8_t> const key = host.signing_key();
    if (key.empty()) return ResultPair(ErrorValue::UNEXPECTED, "OAuth signature private key is not initialized.");

    Value payload;
    ObjectView const members = ValueRef(payload).ensure_object();
    members.insert_or_update("claims", std::move(claims));
    members.insert_or_update("validUserName", Value(std::string_view(domain + "::" + user)));
    members.insert_or_update("nonce", Value(std::string_view(Encoding::hex_encode(*nonce))));
    // The signature covers exactly this serialised text. Members have to be added before this
    // point, and whoever verifies it must produce the same text from the payload.
    std::string const text = Json::to_string(payload);
    SSL::Signer signer(key);
    if (!signer.update(std::vector<uint8_t>(text.begin(), text.end()))) {
        return ResultPair(ErrorValue::UNEXPECTED, "Failed to sign the OAuth login data.");
    }
    SSL::SignatureBuffer signature;
    if (ResultPair signed_ = signer.sign(signature); signed_ != ErrorValue::SUCCESS) return signed_;
    std::string const encoded = Encoding::base64_encode(signature.data, signature.data + signature.length);
    // The buffer belongs to this function once signing succeeded, and it can go as soon as its
    // bytes are in `encoded`.
    OPENSSL_free(signature.data);

    // Builds the nesting oauth, "2.0", then payload and signature, the same path by which
    // `send_login_answer` finds the user name.
    Value version;
    ObjectView const parts = ValueRef(version).ensure_object();
    parts.insert_or_update("payload", std::move(payload));
    parts.insert_or_update("signature", Value(std::string_view(encoded)));
    Value oauth;
    ValueRef(oauth).ensure_object().insert_or_update("2.0", std::move(version));
    login_data.ensure_object().insert_or_update("oauth", std::move(oauth));
    return ResultPair(ErrorValue::SUCCESS);
}

}  // namespace OrvixSrv::OAuth
