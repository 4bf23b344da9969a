#pragma once

// The local WebSocket endpoint that a Node.js or Python extension container opens for its child process: plain
// TCP on the endpoint it is given (127.0.0.1 and port 0, so that the system picks a free port), one connection at
// a time, and a fresh connection token that the child must present as the query parameter "token" without an
// Origin header. The endpoint's events reach the container's `IExtensionProcessConnection`, which it holds only
// weakly: after the container is gone, a late event is dropped. The callbacks run on the executor given to the
// constructor (a strand of the container's pool), one at a time, in the order of the events, never inline in
// `send`, `start` or `stop`. Nothing here logs the request target, which carries the token.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/extension_process.h"

namespace OrvixSrv {

namespace WebSrv {
class BeastWebsocketServer;
}  // namespace WebSrv

class WebsocketServer : public std::enable_shared_from_this<WebsocketServer> {
public:
    // The limits the endpoint runs with; only the message rate may be set otherwise (for a test).
    static constexpr uint64_t kMaxMessageSize = 2147483647;
    static constexpr uint64_t kMaxWriteQueue = 1000;
    static constexpr uint64_t kMaxMessagesPerSecond = 1000;
    static constexpr uint64_t kHandshakeTimeoutSeconds = 10;

    // Binds and listens at once; throws "Failed to generate WebSocket authentication token" (std::runtime_error)
    // when no token can be made, and the system error when the endpoint cannot be bound. A null connection
    // hears nothing. `max_header_size` is the server's MAXHTTPHEADERSIZE.
    WebsocketServer(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint const& endpoint,
                    IExtensionProcessConnection* connection, std::size_t max_header_size,
                    uint64_t max_messages_per_second = kMaxMessagesPerSecond);
    ~WebsocketServer();
    WebsocketServer(WebsocketServer const&) = delete;
    WebsocketServer& operator=(WebsocketServer const&) = delete;

    // 128 lower-case hexadecimal characters, the same for the object's life.
    std::string const& token() const noexcept { return token_; }
    uint16_t port() const;
    void start();
    void stop();
    void send(std::string const& text);
    void send(std::string const& text, std::function<void()> written);

private:
    std::shared_ptr<WebSrv::BeastWebsocketServer> server_;
    boost::asio::any_io_executor executor_;
    std::string token_;
};

}  // namespace OrvixSrv
