#pragma once

// A page the server answers with instead of a file (404, 405, 500, the page that waits for the server's
// start): the status, a message and display flags, rendered from the embedded template "server_error.lp"
// with the page-template job. The page takes the colour scheme and the navigation choice from the request's
// query, a reverse proxy's base address from its header, and falls back to a fixed text when its template
// cannot be rendered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/binary_data.h"
#include "Helper/file_buffer.h"
#include "Helper/http_request_text.h"
#include "OrvixSrv/Context.h"
#include "WebSrv/status_page.h"
#include "lua/page_template.h"

namespace OrvixSrv {

// The header through which a reverse proxy tells the address the client reached it under.
inline constexpr char kReverseProxyHeader[] = "X-Custom-Reverse-Proxy-Host-Uri";

// Page flags.
inline constexpr int32_t kPageShowLink = 0x01;
inline constexpr int32_t kPageShowRefresh = 0x04;
inline constexpr int32_t kPageMessageOnly = 0x08;
inline constexpr int32_t kPageShowReload = 0x10;

// An embedded file of the server by name; a file that is not there comes back without bytes.
using EmbeddedFileReader = std::function<File::FileContent(char const* name)>;

struct PageViewFlags {
    bool hide_navigation = false;
    bool dark_theme = false;
};

class IFileHandlerHost;

class ServerPage {
public:
    // A status outside 100 to 599 is shown as 501; the template variable "result" keeps the status given.
    ServerPage(EmbeddedFileReader files, Http::HttpRequestInfo request, int32_t status, int32_t flags);
    ServerPage(ServerPage const&) = delete;
    ServerPage& operator=(ServerPage const&) = delete;

    // Writes status, content type, path and body into the answer; always leaves a status and a body.
    void write_response(BinaryData& answer, std::string const& custom_css);
    // The body becomes the text (empty clears it), the status the page's.
    void set_body(std::string const& text, BinaryData& answer) const;

    int32_t status() const noexcept { return status_; }
    bool session_changed() const noexcept { return session_changed_; }
    void set_context(Context const& context) { context_ = context; }
    Context const& context() const noexcept { return context_; }
    void set_server_id(std::string server_id) { server_id_ = std::move(server_id); }
    // The caller's text is escaped; with with_status it follows the page's status text and " - ".
    void set_message(std::string const& text, bool with_status);

    // The JSON answer to a login form posted with the page's request ("userName", "password", "CSRF_TOKEN",
    // "Persistent", and "twoFactorToken" and "secret" for the second factor): the login of the page's
    // context through the host, the new session id on success, or what the caller must do next or what
    // failed. Missing fields answer 503, a refused token 400.
    void answer_login_post(BinaryData& answer, IFileHandlerHost& host);

    // The page's own line below its message (only a page with its style sheets shows one).
    void set_description(std::string const& text);

    std::string const& message() const noexcept { return message_; }
    LuaPageTemplate const* page() const noexcept { return page_ ? &*page_ : nullptr; }

private:
    bool can_render() const;

    EmbeddedFileReader files_;
    int32_t status_;
    std::string message_;
    int32_t flags_;
    Http::HttpRequestInfo request_;
    Context context_;
    std::optional<LuaPageTemplate> page_;
    bool session_changed_ = false;
    std::string server_id_;
};

class FileHandler;

// The pages of the web connection's own status answers as server pages, from the file handler's embedded
// files; the host installs it for the web server (`install_status_page_writer`). Once the handler has gone it
// writes nothing, and the web server writes its built-in page.
std::shared_ptr<IStatusPageWriter> make_status_page_writer(std::weak_ptr<FileHandler> files);

// The short HTML text of a status; empty for the statuses whose answers show none.
std::string status_text(int32_t status);
// The main style sheet, with the dark one either chosen by the query or left to the browser's colour
// scheme; empty when either file has no bytes.
std::string build_page_css(PageViewFlags flags, File::FileContent const& main_style,
                           File::FileContent const& dark_style);
PageViewFlags page_view_flags(std::string_view url);
// A parameter of the raw query (not decoded) that is present and not "false".
bool query_flag(std::string_view query, std::string_view name);
// The reverse proxy's base address, parsed and written out again from its scheme, host, port and path, so
// that nothing else of the header reaches the page; empty for a header that is no http(s) address.
std::string reverse_proxy_base(std::string_view header);

}  // namespace OrvixSrv
