#pragma once

// The connection of the minimal HTTP servers: a connection answers one request with one fixed head, the body
// and the end of the connection. So far only what the head needs: the maximum age of the answers and the
// name in the Server header.

#include <cstdint>
#include <map>
#include <string>

#include "WebSrv/status_line.h"

namespace OrvixWebSrv {

class TcpConnection {
public:
    // `max_age` in seconds; 0 for answers that may not be kept at all.
    explicit TcpConnection(uint64_t max_age = 0) : max_age_(max_age) {}
    virtual ~TcpConnection() = default;

    TcpConnection(TcpConnection const&) = delete;
    TcpConnection& operator=(TcpConnection const&) = delete;

    // The text of the Server header.
    virtual std::string server_name() const;

    uint64_t max_age() const { return max_age_; }

    // The whole head of an answer, ending in the blank line, stored in `head` and returned. Last-Modified and
    // Date carry the same second; the extra headers follow the standard ones in the byte order of their names;
    // the head always closes the connection and carries no Transfer-Encoding.
    std::string make_response_header(std::string& head, std::string const& content_type, uint64_t content_length,
                                      std::string const& charset, std::map<std::string, std::string> const& extra,
                                      HttpResult status) const;

private:
    uint64_t max_age_ = 0;
};

}  // namespace OrvixWebSrv
