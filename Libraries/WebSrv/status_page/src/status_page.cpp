#include "WebSrv/status_page.h"

#include <vector>

#include "Helper/text_escapes.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kProtocolPrefix = "HTTP/1.1 ";
constexpr char kHtmlType[] = "text/html; charset=utf-8";

}  // namespace

StatusPage StatusPage::server_error_page(int32_t status, std::string_view status_line, int32_t options) {
    if (status_line.starts_with(kProtocolPrefix)) status_line.remove_prefix(kProtocolPrefix.size());
    return StatusPage(status, std::string(status_line), options);
}

void StatusPage::render(BinaryData& answer, std::string_view custom_css) const {
    answer.set_status_code(status_);
    answer.set_status_page(true);
    // An interim answer, 204 and 304 have no body.
    if (status_ < 200 || status_ == 204 || status_ == 304) {
        answer.set_body({});
        return;
    }
    std::string const title = Encoding::html_escape(title_);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    page += title;
    page += "</title>";
    if (!custom_css.empty()) {
        page += "<style>";
        page += Encoding::escape_for_style(custom_css);
        page += "</style>";
    }
    page += "</head><body><h1>";
    page += title;
    page += "</h1>";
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
