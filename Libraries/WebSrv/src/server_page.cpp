/*
 * Renders the small HTML page for a status into an answer record, replacing any earlier body.
 * Title and message are HTML-escaped, and a style sheet that contains "</" is left out whole.
 */
#include "server_page.h"

#include "Helper/text_escapes.h"

namespace OrvixWebSrv {

void render_server_page(OrvixSrv::BinaryData& answer, HttpResult status, uint32_t,
                        std::optional<std::string> const& message, std::string const& custom_css) {
    answer.set_status_code(status);
    answer.set_status_page(true);
    std::vector<uint8_t>& body = answer.mutable_body();
    body.clear();
    // The status code and the status-page mark are already set, so a bodiless answer keeps them,
    // with an empty body and no content type set here.
    if (status < 200 || status == 204 || status == 304) return;
    std::string line = status_line(status);
    // Drops everything through the first blank: "404 Not Found" becomes "Not Found".
    if (auto const blank = line.find(' '); blank != std::string::npos) line.erase(0, blank + 1);
    std::string const title = OrvixSrv::Encoding::html_escape(line);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title>";
    // The style sheet text is the operator's own configuration; it is closed off so it cannot end the element.
    if (!custom_css.empty() && custom_css.find("</") == std::string::npos) {
        page += "<style>" + custom_css + "</style>";
    }
    page += "</head><body><h1>" + title + "</h1>";
    if (message && !message->empty()) page += "<p>" + OrvixSrv::Encoding::html_escape(*message) + "</p>";
    page += "</body></html>\n";
    body.assign(page.begin(), page.end());
    answer.set_content_type("text/html; charset=utf-8");
}

}  // namespace OrvixWebSrv
