// The web interface's listener, its sessions and page table, and the admission of a request.

#include "service_web_server.h"

#include <utility>

#include "Helper/data_directories.h"
#include "Helper/path_text.h"
#include "Helper/secure_random.h"
#include "Helper/ssl/digests.h"
#include "Helper/tar_archive.h"
#include "Helper/text_escapes.h"
#include "service_pipes.h"

namespace OrvixSrv {

namespace {

constexpr OrvixWebSrv::HttpResult kOk = 200;
constexpr OrvixWebSrv::HttpResult kBadRequest = 400;
constexpr OrvixWebSrv::HttpResult kUnauthorized = 401;
constexpr OrvixWebSrv::HttpResult kForbidden = 403;
constexpr OrvixWebSrv::HttpResult kNotFound = 404;
constexpr OrvixWebSrv::HttpResult kServerError = 500;

// Plain texts: send_error_page() escapes them before they go into the page.
constexpr char kInvalidData[] = "Invalid data";
constexpr char kInvalidHost[] = "Invalid host";
constexpr char kInvalidOrigin[] = "Invalid origin";
constexpr char kInvalidToken[] =
    "Invalid token - Please confirm your access rights by reopening this page using the SysTray";
constexpr char kInvalidPath[] = "Invalid path";
// The frame that error pages are rendered in, the same template on_main_page() uses. It must match
// an entry of the page table, or errors are answered without a page.
constexpr char kMainPage[] = "/system_service.lp";

// The page table: archive entry (also the path, with a '/' before it), MIME type, rendered as a template.
struct PageRow {
    char const* entry;
    char const* mime_type;
    bool is_template;
};
// The last column decides whether a page receives the template support. handle_request() serves
// only pages that cannot render, so a template's source is not handed out as a file.
constexpr PageRow kPageRows[] = {
    {"css/system_service.css", "text/css", false},
    {"js/system_service.js", "text/javascript", false},
    {"favicon.ico", "image/x-icon", false},
    {"open-sans-v17-latin-regular.woff2", "application/font-woff2", false},
    {"system_service.lp", "text/html", true},
    {"system_service_list.lp", "text/html", true},
    {"system_service_list_servers.lp", "text/html", true},
};

// The size is passed along, so zero bytes in the entry do not cut the text short.
std::string text_of_entry(File::FileContent const& file) {
    return std::string(reinterpret_cast<char const*>(file.data.data()), file.data.size());
}

}  // namespace

// ---- The listener

std::shared_ptr<SystemServiceHttpServer>
SystemServiceHttpServer::create(std::string const& address, uint16_t port,
                                std::shared_ptr<boost::asio::io_context> io_context,
                                std::shared_ptr<ServiceNamedPipe> token_pipe, SystemService* manager,
                                bool console_token, std::string const& data_directory) {
    OrvixWebSrv::HttpServerSettings settings(address, port);
    settings.timeout_ms = kConnectionTimeoutMs;
    settings.max_age = 0;
    // The server has to be owned by a shared_ptr, because prepare_connection() calls
    // shared_from_this().
    return std::make_shared<SystemServiceHttpServer>(std::move(io_context), std::move(settings), std::move(token_pipe),
                                                     manager, console_token, data_directory);
}

SystemServiceHttpServer::SystemServiceHttpServer(std::shared_ptr<boost::asio::io_context> io_context,
                                                 OrvixWebSrv::HttpServerSettings settings,
                                                 std::shared_ptr<ServiceNamedPipe> token_pipe, SystemService* manager,
                                                 bool console_token, std::string const& data_directory)
    : HttpServer(std::move(io_context), std::move(settings)), token_pipe_(std::move(token_pipe)), manager_(manager) {
    // Without random bytes the console token stays empty, which admits nothing.
    if (console_token && SSL::generate_random_hex(console_token_) != ErrorValue::SUCCESS) console_token_.clear();

    // Pages are read from the archive once, here; a changed archive takes effect only with a new
    // server object.
    std::string const directory = data_directory.empty() ? File::application_directory() : data_directory;
    std::map<std::string, File::FileContent> entries;
    for (File::FileContent& entry : File::read_archive(File::combine(directory, kDataArchive), true)) {
        // The path is copied before the entry is moved away, since it serves as the key. If the
        // archive holds a path twice, the later entry wins.
        std::string name = entry.path;
        entries.insert_or_assign(std::move(name), std::move(entry));
    }
    TemplateSupport support;
    // operator[] creates an empty entry for a name the archive lacks, so a missing file does not
    // stop the construction here or in the loop below.
    support.text = text_of_entry(entries[kTemplateSupportTextEntry]);
    support.file = entries[kTemplateSupportFileEntry];
    MutexLock const lock(mutex_);
    for (PageRow const& row : kPageRows) {
        File::FileContent& entry = entries[row.entry];
        // The entry "favicon.ico" is stored as "/favicon.ico", the form in which a request's path
        // arrives.
        pages_.insert_or_assign("/" + std::string(row.entry),
                                LuaPageTemplate(row.mime_type, entry, row.is_template ? support : TemplateSupport{}));
    }
}

// The console token is tried first and can be used again and again; a pipe token is used up by the
// check itself, so calling this twice for one request would refuse the second time.
bool SystemServiceHttpServer::check_token(std::string const& token) {
    if (token.empty()) return false;
    // Read without the lock, which works because console_token_ is set only in the constructor.
    if (!console_token_.empty() && SSL::constant_time_equals(token, console_token_)) return true;
    if (token_pipe_ == nullptr) return false;
    MutexLock const lock(mutex_);
    // The age of the token is measured by the pipe's own clock. The server's mutex lets one
    // connection at a time take a token.
    return token_pipe_->tokens().take(token, token_pipe_->now());
}

// Both texts are drawn before the lock is taken, and if either draw fails nothing is stored.
std::optional<ServiceSession> SystemServiceHttpServer::add_session() {
    ServiceSession session;
    if (SSL::generate_random_hex(session.id) != ErrorValue::SUCCESS ||
        SSL::generate_random_hex(session.csrf_token) != ErrorValue::SUCCESS || session.id.empty() ||
        session.csrf_token.empty()) {
        return std::nullopt;
    }
    MutexLock const lock(mutex_);
    while (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    // Appending keeps the vector in order of creation, which is why the front is the oldest. With
    // 100 sessions held, the next one pushes out the first, however recently that was used.
    sessions_.push_back(session);
    return session;
}

// The iterator is valid only while the caller holds mutex_, since add_session() may erase or
// reallocate.
std::vector<ServiceSession>::const_iterator SystemServiceHttpServer::find_session(std::string const& id) const {
    if (id.empty()) return sessions_.end();
    for (auto session = sessions_.begin(); session != sessions_.end(); ++session) {
        // The comparison takes the same time wherever the texts differ, so timing does not reveal
        // how much of an id was right.
        if (SSL::constant_time_equals(session->id, id)) return session;
    }
    return sessions_.end();
}

// The answer can be outdated once the lock is released: another connection's new session may push
// this one out before csrf_token_of() is called, which then returns an empty text.
bool SystemServiceHttpServer::has_session(std::string const& id) const {
    MutexLock const lock(mutex_);
    return find_session(id) != sessions_.end();
}

std::string SystemServiceHttpServer::csrf_token_of(std::string const& id) const {
    MutexLock const lock(mutex_);
    auto const found = find_session(id);
    return found == sessions_.end() ? std::string() : found->csrf_token;
}

std::size_t SystemServiceHttpServer::session_count() const {
    MutexLock const lock(mutex_);
    return sessions_.size();
}

// Returning a copy lets each request set variables and render without the lock and without
// changing the stored page.
std::optional<LuaPageTemplate> SystemServiceHttpServer::find_page(std::string const& path) const {
    MutexLock const lock(mutex_);
    auto const found = pages_.find(path);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
}

void SystemServiceHttpServer::prepare_connection(std::shared_ptr<SystemServiceTcpConnection> const& connection) {
    // The connection stores only a weak pointer, so open connections do not keep the server alive.
    // The cast is needed because shared_from_this() gives the base type.
    connection->attach(std::static_pointer_cast<SystemServiceHttpServer>(shared_from_this()), manager_);
}

// ---- Admission

void SystemServiceTcpConnection::attach(std::weak_ptr<SystemServiceHttpServer> server, SystemService* manager) {
    server_ = std::move(server);
    manager_ = manager;
}

bool SystemServiceTcpConnection::is_allowed_host(std::string host, uint16_t port) {
    std::string const suffix = ":" + std::to_string(port);
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
        host.resize(host.size() - suffix.size());
    } else if (port != 80) {
        // A Host without a port means port 80, so it is accepted only when the server listens
        // there.
        return false;
    }
    std::string lower = host;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A missing Origin passes, as not every client sends one; the POST must still carry the CSRF
// token.
bool SystemServiceTcpConnection::is_allowed_origin(std::map<std::string, std::string> const& headers, uint16_t port) {
    auto const origin = headers.find("ORIGIN");
    if (origin == headers.end()) return true;
    constexpr std::string_view kScheme = "http://";
    if (origin->second.compare(0, kScheme.size(), kScheme) != 0) return false;
    return is_allowed_host(origin->second.substr(kScheme.size()), port);
}

// Each check that fails writes an error answer and returns, so exactly one answer is produced and
// no handler runs for a refused request.
void SystemServiceTcpConnection::handle_request(OrvixWebSrv::RequestAnswer& answer, std::string const& text) {
    Http::HttpRequestInfo request;
    if (Http::parse_request_text(request, text).result() != ErrorValue::SUCCESS) {
        send_error_page(answer, kInvalidData, kServerError);
        return;
    }
    // Comes before the path is looked at, so it covers static files too. A request without a Host
    // is refused.
    auto const host = request.headers.find("HOST");
    if (host == request.headers.end() || !is_allowed_host(host->second, port_)) {
        send_error_page(answer, kInvalidHost, kBadRequest);
        return;
    }
    if (request.url.method == "post" && !is_allowed_origin(request.headers, port_)) {
        send_error_page(answer, kInvalidOrigin, kForbidden);
        return;
    }
    std::shared_ptr<SystemServiceHttpServer> const server = this->server();
    auto const route = routes_.find(request.url.path);
    if (route != routes_.end()) {
        if (server == nullptr) {
            send_error_page(answer, kInvalidToken, kUnauthorized);
            return;
        }
        // The cookie is tried before the token, so reopening a link with a token in a browser that
        // has a session neither uses up a one-time token nor makes a second session.
        std::optional<std::string> const cookie = request.cookie(kSessionCookie);
        if (cookie && server->has_session(*cookie)) {
            (this->*route->second)(answer, request, "");
            return;
        }
        auto const token = request.url.query_params.find("token");
        if (token != request.url.query_params.end() && server->check_token(token->second)) {
            // When no session can be made the request ends in the 401 below, and a one-time token
            // is spent all the same.
            if (std::optional<ServiceSession> const session = server->add_session()) {
                (this->*route->second)(answer, request, session->id);
                return;
            }
        }
        send_error_page(answer, kInvalidToken, kUnauthorized);
        return;
    }
    // Static files need no session, only the Host check above. Once the server is gone they get
    // the 404 too.
    std::optional<LuaPageTemplate> const page = server ? server->find_page(request.url.path) : std::nullopt;
    if (!page || page->can_render()) {
        send_error_page(answer, kInvalidPath, kNotFound);
        return;
    }
    answer.response = page_response(*page, "utf-8", kOk);
}

// The header states the size of the page's text, so a template must be rendered before it is
// passed in.
std::vector<uint8_t> SystemServiceTcpConnection::page_response(LuaPageTemplate const& page, std::string const& charset,
                                                               OrvixWebSrv::HttpResult status) const {
    std::map<std::string, std::string> extra;
    if (!page.cookie_text().empty()) extra.emplace("Set-Cookie", page.cookie_text() + kCookieAttributes);
    std::string head;
    make_response_header(head, page.mime_type(), page.page_text().size(), charset, extra, status);
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), page.page_text().begin(), page.page_text().end());
    return bytes;
}

// Renders the message into the frame page. When the server is gone or the frame is not in the
// table, the plain message is left in answer.error and the status is not used.
void SystemServiceTcpConnection::send_error_page(OrvixWebSrv::RequestAnswer& answer, std::string const& message,
                                                 OrvixWebSrv::HttpResult status) const {
    std::shared_ptr<SystemServiceHttpServer> const server = this->server();
    std::optional<LuaPageTemplate> page = server ? server->find_page(kMainPage) : std::nullopt;
    if (!page) {
        // Cleared so that the answer does not carry both a response and an error.
        answer.response.clear();
        answer.error = message;
        return;
    }
    copy_texts_into(*page);
    // Only the message is escaped; the heading comes from the text table and is inserted as it is.
    page->set_variable("content", Value(std::string_view("<h3>" + text("ERROR") + "</h3><p class=\"error\">" +
                                                         Encoding::html_escape(message) + "</p>")));
    page->set_variable("page", Value(""));
    (void)page->render();
    answer.response = page_response(*page, "utf-8", status);
}

}  // namespace OrvixSrv
