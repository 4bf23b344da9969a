// The fixed head of the minimal HTTP servers' answers.

#include "WebSrv/tcp_connection.h"

#include "Helper/time_text.h"
#include "OrvixSrv/Time.h"

namespace OrvixWebSrv {

namespace {

constexpr char kServerName[] = "Velmar HMI Server";

}  // namespace

std::string TcpConnection::server_name() const { return kServerName; }

std::string TcpConnection::make_response_header(std::string& head, std::string const& content_type,
                                                uint64_t content_length, std::string const& charset,
                                                std::map<std::string, std::string> const& extra,
                                                HttpResult status) const {
    // One reading for both dates, so that they never differ by the second that passed between two.
    std::string const date = OrvixSrv::Http::format_date(OrvixSrv::Timestamp::now().seconds());

    head = status_line(status);
    head += "\r\n";
    if (max_age_ > 0) {
        head += "Cache-Control: no-store, max-age=";
        head += std::to_string(max_age_);
        head += "; \r\n";
    } else {
        head += "Cache-Control: no-store, no-cache, must-revalidate, proxy-revalidate;\r\n";
    }
    head += "Pragma: no-cache\r\n";
    head += "Expires: 0\r\n";
    head += "Last-Modified: " + date + "\r\n";
    head += "Surrogate-Control: no-store\r\n";
    head += "Date: " + date + "\r\n";
    head += "Server: " + server_name() + "\r\n";
    head += "X-Frame-Options: deny\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    head += "Content-Type: " + content_type + "; charset=" + charset + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    // std::string orders by unsigned bytes, so the map already holds the names in byte order.
    for (auto const& [name, value] : extra) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace OrvixWebSrv
