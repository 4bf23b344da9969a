// The web interface's pages once a request is admitted: the text table every page receives, the instance rows,
// the commands a POST of the main page runs through the service manager, and the instance list in JSON.

#include <utility>

#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/net_address.h"
#include "Helper/numbers.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "Helper/text_escapes.h"
#include "OrvixSrv/Views.h"
#include "process/process_launcher.h"
#include "service_web_server.h"
#include "system_service.h"

namespace OrvixSrv {

namespace {

// These template paths are keys of the server's page table, a '/' plus the archive entry's name.
// find_page() finds nothing under a path that differs, so both places must change together.
constexpr char kListPage[] = "/system_service_list.lp";
constexpr char kServersPage[] = "/system_service_list_servers.lp";
constexpr char kFramePage[] = "/system_service.lp";
// Despite its name this is a message for send_error_page(), not a path.
constexpr char kUnexpectedPage[] = "unexpected";
// Goes into LAST_ERROR_HTML unescaped, so it must stay free of markup characters; the start prefix
// below is escaped together with its message.
constexpr char kNotInitialized[] = "Server is not initialized";
constexpr char kUnableToStart[] = "Unable to start server: ";
constexpr OrvixWebSrv::HttpResult kPageOk = 200;
constexpr OrvixWebSrv::HttpResult kPageFailed = 500;

// Each key is both a template variable and what text() looks up, so renaming one leaves code that
// asks for the old key with an empty text. run_post_command() fills in just the "{0}" of
// TITLE_ERROR_UNEXPECTED; the other placeholders reach the page unfilled. The confirmation texts
// carry a real backslash before each quote.
constexpr std::pair<char const*, char const*> kPageTexts[] = {
    {"ERROR", "Error"},
    {"TITLE_NAME", "Name"},
    {"TITLE_TARGETS", "Targets"},
    {"TITLE_SESSIONS", "Clients"},
    {"TITLE_PROJECT", "Project"},
    {"TITLE_ENDPOINTS", "Endpoints"},
    {"TITLE_PID", "pid"},
    {"TITLE_SERVER_LIST", "Installed servers"},
    {"TITLE", "Velmar HMI Service Configuration"},
    {"TITLE_PENDING", "Pending..."},
    {"TITLE_ENABLED", "Enabled"},
    {"TITLE_LINK_ENABLE", "Enable"},
    {"TITLE_LINK_DISABLE", "Disable"},
    {"TITLE_LINK_FACTORY_RESET", "Factory Reset"},
    {"TITLE_LINK_REMOVE", "Remove"},
    {"TITLE_CONFIRM_FACTORY_RESET", "Do you really want to factory reset \\'{0}\\'?"},
    {"TITLE_CONFIRM_REMOVE", "Do you really want to remove \\'{0}\\'?"},
    {"TITLE_ADD", "Add Server Instance"},
    {"TITLE_ADD_NAME", "Name"},
    {"TITLE_ADD_PORT", "HTTP Port"},
    {"TITLE_ADD_PORT_SSL", "HTTPS port"},
    {"TITLE_LINK_ADD", "Add"},
    {"TITLE_ERROR_SESSION_EXPIRED", "Session expired"},
    {"TITLE_ERROR_UNEXPECTED", "Unexpected: {0}"},
    {"TITLE_ERROR_INVALID_PARAMETER", "Invalid Parameter: {0}"},
    {"TITLE_ERROR_COMMAND_FAILED", "Failed to {0} service: {1}"},
    {"TITLE_METHOD_ADD", "add"},
    {"TITLE_METHOD_ENABLE", "enable"},
    {"TITLE_METHOD_DISABLE", "disable"},
    {"TITLE_METHOD_REMOVE", "remove"},
    {"TITLE_METHOD_FACTORY_RESET", "reset"},
    {"TITLE_NO_ENTRIES", "No entries"},
    {"TITLE_PROTOCOL", "Protocol"},
    {"TITLE_IPV4", "ipv4"},
    {"TITLE_IPV6", "ipv6"},
    {"TITLE_INITIALIZE_ADMIN", "Initialize administrator password"},
    {"TITLE_CONFIRM_PASSWORD", "Confirm password"},
    {"TITLE_PASSWORD_MISMATCH", "Passwords don't match"},
    {"TITLE_CONFIG_PAGE", "Config"},
    {"TITLE_NO_PROJECT", "No project published"},
    {"TITLE_REMOVAL_PENDING",
     "Removal pending: the working directory could not be deleted yet, removing the instance is retried in the "
     "background."},
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The session a page is rendered for: the one just made, else the cookie's.
std::string session_of(Http::HttpRequestInfo const& request, std::string const& new_session) {
    // A new session is made only when the request's cookie is absent or names no known session, so
    // the fresh id has to win.
    if (!new_session.empty()) return new_session;
    return request.cookie(SystemServiceTcpConnection::kSessionCookie).value_or("");
}

// Name and value only; page_response() and on_server_list_json() append the attributes. Without a
// new session no Set-Cookie header is sent and the browser keeps the cookie it has.
std::string session_cookie_text(std::string const& new_session) {
    return new_session.empty() ? std::string()
                               : std::string(SystemServiceTcpConnection::kSessionCookie) + "=" + new_session;
}

}  // namespace

// port_ is read after the base class has received the settings, so they must be copied there, not
// moved. Until attach() is called, server() is empty and manager_ is null.
SystemServiceTcpConnection::SystemServiceTcpConnection(boost::asio::io_context& io_context,
                                                       OrvixWebSrv::HttpServerSettings settings)
    : TcpConnection(io_context, settings), port_(settings.port) {
    // handle_request() matches these paths whole and calls their handlers only with a session or
    // token; a path that is not in this map is looked up as a static file.
    routes_.emplace("/", &SystemServiceTcpConnection::on_main_page);
    routes_.emplace("/system_service_list_servers", &SystemServiceTcpConnection::on_server_list);
    routes_.emplace("/system_service_list_servers/json", &SystemServiceTcpConnection::on_server_list_json);
    init_page_texts();
}

// emplace() keeps a text that is already present, so a second call would change nothing, and of
// two rows with the same key the first would win.
void SystemServiceTcpConnection::init_page_texts() {
    MutexLock const lock(text_mutex_);
    for (auto const& [key, english] : kPageTexts) texts_.emplace(key, english);
}

std::string SystemServiceTcpConnection::text(std::string const& key) const {
    MutexLock const lock(text_mutex_);
    auto const found = texts_.find(key);
    return found == texts_.end() ? std::string() : found->second;
}

// The handlers call this after setting variables of their own. That overwrites nothing, because
// names such as "rows", "content" and "POST_ERROR" are not keys of the table; a new key must not
// clash with them.
void SystemServiceTcpConnection::copy_texts_into(LuaPageTemplate& page) const {
    MutexLock const lock(text_mutex_);
    for (auto const& [key, english] : texts_) page.set_variable(key, Value(std::string_view(english)));
}

// For example "a\r\nb<br><i>" becomes "a\nb\n<i>", then "a\nb\n&lt;i&gt;", and finally
// "a<br>b<br>&lt;i&gt;".
std::string SystemServiceTcpConnection::message_to_html(std::string text) {
    replace_all(text, "\r\n", "\n");
    // Has to come before the escaping, which would turn the tag into visible text; the newline
    // stands in for it until the end.
    replace_all(text, "<br>", "\n");
    text = Encoding::html_escape(text);
    replace_all(text, "\n", "<br>");
    return text;
}

// The fallback is for a missing field only: a field sent empty returns the empty text.
std::string SystemServiceTcpConnection::form_value(std::map<std::string, std::string> const& fields,
                                                   std::string const& name, std::string const& fallback) {
    auto const found = fields.find(name);
    return found == fields.end() ? fallback : found->second;
}

// A missing field and one that does not parse as a 16-bit number both give the fallback. A caller
// that must tell them apart has to look at the raw text, as run_post_command() does for the HTTPS
// port.
uint16_t SystemServiceTcpConnection::form_port(std::map<std::string, std::string> const& fields,
                                               std::string const& name, uint16_t fallback) {
    auto const found = fields.find(name);
    if (found == fields.end()) return fallback;
    return Strings::parse_uint16(found->second).value_or(fallback);
}

// Builds the row from a copy of the instance's state and takes the clock as an argument, so it
// needs neither the manager nor a lock. ENDPOINTS, ENDPOINT and LAST_ERROR_HTML already hold HTML
// and must not be escaped again.
Value SystemServiceTcpConnection::instance_row(ServiceInstance const& instance, std::string const& removal_pending_text,
                                               int64_t now_ms) {
    // An instance waiting for removal counts as not enabled whatever its own flag says. Its
    // endpoints are still listed, but ENDPOINT stays empty.
    bool const enabled = !instance.disabled && !instance.pending_removal;
    std::string endpoints;
    std::string chosen;
    for (std::string const& endpoint : instance.endpoints) {
        endpoints += Encoding::html_escape(endpoint) + "<br>";
        if (!enabled) continue;
        // The last plain-HTTP loopback endpoint, else the first one.
        if (chosen.empty() ||
            (Net::is_loopback_endpoint(endpoint) != Net::kAddressNone && Strings::starts_with(endpoint, "http://"))) {
            chosen = Encoding::html_escape(Net::wildcard_to_loopback(endpoint));
        }
    }
    std::string last_error;
    // One message is shown, by priority: pending removal, then a failed start, then a storage
    // error, then the missing administrator password.
    if (instance.pending_removal) {
        last_error = removal_pending_text;
    } else {
        bool const start_failed = instance.last_error.result() != ErrorValue::SUCCESS;
        ResultPair const& result = start_failed ? instance.last_error : instance.storage_result;
        if (result.result() == ErrorValue::SUCCESS) {
            last_error = instance.admin_password_set ? "" : kNotInitialized;
        } else {
            // The result's text may be null, which std::string must not be built from. Without a
            // text the error code supplies the message.
            std::string message = result.text() != nullptr ? result.text() : "";
            if (message.empty()) message = error_value_message(result.result(), false);
            // Only start failures get the prefix: "port in use" becomes "Unable to start server:
            // port in use", while a storage error is shown as it is.
            if (start_failed) message = kUnableToStart + message;
            last_error = message_to_html(std::move(message));
        }
    }
    Value row;
    // The view writes into `row`, so what is inserted through it is part of the returned value.
    ObjectView const members = row.ensure_object();
    members.insert("NAME", Value(std::string_view(instance.service_name)));
    members.insert("PROJECT", Value(std::string_view(instance.project_name)));
    members.insert("ENABLED", Value(enabled));
    members.insert("SETTINGS", Value(""));
    // The process id is passed as text, with "0" for an instance that has no process.
    members.insert("PID", Value(std::string_view(instance.process ? std::to_string(instance.process->process_id())
                                                                  : std::string("0"))));
    members.insert("ENDPOINTS", Value(std::string_view(endpoints)));
    members.insert("ENDPOINT", Value(std::string_view(chosen)));
    // An instance created at 10000 ms counts as new up to 14999 ms; at 15000 the comparison fails.
    members.insert("RECENTLY_ADDED", Value(now_ms < instance.created.milliseconds() + kRecentlyAddedMs));
    members.insert("PENDING_REMOVAL", Value(instance.pending_removal));
    members.insert("LAST_ERROR_HTML", Value(std::string_view(last_error)));
    return row;
}

// Without a manager there are no rows, and the page is rendered with an empty table.
std::vector<Value> SystemServiceTcpConnection::instance_rows() const {
    std::vector<Value> rows;
    if (manager_ == nullptr) return rows;
    // Text and time are fetched once before the loop, so all rows are judged against the same
    // moment.
    std::string const pending = text("TITLE_REMOVAL_PENDING");
    int64_t const now = Timestamp::now().milliseconds();
    for (auto const& [name, instance] : manager_->copy_instances())
        rows.push_back(instance_row(instance, pending, now));
    return rows;
}

namespace {

// Takes the rows by value so that each can be moved into the list. ensure_vector() makes the value
// a list even when there are no rows.
Value rows_value(std::vector<Value> rows) {
    Value value;
    VectorView const list = value.ensure_vector();
    for (Value& row : rows) list << std::move(row);
    return value;
}

}  // namespace

// Checks the CSRF token, then runs the first of the four named commands whose field holds an
// instance name, or else treats the POST as an add. A failure leaves POST_ variables in the
// template; success leaves none.
void SystemServiceTcpConnection::run_post_command(LuaPageTemplate& list, Http::HttpRequestInfo const& request,
                                                  std::string const& csrf_token) {
    std::map<std::string, std::string> const fields = Http::parse_query(request.body);
    std::string const sent_token = form_value(fields, "csrf_token", "");
    // Both tokens must be non-empty because two empty texts would compare equal, and
    // csrf_token_of() returns an empty one for a session that has been dropped. No command runs
    // before this check.
    if (sent_token.empty() || csrf_token.empty() || !SSL::constant_time_equals(sent_token, csrf_token)) {
        list.set_variable("POST_ERROR", Value(std::string_view(text("TITLE_ERROR_SESSION_EXPIRED"))));
        return;
    }
    using Command = ResultPair (SystemService::*)(std::string const&);
    // `field` is the form field that carries the instance name, `method_key` the text key of the
    // verb used in the failure message.
    struct NamedCommand {
        char const* field;
        char const* method_key;
        Command command;
    };
    // The order decides when several fields are filled: with both "remove" and "enable" only the
    // removal runs. A body with "disable=press1" calls disable_instance("press1").
    NamedCommand const commands[] = {
        {"remove", "TITLE_METHOD_REMOVE", &SystemService::remove_instance},
        {"enable", "TITLE_METHOD_ENABLE", &SystemService::enable_instance},
        {"disable", "TITLE_METHOD_DISABLE", &SystemService::disable_instance},
        {"factory_reset", "TITLE_METHOD_FACTORY_RESET", &SystemService::factory_reset_instance},
    };
    std::string method;
    ResultPair result;
    bool ran = false;
    for (NamedCommand const& named : commands) {
        std::string const name = form_value(fields, named.field, "");
        // An empty field counts as not sent, so a form may include all four names and fill one.
        if (name.empty()) continue;
        method = text(named.method_key);
        if (manager_ != nullptr) result = (manager_->*named.command)(name);
        ran = true;
        break;
    }
    // The entered values go back into the template, replacing the defaults of on_main_page(), so a
    // refused form does not have to be typed again.
    if (!ran) {
        method = text("TITLE_METHOD_ADD");
        std::string const name = form_value(fields, "add_name", "");
        std::string const password = form_value(fields, "add_password", "");
        uint16_t const port = form_port(fields, "add_port", 0);
        uint16_t const tls_port = form_port(fields, "add_port_ssl", 0);
        // Browsers send a checkbox only when it is ticked, so being non-empty is what counts; even
        // the text "0" means on.
        bool const ipv4 = !form_value(fields, "add_ipv4", "").empty();
        bool const ipv6 = !form_value(fields, "add_ipv6", "").empty();
        // Port 0 stands for missing or unreadable input and is shown as an empty field.
        list.set_variable("add_port", Value(std::string_view(port == 0 ? std::string() : std::to_string(port))));
        list.set_variable("add_port_ssl",
                          Value(std::string_view(tls_port == 0 ? std::string() : std::to_string(tls_port))));
        list.set_variable("add_ipv4", Value(ipv4));
        list.set_variable("add_ipv6", Value(ipv6));
        list.set_variable("add_name", Value(std::string_view(name)));
        // The password is not sent back to the browser and has to be entered again.
        list.set_variable("add_password", Value(""));
        // Only the first failing check is reported, and add_instance() is not called.
        char const* invalid = nullptr;
        if (name.empty()) {
            invalid = "name";
        } else if (password.empty()) {
            invalid = "password";
        } else if (port == 0) {
            // The HTTPS port is optional: left blank it passes as 0, but "abc" or "0" is refused,
            // since the raw text is there and the port is still 0.
            invalid = "port";
        } else if (!form_value(fields, "add_port_ssl", "").empty() && tls_port == 0) {
            invalid = "ssl port";
        }
        if (invalid != nullptr) {
            list.set_variable("POST_ERROR", Value(std::string_view(text("TITLE_ERROR_INVALID_PARAMETER"))));
            list.set_variable("POST_FIELD", Value(invalid));
            return;
        }
        if (manager_ != nullptr) result = manager_->add_instance(name, port, tls_port, ipv4, ipv6, password);
    }
    if (result.result() == ErrorValue::SUCCESS) return;
    // The text keeps its "{0}" and "{1}"; verb and reason go to the page as variables of their
    // own.
    list.set_variable("POST_ERROR", Value(std::string_view(text("TITLE_ERROR_COMMAND_FAILED"))));
    list.set_variable("POST_METHOD", Value(std::string_view(method)));
    std::string html = result.text() != nullptr ? result.text() : "";
    if (!html.empty()) {
        html = message_to_html(std::move(html));
    } else {
        html = text("TITLE_ERROR_UNEXPECTED");
        std::size_t const at = html.find("{0}");
        // For a result code of 5 this gives "Unexpected: 5". The check before it matters because
        // replace() throws for a position of npos.
        if (at != std::string::npos) html.replace(at, 3, std::to_string(static_cast<uint32_t>(result.result())));
    }
    list.set_variable("POST_METHOD_ERROR_HTML", Value(std::string_view(html)));
}

// Nests three templates: the instance table is rendered first, its text becomes the content of the
// list page, and that page's text the content of the frame. Each is a private copy from
// find_page(), so the variables set here do not reach other requests.
void SystemServiceTcpConnection::on_main_page(OrvixWebSrv::RequestAnswer& answer, Http::HttpRequestInfo const& request,
                                              std::string const& new_session) {
    std::shared_ptr<SystemServiceHttpServer> const server = this->server();
    std::optional<LuaPageTemplate> main = server ? server->find_page(kFramePage) : std::nullopt;
    std::optional<LuaPageTemplate> list = server ? server->find_page(kListPage) : std::nullopt;
    std::optional<LuaPageTemplate> servers = server ? server->find_page(kServersPage) : std::nullopt;
    // Checked before the POST is looked at, so no command runs when its outcome could not be
    // shown.
    if (!main || !list || !servers) {
        send_error_page(answer, kUnexpectedPage, kPageFailed);
        return;
    }
    std::string const session = session_of(request, new_session);
    std::string const csrf_token = session.empty() ? std::string() : server->csrf_token_of(session);
    if (!session.empty()) {
        list->set_variable("csrf_token", Value(std::string_view(csrf_token)));
        servers->set_variable("csrf_token", Value(std::string_view(csrf_token)));
    }
    // Defaults for the add form. They have to be set before run_post_command(), which overwrites
    // them with what was entered.
    for (char const* field : {"add_name", "add_port", "add_port_ssl", "add_password"}) {
        list->set_variable(field, Value(""));
    }
    list->set_variable("add_ipv4", Value(true));
    list->set_variable("add_ipv6", Value(false));
    // Runs before instance_rows() is called below, so the table is read after the command has
    // returned.
    if (request.url.method == "post") run_post_command(*list, request, csrf_token);

    copy_texts_into(*servers);
    copy_texts_into(*list);
    copy_texts_into(*main);
    servers->set_variable("rows", rows_value(instance_rows()));
    (void)servers->render();
    // Needs the table's render() first, since page_text() is taken as the finished HTML; the same
    // holds for the list page below.
    list->set_variable("content", Value(std::string_view(servers->page_text())));
    (void)list->render();
    main->set_variable("content", Value(std::string_view(list->page_text())));
    main->set_variable("page", Value(""));
    // Set on the frame because page_response() reads the cookie of the page it is given; one set
    // on an inner template would be lost.
    main->cookie_text() = session_cookie_text(new_session);
    (void)main->render();
    // The status is 200 even when a command failed; the failure is told only in the page's text.
    answer.response = page_response(*main, "utf-8", kPageOk);
}

// Answers with the instance table alone, so here the table's own template carries the session
// cookie.
void SystemServiceTcpConnection::on_server_list(OrvixWebSrv::RequestAnswer& answer,
                                                Http::HttpRequestInfo const& request, std::string const& new_session) {
    std::shared_ptr<SystemServiceHttpServer> const server = this->server();
    std::optional<LuaPageTemplate> servers = server ? server->find_page(kServersPage) : std::nullopt;
    if (!servers) {
        send_error_page(answer, kUnexpectedPage, kPageFailed);
        return;
    }
    std::string const session = session_of(request, new_session);
    if (!session.empty()) servers->set_variable("csrf_token", Value(std::string_view(server->csrf_token_of(session))));
    servers->cookie_text() = session_cookie_text(new_session);
    copy_texts_into(*servers);
    servers->set_variable("rows", rows_value(instance_rows()));
    (void)servers->render();
    answer.response = page_response(*servers, "utf-8", kPageOk);
}

// Uses the manager's own state values, not the rows of instance_row(), and needs no template, so
// it works without the data archive. With no manager the answer is an empty list.
void SystemServiceTcpConnection::on_server_list_json(OrvixWebSrv::RequestAnswer& answer, Http::HttpRequestInfo const&,
                                                     std::string const& new_session) {
    Value list;
    VectorView const entries = list.ensure_vector();
    if (manager_ != nullptr) {
        for (Value& state : manager_->instance_states()) entries << std::move(state);
    }
    std::string const json = Json::to_string(list);
    std::map<std::string, std::string> extra;
    // Does by hand what page_response() does for a template, so a change to the cookie's form must
    // be made in both.
    if (!new_session.empty()) extra.emplace("Set-Cookie", session_cookie_text(new_session) + kCookieAttributes);
    std::string head;
    // The length is the byte count of the JSON text, so that text has to be complete before the
    // header is written.
    make_response_header(head, "application/json", json.size(), "utf-8", extra, kPageOk);
    answer.response.assign(head.begin(), head.end());
    answer.response.insert(answer.response.end(), json.begin(), json.end());
}

}  // namespace OrvixSrv
