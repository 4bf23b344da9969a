#pragma once

// A small WebSocket server that listens on one TCP endpoint and serves exactly one connection at a time: the
// local endpoint to which an extension process connects back. One coroutine accepts connections; one per
// connection admits it (the upgrade request within the handshake time, no Origin header, the connection token
// as the query parameter "token", compared in constant time) and then reads its messages, dropping a peer that
// sends too fast. Outgoing messages wait in a bounded queue and are written one at a time; messages queued
// while no connection is active go to the next one.
//
// Every event reaches the owner through its callbacks, posted (never called inline) to the callbacks'
// executor, in the order the events happened. Errors are reported with an operation name ("accept", "listen",
// "start", "read", "write", "write_queue", "rate_limit"), a message and a code (-1 for the server's own
// conditions). The implementation lives as long as one of its coroutines runs, so the owner may drop the
// object at any time; it calls `stop` first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace OrvixSrv::WebSrv {

class BeastWebsocketServer {
public:
    struct Settings {
        bool use_tls = false;
        // PEM texts.
        std::vector<uint8_t> certificate_chain;
        std::vector<uint8_t> private_key;
        // Require and verify a client certificate, chaining to `client_ca` when given.
        bool verify_client = false;
        std::vector<uint8_t> client_ca;
        // The largest incoming message, also the body limit of the upgrade request.
        uint64_t max_message_size = 2147483647;
        // Messages waiting to be written; 0 is no limit.
        uint64_t max_write_queue = 1000;
        // Incoming messages per one-second window; 0 is no limit.
        uint64_t max_messages_per_second = 1000;
        // The largest header of the upgrade request.
        uint64_t max_header_size = 8192;
        // Seconds for the TLS handshake and for the whole upgrade request.
        uint64_t handshake_timeout = 10;
        // Empty: no token check.
        std::string token;
    };

    struct Callbacks {
        // Where the callbacks run; the server's executor when empty.
        std::optional<boost::asio::any_io_executor> executor;
        std::function<void()> on_connect;
        std::function<void(std::string const& text)> on_message;
        std::function<void(std::string const& reason)> on_disconnect;
        std::function<void(std::string const& operation, std::string const& message, int32_t code)> on_error;
    };

    // Binds and listens at once (no connection is accepted before `start`); throws std::system_error when the
    // endpoint cannot be opened, bound or listened on, and the TLS library's error when its material is
    // refused. `executor` must run its handlers one at a time.
    BeastWebsocketServer(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint const& endpoint,
                         Callbacks callbacks, Settings settings);
    ~BeastWebsocketServer();
    BeastWebsocketServer(BeastWebsocketServer const&) = delete;
    BeastWebsocketServer& operator=(BeastWebsocketServer const&) = delete;

    // The port the server listens on; 0 while it is stopped.
    uint16_t port() const;
    // Starts accepting; after `stop`, opens the listening socket again on the same endpoint first.
    void start();
    // Closes the listening socket and the active connection; returns at once.
    void stop();
    // Queues one text message for the active connection (or the next one); returns at once. The callback,
    // when given, runs once the message has been written completely, or at once when the queue is full.
    void send(std::string const& text);
    void send(std::string const& text, std::function<void()> written);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace OrvixSrv::WebSrv
