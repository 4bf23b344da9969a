#pragma once

// The page of an HTTP status answer (every refusal of a web connection, its redirects and conditional
// answers): the status line, the message when there is one, and the configured CUSTOM_CSS; 1xx, 204 and 304
// get no body. The one renderer of such pages, for the web server and the web files alike, until the web
// files render the same answer through their templates. It depends on the helper library and the SDK only
// (library orvix_server_page).

#include <cstdint>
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

}  // namespace OrvixSrv
