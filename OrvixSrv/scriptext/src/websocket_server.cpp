/*
 * Runs the websocket endpoint of an extension process on top of BeastWebsocketServer and passes
 * its events to a connection object. The constructor draws a random token, fills the settings and
 * creates the server; start() is a separate, later call. Events reach the connection through a
 * weak pointer, so the endpoint does not keep it alive. Calls in the other direction go straight
 * to the inner server.
 */
#include "scriptext/websocket_server.h"

#include <stdexcept>
#include <utility>

#include "Helper/secure_random.h"
#include "WebSrv/beast_websocket_server.h"

namespace OrvixSrv {

namespace {

constexpr char kTokenFailed[] = "Failed to generate WebSocket authentication token";

// The callbacks of the endpoint on a connection object that may be gone by the time an event comes.
WebSrv::BeastWebsocketServer::Callbacks callbacks_for(std::weak_ptr<IExtensionProcessConnection> const& weak) {
    WebSrv::BeastWebsocketServer::Callbacks callbacks;
    callbacks.on_connect = [weak] {
        // lock() keeps the connection alive for the length of the call; when it is already gone,
        // the event is dropped. The other callbacks do the same.
        if (auto const connection = weak.lock()) connection->on_connect();
    };
    callbacks.on_message = [weak](std::string const& text) {
        if (auto const connection = weak.lock()) connection->on_message(text);
    };
    callbacks.on_disconnect = [weak](std::string const& reason) {
        if (auto const connection = weak.lock()) connection->on_disconnect(reason);
    };
    // The numeric code is left out of the text: operation "read" with message "reset" becomes
    // "WebSocket error [ read ]: reset".
    callbacks.on_error = [weak](std::string const& operation, std::string const& message, int32_t) {
        if (auto const connection = weak.lock()) {
            connection->on_error("WebSocket error [ " + operation + " ]: " + message);
        }
    };
    return callbacks;
}

}  // namespace

WebsocketServer::WebsocketServer(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint const& endpoint,
                                 IExtensionProcessConnection* connection, std::size_t max_header_size,
                                 uint64_t max_messages_per_second)
    : executor_(std::move(executor)) {
    std::weak_ptr<IExtensionProcessConnection> weak;
    // With a null connection the weak pointer stays empty, and every event is dropped silently.
    if (connection != nullptr) weak = connection->connection();
    WebSrv::BeastWebsocketServer::Settings settings;
    settings.use_tls = false;
    settings.verify_client = false;
    settings.max_message_size = kMaxMessageSize;
    settings.max_write_queue = kMaxWriteQueue;
    settings.max_messages_per_second = max_messages_per_second;
    settings.max_header_size = max_header_size;
    settings.handshake_timeout = kHandshakeTimeoutSeconds;
    // The token has to exist before the server is built, as it travels in the settings. A failure
    // throws, so no endpoint comes up without one.
    if (SSL::generate_random_hex(token_) != ErrorValue::SUCCESS) throw std::runtime_error(kTokenFailed);
    settings.token = token_;
    server_ =
        std::make_shared<WebSrv::BeastWebsocketServer>(executor_, endpoint, callbacks_for(weak), std::move(settings));
}

WebsocketServer::~WebsocketServer() = default;

uint16_t WebsocketServer::port() const { return server_->port(); }

void WebsocketServer::start() { server_->start(); }

void WebsocketServer::stop() { server_->stop(); }

void WebsocketServer::send(std::string const& text) { server_->send(text); }

void WebsocketServer::send(std::string const& text, std::function<void()> written) {
    server_->send(text, std::move(written));
}

}  // namespace OrvixSrv
