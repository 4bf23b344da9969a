#pragma once

// The service manager's local web interface on 127.0.0.1 at the manager's web port, over the minimal HTTP
// listener of the web server library, with its pages rendered from the templates of the data archive
// "OrvixSrv.dat" beside the program.
//
// Admission of a request, in order: a Host of localhost, 127.0.0.1 or [::1] with the listening port (400
// "Invalid host"); for a POST an Origin, when there is one, of "http://" and such a host (403 "Invalid origin");
// then a route ("/", "/system_service_list_servers", "/system_service_list_servers/json") needs the cookie of a
// known session or a token ("?token="): the console token drawn at the start (which the manager prints on a
// terminal) or a one-time token of the token pipe ("OrvixServicePipe"), good once and for 300 seconds after its
// issue (401). A valid token makes a session (at most 100, the oldest dropped first) whose cookie the answer
// sets. Any other path is a static file of the archive (style sheet, script, icon) or 404 "Invalid path".
//
// POSTs of the main page run the instance commands of the manager (add, enable, disable, factory reset,
// remove) when they carry the session's CSRF token. An empty id or token never admits anything: a random draw
// that fails leaves it empty.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Helper/http_request_text.h"
#include "Helper/mutex.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/http_server.h"
#include "WebSrv/tcp_connection.h"
#include "lua/page_template.h"

namespace OrvixSrv {

class ServiceNamedPipe;
class SystemService;
class SystemServiceHttpServer;
struct ServiceInstance;

// One browser session of the web interface; both texts are 128 lower-case hexadecimal characters.
struct ServiceSession {
    std::string id;
    std::string csrf_token;
};

class SystemServiceTcpConnection : public OrvixWebSrv::TcpConnection {
public:
    static constexpr char kServerName[] = "Velmar HMI Server";
    static constexpr char kSessionCookie[] = "service-sessionId";
    static constexpr char kCookieAttributes[] = "; path=/; SameSite=Lax; HttpOnly;";
    // An instance added this recently is marked as new on the page.
    static constexpr int64_t kRecentlyAddedMs = 5000;

    SystemServiceTcpConnection(boost::asio::io_context& io_context, OrvixWebSrv::HttpServerSettings settings);

    void handle_request(OrvixWebSrv::RequestAnswer& answer, std::string const& request) override;
    std::string server_name() const override { return kServerName; }

    // Set by the server before the connection is accepted.
    void attach(std::weak_ptr<SystemServiceHttpServer> server, SystemService* manager);
    // Empty once the server is gone.
    std::shared_ptr<SystemServiceHttpServer> server() const { return server_.lock(); }

    // The English text of the key; empty for an unknown key.
    std::string text(std::string const& key) const EXCLUDES(text_mutex_);

    // Helpers of the pages, public for their tests.
    static bool is_allowed_host(std::string host, uint16_t port);
    static bool is_allowed_origin(std::map<std::string, std::string> const& headers, uint16_t port);
    // Line breaks ("\r\n", "\n", "<br>") become "<br>", everything else is HTML-escaped.
    static std::string message_to_html(std::string text);
    // One row of the instance table of the page; `now_ms` is the current time in milliseconds.
    static Value instance_row(ServiceInstance const& instance, std::string const& removal_pending_text, int64_t now_ms);
    static std::string form_value(std::map<std::string, std::string> const& fields, std::string const& name,
                                  std::string const& fallback);
    static uint16_t form_port(std::map<std::string, std::string> const& fields, std::string const& name,
                              uint16_t fallback);

private:
    using Route = void (SystemServiceTcpConnection::*)(OrvixWebSrv::RequestAnswer&, Http::HttpRequestInfo const&,
                                                       std::string const&);

    void init_page_texts();
    void on_main_page(OrvixWebSrv::RequestAnswer& answer, Http::HttpRequestInfo const& request,
                      std::string const& new_session);
    void on_server_list(OrvixWebSrv::RequestAnswer& answer, Http::HttpRequestInfo const& request,
                        std::string const& new_session);
    void on_server_list_json(OrvixWebSrv::RequestAnswer& answer, Http::HttpRequestInfo const& request,
                             std::string const& new_session);

    // Runs the command a POST of the main page asks for and writes its outcome into the list template.
    void run_post_command(LuaPageTemplate& list, Http::HttpRequestInfo const& request, std::string const& csrf_token);
    void copy_texts_into(LuaPageTemplate& page) const EXCLUDES(text_mutex_);
    std::vector<Value> instance_rows() const;
    // The complete answer of a page: its cookie, its MIME type, the charset and the status.
    std::vector<uint8_t> page_response(LuaPageTemplate const& page, std::string const& charset,
                                       OrvixWebSrv::HttpResult status) const;
    void send_error_page(OrvixWebSrv::RequestAnswer& answer, std::string const& message,
                         OrvixWebSrv::HttpResult status) const;

    std::weak_ptr<SystemServiceHttpServer> server_;
    SystemService* manager_ = nullptr;
    std::map<std::string, Route> routes_;
    uint16_t const port_;
    mutable Mutex text_mutex_;
    std::map<std::string, std::string> texts_ GUARDED_BY(text_mutex_);
};

class SystemServiceHttpServer final : public OrvixWebSrv::HttpServer<SystemServiceTcpConnection> {
public:
    // Connections live at most this long.
    static constexpr int64_t kConnectionTimeoutMs = 30000;
    static constexpr std::size_t kMaxSessions = 100;
    static constexpr char kDataArchive[] = "OrvixSrv.dat";

    // Binds and listens on the address and port (a failure throws, naming the step); not started. With
    // `console_token` the server draws its own token (128 lower-case hexadecimal characters). The pages come
    // from the data archive in `data_directory` (the program's directory when empty).
    static std::shared_ptr<SystemServiceHttpServer> create(std::string const& address, uint16_t port,
                                                           std::shared_ptr<boost::asio::io_context> io_context,
                                                           std::shared_ptr<ServiceNamedPipe> token_pipe,
                                                           SystemService* manager, bool console_token,
                                                           std::string const& data_directory = "");

    SystemServiceHttpServer(std::shared_ptr<boost::asio::io_context> io_context,
                            OrvixWebSrv::HttpServerSettings settings, std::shared_ptr<ServiceNamedPipe> token_pipe,
                            SystemService* manager, bool console_token, std::string const& data_directory);

    // The console token, or a token of the token pipe issued no more than 300 seconds ago, which is used up.
    bool check_token(std::string const& token) EXCLUDES(mutex_);
    // Empty when none was asked for, or when no random bytes could be had.
    std::string const& console_token() const noexcept { return console_token_; }
    // Outlives the server.
    SystemService* service_manager() const noexcept { return manager_; }

    // A new session, the oldest dropped while 100 are held; none when no random bytes can be had.
    std::optional<ServiceSession> add_session() EXCLUDES(mutex_);
    bool has_session(std::string const& id) const EXCLUDES(mutex_);
    // Empty when no session has the id.
    std::string csrf_token_of(std::string const& id) const EXCLUDES(mutex_);
    std::size_t session_count() const EXCLUDES(mutex_);
    // A copy of the page or file stored under the path.
    std::optional<LuaPageTemplate> find_page(std::string const& path) const EXCLUDES(mutex_);

protected:
    void prepare_connection(std::shared_ptr<SystemServiceTcpConnection> const& connection) override;

private:
    std::vector<ServiceSession>::const_iterator find_session(std::string const& id) const REQUIRES(mutex_);

    std::shared_ptr<ServiceNamedPipe> const token_pipe_;
    SystemService* const manager_;
    std::string console_token_;
    mutable Mutex mutex_;
    std::vector<ServiceSession> sessions_ GUARDED_BY(mutex_);
    std::map<std::string, LuaPageTemplate> pages_ GUARDED_BY(mutex_);
};

}  // namespace OrvixSrv
