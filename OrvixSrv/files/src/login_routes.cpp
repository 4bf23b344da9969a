// Who may have a plain HTTP request: the access fields of the answer (the file rules and the caller's user
// groups), the login step before the routes that points a request at one of the login pages or answers a
// posted login form, and the route "/Logout".

#include <utility>

#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "Helper/user_names.h"
#include "OrvixSrv/Command.h"
#include "WebSrv/http_request.h"
#include "auth/user_settings.h"
#include "config/config_handler.h"
#include "file_paths.h"
#include "files/extension_data_route.h"
#include "files/file_handler.h"
#include "files/file_handler_host.h"
#include "files/server_page.h"

namespace OrvixSrv {

namespace {

using OrvixWebSrv::HttpRequestFlag;

constexpr std::string_view kLoginPath = "/Login";
// Compared with the request path by is_public_resource, which lets it pass without asking any file
// rule, so that a session that still owes a password change or a two-factor setup can log out.
constexpr std::string_view kLogoutPath = "/Logout";
// Cut off the front of a page path to get the name under which the file is embedded:
// "/Config/login.lp" becomes "login.lp".
constexpr std::string_view kPublicPrefix = "/Config/";
constexpr char kLoginPage[] = "/Config/login.lp";
constexpr char kPasswordChangePage[] = "/Config/login_password_change.lp";
constexpr char kTwoFactorSetupPage[] = "/Config/login_init_totp.lp";
// Used in two directions: login_route recognises a provider's answer by it, and the redirect
// addresses handed to the host are built from it. Both have to agree, or the answer would not be
// taken for a callback.
constexpr char kOAuthCallbackPath[] = "/OAuth/2.0/AuthorizationCallback";
constexpr char kBuiltInAdministrator[] = "OrvixUserManagement::__SystemAdministrator";
// Browsers of that system cannot run the login pages that a file rule names.
constexpr std::string_view kOldBrowserAgent = "Windows NT 5";
constexpr char kLogoutTarget[] = "Logout.html";
constexpr int32_t kLoginStatusOk = 200;
constexpr int32_t kLoginStatusNotFound = 404;
constexpr int32_t kLoginStatusUnauthorized = 401;
constexpr int32_t kLoginStatusForbidden = 403;
constexpr int32_t kLoginStatusBadRequest = 400;
constexpr int32_t kLoginStatusUnavailable = 503;
constexpr int32_t kLoginStatusFound = 302;
// One bit of the access value. The code sets and tests it with | and & and so leaves the other
// bits of a rule alone; an access of 0 refuses the request.
constexpr uint8_t kAccessAllowed = 1;

// The one account that the pending steps do not hold up: prepare_access keeps its access and
// login_route shows it neither the password change nor the two-factor setup. A session without a
// user name is not this account.
bool is_builtin_administrator(SessionData const& data) {
    return !data.user_name.empty() && data.qualified_user_name() == kBuiltInAdministrator;
}

// Without a '?' find gives npos and the whole text is returned: "/Login?Location=/a" and "/Login"
// both give "/Login".
std::string path_part(std::string const& uri) { return uri.substr(0, uri.find('?')); }

// Text that may stand in a Location header as a same-origin path: one leading '/', not "//" or "/\" (which
// a browser takes for another host), no control characters or spaces.
bool is_local_path(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
    for (char const c : target) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control
        // character below. As unsigned it passes, so UTF-8 text in a path is accepted.
        auto const byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace

// Decides from the path and the embedded files alone, without session or rules, so prepare_access
// and login_route come to the same answer for one path. What it accepts is served without a login.
bool FileHandler::is_public_resource(std::string_view path) const {
    if (path == kLogoutPath) return true;
    // An extension's own URLs below the pages are its listener's answers, never the server's resources.
    if (!is_page_resource(path) || is_extension_data_target(path)) return false;
    // Only the server's own files: what an extension adds or a virtual directory maps passes the gate.
    std::string const name(path.substr(kPublicPrefix.size()));
    // Held until the return value is computed, because the entry that the iterator points to is
    // still read after the search.
    MutexLock const lock(cache_mutex_);
    auto const found = embedded_files_.find(name);
    return found != embedded_files_.end() && found->second.from_archive;
}

// Looks up the user's own setting by domain, name and key. A value that is not a Bool gives
// nullopt, which means "not configured" and is different from false: callers then stay with the
// flag of the session.
std::optional<bool> FileHandler::forced_two_factor_setting(SessionData const& data) {
    // Must outlive the reference taken from it in the next statement.
    Value const users = host_->server_setting(kUserGroupUsers);
    ConstValueRef const value = ConstValueRef(users)[data.auth_domain][data.user_name][kUserForceTwoFactorInitKey];
    if (value.type() != ValueType::Bool) return std::nullopt;
    return value.get_bool();
}

// Fills the access fields of the answer that login_route reads later, so it has to run first.
// Access granted to the caller through the host replaces the file rule as a whole; the two are not
// merged. Then come the exceptions: a public resource is allowed, a caller who needs no login is
// allowed, and a pending step takes the access away.
void FileHandler::prepare_access(Context const& context, BinaryData& answer, std::string_view path,
                                 FileRule const& rules) {
    SessionData data;
    host_->session_data(context.session(), data);
    CallerAccess const caller = host_->caller_access(context, data, path);
    FileAccess access;
    if (caller.access) {
        access = *caller.access;
    } else {
        // Here files_headers keeps its initial value, as a file rule brings its headers in the
        // other field, regex_headers.
        access.login_page = rules.login_page;
        access.regex_headers = rules.http_headers;
        access.status_code = rules.http_status_code;
        access.access = static_cast<uint8_t>(rules.access);
        access.gzip = rules.enable_gzip;
        access.cache = rules.enable_cache;
        access.chunking = rules.enable_chunking;
    }
    bool const resource = is_public_resource(path);
    if (resource) access.access |= kAccessAllowed;
    uint32_t marks = answer.flags();
    // With no login required the login page is dropped too, so that login_route has none to point
    // at.
    if (!caller.auth_required) {
        access.access |= kAccessAllowed;
        access.login_page.clear();
        marks |= kMarkNoAuthRequired;
    } else if (!resource && !is_builtin_administrator(data)) {
        // The setting of the user wins over the flag in the session: a configured false keeps the
        // access although the session still carries the flag. With nothing configured,
        // value_or(true) lets the flag count.
        if (data.force_two_factor_init && forced_two_factor_setting(data).value_or(true)) access.access = 0;
        // Clears all bits, not just the allowed one. login_route gives that bit back when it
        // points the request at the page for the pending step.
        if (data.force_password_change) access.access = 0;
    }
    answer.set_login_page(access.login_page);
    answer.set_files_header_text(access.files_headers);
    answer.set_rule_header_text(access.regex_headers);
    answer.set_rule_status_code(access.status_code);
    answer.set_rule_access(access.access);
    answer.set_rule_gzip(access.gzip);
    answer.set_rule_cache(access.cache);
    answer.set_rule_chunking(access.chunking);
    // Added to the marks the answer already had, which were read before and are written back
    // together.
    if (resource) marks |= kMarkPageResource;
    answer.set_flags(marks);
}

// Prepares the session for a login at a provider, so that the host can match the answer that later
// arrives at the callback path. Without a connection of the synchronous kind or without a request
// there is no cookie name or address to build, and nothing happens.
void FileHandler::prepare_oauth_state(RouteArguments const& arguments) {
    std::shared_ptr<IOrvixSrvSyncHost> const connection = as_sync_host(arguments.connection);
    if (!connection || !arguments.request) return;
    std::string const redirect = external_url(*connection, *arguments.request, kOAuthCallbackPath);
    std::string const cookie = kSessionCookiePrefix + connection->client_info().cookie_id;
    host_->set_oauth_state(arguments.context, arguments.session(), *arguments.answer, cookie, redirect);
}

// Goes through numbered steps, and the first that fits decides. An empty RouteResult leaves the
// request to the routes behind this one; done() ends it here with what the answer holds by then.
// Expects the access fields to be set by prepare_access.
RouteResult FileHandler::login_route(RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    OrvixWebSrv::HttpRequest* const request = arguments.request.get();
    std::string const path = path_part(answer.uri());
    SessionData& data = arguments.session();
    bool const is_login = path == kLoginPath;
    // A provider's answer finishes a login: it is offered to the callback whatever the file rules give the
    // path, so that files granted to guests never turn the login away.
    bool const is_callback = path == kOAuthCallbackPath;
    // Taken from the path itself, not from the answer's marks: the connection's own marks share that bit.
    bool const is_public = is_public_resource(path);
    bool const admin = is_builtin_administrator(data);
    bool const allowed = (answer.rule_access() & kAccessAllowed) != 0;
    auto const done = [] { return RouteResult{ResultPair(ErrorValue::SUCCESS), false}; };
    // A request can be absent, so flags go through this helper, which then does nothing.
    auto const add_request_flags = [request](uint32_t bits) {
        if (request != nullptr) request->add_flags(bits);
    };

    // 1. The gate.
    bool const password_change = !is_public && data.force_password_change && !admin;
    // Most requests end in this block. Passed on to the steps below are those with a pending
    // password change, those with a pending two-factor setup outside the public files, "/Login"
    // itself and the provider's callback.
    if (!password_change && !((data.force_two_factor_init && !is_public) || is_login || is_callback)) {
        if (is_public && !allowed) {
            answer.set_login_page({});
            int32_t const rule = answer.rule_status_code();
            // A rule may choose the refusal only within the client errors: 404 stays 404, while
            // 200 or 500 becomes 401.
            answer.set_status_code(rule >= 400 && rule <= 499 ? rule : kLoginStatusUnauthorized);
            return done();
        }
        // Reached without a pending step. A request that is not allowed falls through to the login
        // steps.
        if (allowed || is_public) return RouteResult{};
    }

    // 2. A provider's answer posted back.
    bool const posted = request != nullptr && OrvixWebSrv::HttpRequest::method_type(request->method()) == 1;
    if (posted) {
        // Set before the outcome is known, for a post to the login path whether or not the login
        // succeeds.
        if (is_login) add_request_flags(HttpRequestFlag::SessionChanged);
        std::string const external = external_url(*arguments.connection, *request, {});
        ResultPair const callback = host_->oauth_callback(arguments.context, data, answer, *request, external);
        // SKIP means that the post was no provider's answer and the steps go on, down to the login
        // form in step 7. Any other result, a failure too, ends the request here.
        if (callback != ErrorValue::SKIP) return RouteResult{callback, false};
    }

    // 3. to 5. The pages a session with a pending step gets for every request.
    bool const auth_required = host_->caller_access(arguments.context, data, path).auth_required;
    auto const forced_page = [&](char const* page) {
        add_request_flags(HttpRequestFlag::NoStore);
        answer.set_flags(answer.flags() | kMarkPage | kMarkGenerated);
        answer.set_file_name(page);
        // prepare_access took the access away from a session with a pending step, so the bit is
        // set again; without it the page that clears the step would itself be refused.
        answer.set_rule_access(answer.rule_access() | kAccessAllowed);
        return done();
    };
    if (data.force_two_factor_init && !admin) {
        // The setting may have changed since the session was created, so it replaces the flag. If
        // it is not configured, the flag stays and the setup page is shown.
        if (std::optional<bool> const configured = forced_two_factor_setting(data)) {
            data.force_two_factor_init = *configured;
        }
        if (!data.force_two_factor_init) {
            // The setup is no longer demanded, so the session is refreshed with the cleared flag
            // and the request goes on through the remaining steps, where a pending password change
            // can still stop it.
            host_->refresh_session(arguments.context, data);
        } else if (!is_public) {
            return forced_page(kTwoFactorSetupPage);
        }
    }
    // Comes after the two-factor setup: a session that owes both gets the setup page first.
    if (password_change) return forced_page(kPasswordChangePage);

    // 6. No login needed.
    if (!auth_required) {
        // There is nothing to log in to, so "/Login" gets a small page with a link, and other
        // paths go on to their routes.
        if (!is_login) return RouteResult{};
        answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent);
        write_server_page(answer, kLoginStatusOk, request, kPageShowLink);
        return done();
    }

    // 7. A login is needed.
    if (allowed && !is_login) return RouteResult{};
    // From here on the answer depends on the state of the login, so it must not be kept in a cache
    // and shown after the login.
    add_request_flags(HttpRequestFlag::NoStore);
    std::string login_page = answer.login_page();
    if (!login_page.empty()) {
        // A login page named by a rule gives way to the built-in one when the administrator's
        // password is still to be set, or for a browser that could not run it.
        bool const builtin =
            host_->check_admin_password(arguments.context, data) == ErrorValue::INITIALIZE_PASSWORD ||
            (request != nullptr && request->get_header("User-Agent").find(kOldBrowserAgent) != std::string::npos);
        if (builtin) login_page.clear();
    }
    if (!login_page.empty()) {
        answer.set_flags(answer.flags() | kMarkMethodChecked);
        std::string const physical = physical_path(login_page);
        // A configured page that does not exist must not lock users out: the name is dropped from
        // the answer and the built-in login takes over.
        if (!physical.empty() && File::is_file(physical)) {
            answer.set_file_name(physical);
            answer.set_rule_access(answer.rule_access() | kAccessAllowed);
            prepare_oauth_state(arguments);
            answer.set_status_code(kLoginStatusUnauthorized);
            // Replaces the header text only if the caller's access brought one; an empty text
            // would wipe what is there.
            if (!answer.files_header_text().empty()) answer.set_header_text(answer.files_header_text());
            // A login page with a script extension has to be run as a page; other files are
            // delivered as they are.
            if (has_script_extension(File::extension(physical))) {
                answer.set_flags(answer.flags() | kMarkPage | kMarkGenerated);
            }
            return done();
        }
        answer.set_login_page({});
    }
    // A rule with status 403 refuses outright instead of offering the built-in login. A login page
    // of its own, if it exists, was already served above.
    if (answer.rule_status_code() == kLoginStatusForbidden) {
        answer.set_status_code(kLoginStatusForbidden);
        return done();
    }

    Http::Url const url = Http::parse_url(answer.uri());
    std::map<std::string, std::string> const query = Http::parse_query(url.query);
    auto const method = query.find("method");
    // A post with "?method=AddUser" is not a login form, so it skips the form's answer and goes on
    // to the provider or the login page.
    bool const adds_user = method != query.end() && method->second == "AddUser";
    if (posted && !adds_user) {
        ServerPage page([this](char const* name) { return embedded_file(name); },
                        OrvixWebSrv::request_info_or_empty(request), kLoginStatusOk, 0);
        if (std::shared_ptr<IOrvixSrvSyncHost> const connection = as_sync_host(arguments.connection)) {
            page.set_server_id(connection->client_info().cookie_id);
        }
        page.set_context(arguments.context);
        page.answer_login_post(answer, *host_);
        // The login gave the page another session. It is handed back to the request's context, and
        // the flag tells the request about it.
        if (page.session_changed()) {
            arguments.context.set_session(page.context().session());
            add_request_flags(HttpRequestFlag::SessionChanged);
        }
        return done();
    }

    // Has to come before the redirect, as the provider's answer will be matched against this
    // state.
    prepare_oauth_state(arguments);
    std::string redirect;
    if (std::shared_ptr<IOrvixSrvSyncHost> const connection = as_sync_host(arguments.connection);
        connection && request != nullptr) {
        redirect = external_url(*connection, *request, kOAuthCallbackPath);
    }
    ResultPair const provider =
        host_->oauth_default_redirect(arguments.context, data, answer, path, url.query, redirect);
    // SKIP means that no provider takes over and the built-in page follows. After a successful
    // redirect the session is stored, because the answer comes back with a later request; a
    // failure is returned without storing.
    if (provider != ErrorValue::SKIP) {
        if (provider == ErrorValue::SUCCESS) host_->store_session(arguments.context, data);
        return RouteResult{provider, false};
    }
    answer.set_flags(answer.flags() | kMarkPage | kMarkGenerated);
    answer.set_file_name(kLoginPage);
    answer.set_rule_access(answer.rule_access() | kAccessAllowed);
    return done();
}

// Logs out first and then picks the target of the redirect in a fixed order: the provider's
// address from the command's reply, "LoginLocation", "Location", and "/" if none of them gives a
// usable target.
RouteResult FileHandler::logout_route(RouteArguments const& arguments) {
    BinaryData& answer = *arguments.answer;
    OrvixWebSrv::HttpRequest* const request = arguments.request.get();
    Command logout("Logout");
    host_->exec(arguments.context, logout);
    SessionData const& data = arguments.session();
    if (!data.client.auto_login_user.empty() && request != nullptr) {
        request->add_flags(HttpRequestFlag::SessionChanged);
    }

    Http::Url const url = Http::parse_url(answer.uri());
    std::map<std::string, std::string> const query = Http::parse_query(url.query);
    auto const parameter = [&query](char const* name) -> std::optional<std::string> {
        auto const found = query.find(name);
        if (found == query.end()) return std::nullopt;
        return found->second;
    };
    std::optional<std::string> const name = parameter("Name");
    // The name and the value are data inside the target, never a part of its syntax.
    std::string const name_suffix = name ? "?Name=" + Http::url_encode(*name, false) : std::string();
    std::string target;
    ConstValueRef const read = logout.read_value();
    ConstValueRef const provider =
        (read.type() == ValueType::Map || read.type() == ValueType::Struct) ? read["redirectUrl"] : ConstValueRef();
    if (provider.type() == ValueType::String && *provider.get_string() != '\0') {
        target = provider.get_string();
        std::string const external =
            request != nullptr ? external_url(*arguments.connection, *request, {}) : std::string();
        if (!external.empty()) {
            target += target.find('?') != std::string::npos ? '&' : '?';
            target += "post_logout_redirect_uri=" + external;
        }
    } else if (std::optional<std::string> const login = parameter("LoginLocation")) {
        // A "LoginLocation" that is refused leaves the target empty and ends at "/"; "Location" is
        // not tried in its place.
        if (is_local_path(*login)) {
            target = "/Login?Location=" + Http::url_encode(*login, false) + name_suffix;
        }
    } else if (std::optional<std::string> const location = parameter("Location")) {
        if (is_local_path(*location)) target = *location + name_suffix;
    }
    // The provider's address did not pass is_local_path, so line breaks are looked for here once
    // more for all targets: one inside the Location value would begin a new header line.
    if (target.empty() || target.find_first_of("\r\n") != std::string::npos) target = "/" + name_suffix;

    // Drops headers set earlier, so it must stay ahead of add_header.
    answer.set_headers(Value());
    answer.add_header("Location", target.c_str());
    answer.set_status_code(kLoginStatusFound);
    answer.set_flags(answer.flags() | kMarkMemoryBody | kMarkContent);
    answer.set_file_name(kLogoutTarget);
    if (request != nullptr) request->add_flags(HttpRequestFlag::NoStore);
    return RouteResult{ResultPair(ErrorValue::SUCCESS), false};
}

// ---- The answer to a posted login form

void ServerPage::answer_login_post(BinaryData& answer, IFileHandlerHost& host) {
    // Turns the form into a call of check_login and its result into a JSON object that the login
    // page's script reads. User name, password and token must all be present; a field that is
    // present but empty counts and is left to check_login to judge.
    std::map<std::string, std::string> const& form = request_.url.query_params;
    auto const field = [&form](char const* name) -> std::optional<std::string> {
        auto const found = form.find(name);
        if (found == form.end()) return std::nullopt;
        return found->second;
    };
    std::optional<std::string> const user = field("userName");
    std::optional<std::string> const password = field("password");
    std::optional<std::string> token = field("CSRF_TOKEN");
    if (token) {
        *token = Strings::trimmed(*token);
        // Cuts at the first zero byte. If there is none, find gives npos and min keeps the full
        // size: "abc" stays 3 long, "ab", zero, "c" becomes 2.
        token->resize(std::min(token->size(), token->find('\0')));
    }
    Value extra;
    extra.set_type(ValueType::Map);
    // Handed over only if the form has them, so check_login can tell a missing field from an empty
    // one.
    for (char const* name : {"twoFactorToken", "secret"}) {
        if (std::optional<std::string> const value = field(name)) {
            ValueRef(extra).get_object().insert_or_update(name, Value(std::string_view(*value)));
        }
    }
    // A copy, since check_login may put another session into the context; the comparison at the
    // end needs the old id.
    std::string const before = context_.session().id();

    Value reply;
    reply.set_type(ValueType::Struct);
    ObjectView const members = ValueRef(reply).get_object();
    auto const set = [&members](char const* name, Value value) { members.insert_or_update(name, std::move(value)); };
    if (user && password && token) {
        std::optional<std::string> const persistent = field("Persistent");
        ResultPair result = host.check_login(context_, *user, *password, *token, persistent && *persistent == "true",
                                             ConstValueRef(extra));
        // On the two-factor setup page the user is already logged in, so this result counts as
        // success and the reply carries the session id.
        if (result == ErrorValue::ALREADY_LOGGED_IN && answer.file_name() == kTwoFactorSetupPage) {
            result = ResultPair(ErrorValue::SUCCESS);
        }
        if (result == ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION) {
            // The password alone was not enough. Either the user has yet to set up the second
            // factor or has to enter its code; both replies carry a flag for the page and no
            // session id.
            if (host.two_factor_setup_required(*user)) {
                set("show2FASetup", Value(true));
                result = ResultPair(ErrorValue::SUCCESS);
            } else {
                set("show2FAInterface", Value(true));
            }
        } else if (result == ErrorValue::SUCCESS) {
            set("sessionId", Value(std::string_view(context_.session().id())));
            if (!server_id_.empty()) set("serverId", Value(std::string_view(server_id_)));
            status_ = kLoginStatusOk;
        } else {
            std::string const text = result.text();
            set("error", Value(std::string_view(text.empty() ? error_value_message(result.result(), false) : text)));
            // The login pages say per code what the user can do; a text of the refusal's own (the CSRF
            // token's, the remote administrator's) says more than that and is shown instead.
            set("code", Value(static_cast<int32_t>(result.result())));
            if (!text.empty()) set("reason", Value(std::string_view(text)));
        }
        // Other refusals keep the status of the page and are told apart by "error" and "code" in
        // the body.
        if (result == ErrorValue::INVALID_PARAMETER && status_ == kLoginStatusOk) status_ = kLoginStatusBadRequest;
        session_changed_ = before != context_.session().id();
    } else {
        set("error", Value(std::string_view(error_value_message(ErrorValue::INVALID_PARAMETER, false))));
        set("code", Value(static_cast<int32_t>(ErrorValue::INVALID_PARAMETER)));
        if (status_ == kLoginStatusOk) status_ = kLoginStatusUnavailable;
    }
    // Replaces all earlier marks instead of adding to them, because the answer is now a JSON body
    // in memory and no page to run.
    answer.set_flags(kMarkMemoryBody | kMarkContent);
    answer.set_content_type("application/json");
    set_body(Json::to_string(ConstValueRef(reply)), answer);
}

}  // namespace OrvixSrv
