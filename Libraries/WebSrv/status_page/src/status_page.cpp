/*
 * Turns a status into an HTML answer, by an installed writer if there is one and otherwise by the
 * built-in page. render_status_page copies the shared pointer under the slot's mutex, calls the
 * writer after the lock is gone, and falls back to server_error_page and render when there is no
 * writer or it returns false. Statuses without a body bypass the writer. The slot behind
 * installed() is the only state shared between threads.
 */
#include "WebSrv/status_page.h"

#include <mutex>
#include <utility>
#include <vector>

#include "Helper/text_escapes.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kProtocolPrefix = "HTTP/1.1 ";
constexpr char kHtmlType[] = "text/html; charset=utf-8";

bool has_no_body(int32_t status) { return status < 200 || status == 204 || status == 304; }

// The installed writer; a plain standard mutex, held only to copy the pointer.
struct InstalledWriter {
    std::mutex mutex;
    std::shared_ptr<IStatusPageWriter> writer;
};

InstalledWriter& installed() {
    static InstalledWriter slot;
    return slot;
}

}  // namespace

void install_status_page_writer(std::shared_ptr<IStatusPageWriter> writer) {
    InstalledWriter& slot = installed();
    std::lock_guard<std::mutex> const lock(slot.mutex);
    // Drops the slot's reference to the previous writer; a render that has already copied the
    // pointer keeps that writer alive until its write returns.
    slot.writer = std::move(writer);
}

void render_status_page(BinaryData& answer, int32_t status, std::string_view status_line, int32_t options,
                        std::optional<std::string> const& message, std::string_view custom_css) {
    std::shared_ptr<IStatusPageWriter> writer;
    // For a status without a body the pointer stays null, so control falls through to render,
    // which empties the body.
    if (!has_no_body(status)) {
        InstalledWriter& slot = installed();
        std::lock_guard<std::mutex> const lock(slot.mutex);
        writer = slot.writer;
    }
    if (writer && writer->write(answer, status, options, message, custom_css)) {
        answer.set_status_page(true);
        return;
    }
    StatusPage page = StatusPage::server_error_page(status, status_line, options);
    if (message) page.set_message(*message);
    page.render(answer, custom_css);
}

StatusPage StatusPage::server_error_page(int32_t status, std::string_view status_line, int32_t options) {
    // "HTTP/1.1 404 Not Found" becomes "404 Not Found"; a line without the prefix is kept whole.
    if (status_line.starts_with(kProtocolPrefix)) status_line.remove_prefix(kProtocolPrefix.size());
    return StatusPage(status, std::string(status_line), options);
}

void StatusPage::render(BinaryData& answer, std::string_view custom_css) const {
    answer.set_status_code(status_);
    answer.set_status_page(true);
    // An interim answer, 204 and 304 have no body.
    if (has_no_body(status_)) {
        answer.set_body({});
        return;
    }
    std::string const title = Encoding::html_escape(title_);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    page += title;
    page += "</title>";
    if (!custom_css.empty()) {
        page += "<style>";
        // CSS needs its own escaping: HTML entities are not decoded inside a style element.
        page += Encoding::escape_for_style(custom_css);
        page += "</style>";
    }
    page += "</head><body><h1>";
    page += title;
    page += "</h1>";
    // An empty message counts as none, so no empty paragraph appears.
    if (message_ && !message_->empty()) {
        page += "<p>";
        page += Encoding::html_escape(*message_);
        page += "</p>";
    }
    page += "</body></html>\n";
    answer.set_body(std::vector<uint8_t>(page.begin(), page.end()));
    answer.set_content_type(kHtmlType);
}

}  // namespace OrvixSrv
