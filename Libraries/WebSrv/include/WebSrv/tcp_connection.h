#pragma once

// One connection of a minimal HTTP server: it reads one bounded request, has the derived class turn it into
// the answer bytes, writes them and closes. A request head may have at most 65,536 bytes and a body at most
// 1,048,576; anything larger, a second or unreadable Content-Length, is dropped without an answer. The whole
// life of a connection is bounded by the settings' `timeout_ms`, armed once at the first read.
//
// A derived class implements `handle_request` and `server_name`; the listener (`HttpServer`) makes the
// objects, always held by a shared pointer, accepts into `socket()` and starts them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/mutex.h"
#include "WebSrv/http_server_settings.h"
#include "WebSrv/status_line.h"

namespace OrvixWebSrv {

// What `handle_request` fills in: the complete response (head and body), or why there is none.
struct RequestAnswer {
    std::vector<uint8_t> response;
    std::string error;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    enum class State : uint8_t {
        Closed = 0,
        Open = 1,  // reading or answering
        New = 2,   // made, not started
    };
    enum class RequestStatus : uint8_t {
        Complete = 0,
        Incomplete = 1,
        Invalid = 2,
    };

    static constexpr std::size_t kReadSize = 16384;
    static constexpr std::size_t kMaxHeadSize = 65536;
    static constexpr uint64_t kMaxBodySize = 1048576;

    // The socket and the timer are made on `io_context`, which must run as long as the object has work.
    TcpConnection(boost::asio::io_context& io_context, HttpServerSettings settings);
    virtual ~TcpConnection();
    TcpConnection(TcpConnection const&) = delete;
    TcpConnection& operator=(TcpConnection const&) = delete;

    // One complete request, head and body as they came, into the answer. An empty response makes the
    // connection answer 500 with `error` as a JSON object.
    virtual void handle_request(RequestAnswer& answer, std::string const& request) = 0;
    // The text of the Server header.
    virtual std::string server_name() const = 0;

    // Starts reading a request (New or Open only); the lifetime timer is armed by the first start.
    void start() EXCLUDES(mutex_);
    // Closes the socket and cancels the timer; once.
    void close() EXCLUDES(mutex_);

    // Whether the text holds a whole request under the limits above.
    static RequestStatus check_request(std::string_view text);

    // The whole head of an answer, ending in the blank line, stored in `head` and returned. Last-Modified and
    // Date carry the same second; the extra headers follow the standard ones in the byte order of their names;
    // the head always closes the connection and carries no Transfer-Encoding.
    std::string make_response_header(std::string& head, std::string const& content_type, uint64_t content_length,
                                     std::string const& charset, std::map<std::string, std::string> const& extra,
                                     HttpResult status) const;
    // Status 500 with the body { "error": "<message>" }, the message escaped for a JSON string ("unexpected"
    // when empty).
    std::vector<uint8_t> error_response(std::string const& message) const;

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
    HttpServerSettings const& settings() const noexcept { return settings_; }
    int64_t max_age() const noexcept { return settings_.max_age; }
    // A process-wide serial number, 1 for the first connection made.
    int32_t id() const noexcept { return id_; }
    State state() const EXCLUDES(mutex_);

private:
    void arm_lifetime_timer() REQUIRES(mutex_);
    void on_read(boost::system::error_code const& error, std::size_t received);
    void answer(std::string const& request);

    HttpServerSettings const settings_;
    int32_t const id_;
    // The bytes of the current read, and the start of a request that is not complete yet. Only the one
    // outstanding read and its completion touch them.
    std::string buffer_;
    std::string pending_;
    mutable OrvixSrv::Mutex mutex_;
    State state_ GUARDED_BY(mutex_) = State::New;
    // Operations on them are started and cancelled under the mutex.
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
};

}  // namespace OrvixWebSrv
