/*
 * Builds the HTML answer for a status code from an embedded template and puts it, with status and
 * content type, on a BinaryData answer. The status page writer makes one ServerPage for each
 * write() call: the constructor loads the template and binds its first variables, set_message()
 * and set_description() may follow, and write_response() binds the rest and renders. If the
 * template is missing or fails to render, a fixed short text goes out with status 500 instead.
 */
#include "files/server_page.h"

#include <utility>
#include <vector>

#include "Helper/string_helper.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "files/file_handler.h"

namespace OrvixSrv {
namespace {

constexpr char kTemplateFile[] = "server_error.lp";
constexpr char kMainStyleFile[] = "css/config.css";
constexpr char kDarkStyleFile[] = "css/config_dark.css";
constexpr char kModernStyleFile[] = "css/config_modern.css";
constexpr char kPageMimeType[] = "text/html";
constexpr char kAnswerType[] = "text/html; charset=UTF-8";
constexpr char kInternalPath[] = "/__internal.html";
constexpr char kInternalError[] = "<b>Internal server error</b>";
constexpr int32_t kStatusOutOfRange = 501;
constexpr int32_t kStatusInternalError = 500;

std::string text_of(File::FileContent const& file) {
    return std::string(reinterpret_cast<char const*>(file.data.data()), file.data.size());
}

class ServerPageStatusWriter final : public IStatusPageWriter {
public:
    explicit ServerPageStatusWriter(std::weak_ptr<FileHandler> files) : files_(std::move(files)) {}

    bool write(BinaryData& answer, int32_t status, int32_t options, std::optional<std::string> const& message,
               std::string_view custom_css) override {
        // The lock keeps the handler alive until write() returns, so the page can use the
        // reference held by the lambda. Once the handler is gone, the answer stays untouched and
        // the caller gets false.
        std::shared_ptr<FileHandler> const files = files_.lock();
        if (!files) return false;
        Http::HttpRequestInfo request;
        if (!answer.uri().empty()) request.url = Http::parse_url(answer.uri());
        ServerPage page([&files](char const* name) { return files->embedded_file(name); }, std::move(request), status,
                        options);
        if (message && !message->empty()) page.set_message(*message, true);
        page.write_response(answer, std::string(custom_css));
        return true;
    }

private:
    std::weak_ptr<FileHandler> files_;
};

}  // namespace

std::shared_ptr<IStatusPageWriter> make_status_page_writer(std::weak_ptr<FileHandler> files) {
    return std::make_shared<ServerPageStatusWriter>(std::move(files));
}

// The result is markup and must not be escaped again. An empty result means that the status adds
// no text of its own; a code without a case gets a generic one, so 418 gives "Status code 418" in
// bold.
std::string status_text(int32_t status) {
    switch (status) {
    case 100:
    case 101:
    case 200:
    case 201:
    case 204:
    case 206:
    case 304:
    case 416: return std::string();
    case 300: return "<b>Multiple choices</b>";
    case 301: return "<b>Moved Permanently</b>";
    case 302: return "<b>Found</b>";
    case 307: return "<b>Temporary redirect</b>";
    case 308: return "<b>Permanent redirect</b>";
    case 400: return "<b>400 Bad request</b>";
    case 401: return "<b>Unauthorized</b>";
    case 403: return "<b>Invalid access </b><form><a href=\"/Logout\">Logout</a></form>";
    case 404: return "<b>The resource cannot be found</b>";
    case 405: return "<b>Method not allowed</b>";
    case 408: return "<b>Request timeout</b>";
    case 410: return "<b>Gone</b>";
    case 411: return "<b>Length required</b>";
    case 412: return "<b>Precondition failed</b>";
    case 413: return "<b>Request payload too large</b>";
    case 417: return "<b>Expectation failed</b>";
    case 426: return "<b>Upgrade required</b>";
    case 429: return "<b>Too many requests</b>";
    case 461: return "<b>Login Timeout</b>";
    case 463: return "<b>Too Many Connections</b>";
    case 464: return "<b>Waiting for the server to start. Reloading in 5 seconds...</b>";
    case 466: return "<b>The request does not contain the expected parameters</b>";
    case 500: return "<b>Internal server error</b>";
    case 501: return "<b>Not Implemented</b>";
    case 503: return "<b>Service Unavailable</b>";
    case 505: return "<b>Version not supported</b>";
    case 520: return "<b>Extension not loaded</b>";
    case 521: return "<b>Syntax error</b>";
    case 522: return "<b>Forced disconnect</b>";
    default: return "<b>Status code " + std::to_string(status) + "</b>";
    }
}

// Names and values are compared as they stand, without decoding. A name alone or with a value
// other than "false" sets the flag, but a single "false" wins wherever it stands:
// "HideNav&HideNav=false" gives false, "HideNav=0" gives true.
bool query_flag(std::string_view query, std::string_view name) {
    bool result = false;
    while (true) {
        std::size_t const end = query.find('&');
        std::string_view const part = query.substr(0, end);
        std::size_t const equals = part.find('=');
        if (part.substr(0, equals) == name) {
            if (equals != std::string_view::npos && part.substr(equals + 1) == "false") return false;
            result = true;
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return result;
}

PageViewFlags page_view_flags(std::string_view url) {
    Http::Url const parsed = Http::parse_url(url);
    return PageViewFlags{query_flag(parsed.query, "HideNav"), query_flag(parsed.query, "DarkTheme")};
}

// Both sheets are required, even where the dark one would not be used. With the navigation shown,
// dark_theme has no effect, as the media query leaves the choice to the browser; with it hidden,
// the flag alone decides whether the dark rules are appended.
std::string build_page_css(PageViewFlags flags, File::FileContent const& main_style,
                           File::FileContent const& dark_style) {
    if (main_style.data.empty() || dark_style.data.empty()) return std::string();
    std::string css = text_of(main_style);
    if (flags.hide_navigation) {
        if (flags.dark_theme) css += text_of(dark_style);
    } else {
        css += "\n@media (prefers-color-scheme: dark) {\n";
        css += text_of(dark_style);
        css += "\n}";
    }
    return css;
}

// Rebuilds the URL from scheme, host, port and path, so a query in the header is dropped. Anything
// but a valid http or https URL with a host gives an empty string.
std::string reverse_proxy_base(std::string_view header) {
    Http::Url const parsed = Http::parse_url(header);
    if (!parsed.valid || (parsed.scheme != "http" && parsed.scheme != "https") || parsed.host.empty()) {
        return std::string();
    }
    Http::Url base;
    base.scheme = parsed.scheme;
    base.host = parsed.is_ipv6 ? "[" + parsed.host + "]" : parsed.host;
    base.port = parsed.port;
    base.path = parsed.path;
    return Http::url_to_string(base);
}

ServerPage::ServerPage(EmbeddedFileReader files, Http::HttpRequestInfo request, int32_t status, int32_t flags)
    : files_(std::move(files)), status_(status), flags_(flags), request_(std::move(request)) {
    int32_t const given = status;
    // A status outside 100 to 599 is sent as 501, while the template's result variable still gets
    // the number passed in: 700 leads to status 501 and result 700.
    if (status_ < 100 || status_ > 599) status_ = kStatusOutOfRange;
    if ((flags_ & kPageMessageOnly) != 0 || !files_) return;
    File::FileContent page_file = files_(kTemplateFile);
    // page_ stays empty here, so can_render() is false and write_response() answers a full page
    // with 500.
    if (page_file.data.empty()) return;
    TemplateSupport support;
    support.file = files_(kTemplateSupportFileEntry);
    support.text = text_of(files_(kTemplateSupportTextEntry));
    page_.emplace(kPageMimeType, std::move(page_file), std::move(support));
    if (!can_render()) return;
    page_->set_variable("result", Value(given));
    std::string const css = build_page_css(page_view_flags(Http::url_to_string(request_.url)), files_(kMainStyleFile),
                                           files_(kDarkStyleFile));
    // An empty style sheet ends the set-up: css and the variables after it are not bound here, but
    // page_ stays in place for write_response().
    if (css.empty()) return;
    page_->set_variable("css", Value(std::string_view(Encoding::escape_for_style(css))));
    page_->set_variable("show_link", Value((flags_ & kPageShowLink) != 0));
    page_->set_variable("show_reload", Value((flags_ & kPageShowReload) != 0));
    page_->set_variable("show_refresh", Value((flags_ & kPageShowRefresh) != 0));
    page_->set_variable("description", Value(""));
}

bool ServerPage::can_render() const { return page_ && page_->can_render(); }

void ServerPage::set_body(std::string const& text, BinaryData& answer) const {
    answer.set_body(std::vector<uint8_t>(text.begin(), text.end()));
    answer.set_status_code(status_);
}

void ServerPage::set_message(std::string const& text, bool with_status) {
    // The status texts are the page's own markup; a caller's text may hold what a client sent.
    std::string const escaped = Encoding::html_escape(text);
    if (!with_status) {
        message_ = escaped;
        return;
    }
    // With status 404 and the text "no such user" the message is the bold 404 text, " - " and "no
    // such user"; with 200, which has no text, it is "no such user" alone.
    std::string const status = status_text(status_);
    message_ = status.empty() ? escaped : status + " - " + escaped;
}

void ServerPage::set_description(std::string const& text) {
    // The constructor binds description to an empty text as its last step; where it is not bound,
    // the new text is dropped.
    if (can_render() && page_->variables()["description"].bound()) {
        page_->set_variable("description", Value(std::string_view(text)));
    }
}

void ServerPage::write_response(BinaryData& answer, std::string const& custom_css) {
    std::string proxy;
    // The first header with a matching name decides, whatever the case of its letters; later ones
    // are ignored even if this one gives an empty base.
    for (auto const& [name, value] : request_.headers) {
        if (Strings::iequals(name, kReverseProxyHeader)) {
            proxy = Encoding::html_escape(reverse_proxy_base(value));
            break;
        }
    }
    // Only body and status are set here: the flags, served path and content type of the answer
    // stay as they were.
    if ((flags_ & kPageMessageOnly) != 0) {
        set_body(message_, answer);
        return;
    }
    if (!can_render()) {
        // set_body() sends status_, so it has to be changed first.
        status_ = kStatusInternalError;
        set_body(kInternalError, answer);
        return;
    }
    answer.set_flags(answer.flags() | kMarkGenerated);
    Http::Url internal = request_.url;
    internal.path += kInternalPath;
    answer.set_served_path(Http::url_to_string(internal));
    // A body already on an answer marked kMarkServerPage becomes the message and replaces one set
    // earlier. It has to be read before set_body() overwrites it.
    if ((answer.flags() & kMarkServerPage) != 0 && !answer.body().empty()) {
        message_ = Encoding::html_escape(
            std::string_view(reinterpret_cast<char const*>(answer.body().data()), answer.body().size()));
    }
    if (message_.empty()) message_ = status_text(status_);
    page_->set_variable("reverse_proxy", Value(std::string_view(proxy)));
    page_->set_file_variable("config_modern_css", files_(kModernStyleFile));
    page_->set_variable("custom_css", Value(std::string_view(Encoding::escape_for_style(custom_css))));
    page_->set_variable("message", Value(std::string_view(message_)));
    answer.set_content_type(kAnswerType);
    if (page_->render()) {
        set_body(page_->page_text(), answer);
        return;
    }
    // Never the compiled template: it is the server's code, not a page.
    status_ = kStatusInternalError;
    set_body(kInternalError, answer);
}

}  // namespace OrvixSrv
