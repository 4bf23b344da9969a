#pragma once

// The page of an HTTP status answer (every refusal of a web connection, its redirects and conditional
// answers): the status line, the message when there is one, and the configured CUSTOM_CSS; 1xx, 204 and 304
// get no body. The one renderer of such pages, for the web server and the web files alike, until the web
// files render the same answer through their templates. It depends on the helper library and the SDK only
// (library orvix_server_page).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/binary_data.h"
#include "OrvixSrv/Context.h"

namespace OrvixSrv {

class StatusPage {
public:
    // `status_line` is the web server's line for `status` ("HTTP/1.1 404 Not Found"); the page shows it
    // without the protocol. `options` are the web server's page options (16 error, 4 for 464, 8 conditional).
    static StatusPage server_error_page(int32_t status, std::string_view status_line, int32_t options);

    // A text of the caller's; it is escaped, so no client text can become markup.
    void set_message(std::string message) { message_ = std::move(message); }
    void set_cookie_id(std::string cookie_id) { cookie_id_ = std::move(cookie_id); }
    void set_context(Context const& context) { context_ = context; }
    // The page never changes the session.
    bool wants_session_update() const noexcept { return false; }

    // Writes the page into the answer: an HTML body, its type, the status, marked a status page.
    void render(BinaryData& answer, std::string_view custom_css) const;

    int32_t status() const noexcept { return status_; }
    int32_t options() const noexcept { return options_; }

private:
    StatusPage(int32_t status, std::string title, int32_t options)
        : status_(status), title_(std::move(title)), options_(options) {}

    int32_t status_;
    std::string title_;
    int32_t options_;
    std::optional<std::string> message_;
    std::string cookie_id_;
    Context context_;
};

// The writer of the pages of status answers that a higher layer installs (the web files render them from
// their page template); the web server lies below it and reaches it only through this face.
class IStatusPageWriter {
public:
    IStatusPageWriter() = default;
    IStatusPageWriter(IStatusPageWriter const&) = delete;
    IStatusPageWriter& operator=(IStatusPageWriter const&) = delete;
    virtual ~IStatusPageWriter() = default;

    // Writes the page of the status into the answer: status, type and body, marked a status page. `options`
    // are the page options above; `message`, when given, is the caller's text; the answer's URI, when it has
    // one, is the request's target. False when the writer cannot write it, and the built-in page is written.
    virtual bool write(BinaryData& answer, int32_t status, int32_t options, std::optional<std::string> const& message,
                       std::string_view custom_css) = 0;
};

// Installs the writer for the whole process (null: the built-in page again). Any thread.
void install_status_page_writer(std::shared_ptr<IStatusPageWriter> writer);

// The page of a status answer through the installed writer, else the built-in page. A status without a
// body (1xx, 204, 304) is always written without one.
void render_status_page(BinaryData& answer, int32_t status, std::string_view status_line, int32_t options,
                        std::optional<std::string> const& message, std::string_view custom_css);

}  // namespace OrvixSrv
