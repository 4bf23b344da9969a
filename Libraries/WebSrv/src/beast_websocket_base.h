/*
 * Queues outgoing text messages and writes them one at a time to the connection in the slot, while
 * a coroutine reads that connection's messages until an error or the rate limit ends it. Messages
 * enter through queue_write, wait there while no connection is open, and are then carried along by
 * do_write and write_done, which take turns until the queue is empty. The derived class has to
 * fill active_, set open_ after the WebSocket handshake and then call resume_writing. No lock
 * guards this state, so calls made off the strand would race.
 */
#pragma once

// The half of the extension-process WebSocket server that does not care how a connection was admitted: the
// callbacks and their executor, the active-connection slot, the write queue with its limit, and the read loop
// with its rate limit. Everything here runs on the server's strand; callbacks are posted to their executor.
// Included by beast_websocket_server.cpp only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "WebSrv/beast_websocket_server.h"

namespace OrvixSrv::WebSrv::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainWebSocket = websocket::stream<tcp::socket>;
using TlsWebSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;
using ActiveConnection = std::variant<std::monostate, std::shared_ptr<PlainWebSocket>, std::shared_ptr<TlsWebSocket>>;

// Goes to on_error; the shorter kRateLimitReason below becomes the reason handed to on_disconnect.
inline constexpr char kRateLimitMessage[] = "Message rate limit exceeded";
inline constexpr char kRateLimitReason[] = "Rate limit exceeded";
inline constexpr char kWriteQueueFull[] = "Write queue full";
inline constexpr auto kRateWindow = std::chrono::seconds(1);

// Derived passes itself as the template argument and must also inherit
// std::enable_shared_from_this, which self() relies on.
template <class Derived>
class BeastWebsocketBase {
protected:
    // Without an executor of their own the callbacks run on the plain executor, not on the strand,
    // so they can run at the same time as the server's own steps.
    BeastWebsocketBase(asio::any_io_executor executor, BeastWebsocketServer::Callbacks callbacks)
        : executor_(executor), strand_(asio::make_strand(executor)),
          callback_executor_(callbacks.executor ? *callbacks.executor : executor), callbacks_(std::move(callbacks)) {}

    std::shared_ptr<Derived> self() { return static_cast<Derived*>(this)->shared_from_this(); }

    // Posting means that a callback never runs inside the step that raised it, so it can call back
    // into the server without re-entering a half-finished change of the queue or the slot.
    template <class Job>
    void post_callback(Job&& job) {
        asio::post(callback_executor_, std::forward<Job>(job));
    }
    void notify_connect() {
        if (callbacks_.on_connect) post_callback(callbacks_.on_connect);
    }
    void notify_disconnect(std::string const& reason) {
        // The job owns copies of the callback and the text, so it needs nothing of this object
        // when it finally runs.
        if (auto const callback = callbacks_.on_disconnect) post_callback([callback, reason] { callback(reason); });
    }
    void on_error(std::string const& operation, std::string const& message, int32_t code) {
        if (auto const callback = callbacks_.on_error) {
            post_callback([callback, operation, message, code] { callback(operation, message, code); });
        }
    }

    bool has_connection() const { return !std::holds_alternative<std::monostate>(active_); }

    // ---- The write side (strand only)

    void queue_write(std::vector<uint8_t> bytes, std::function<void()> written) {
        // A limit of 0 means no limit. The message being written still counts, because it leaves
        // the queue only in write_done: with a limit of 1000, one in flight and 999 waiting, the
        // next one is refused.
        if (write_queue_limit_ != 0 && write_queue_.size() >= write_queue_limit_) {
            on_error("write_queue", kWriteQueueFull, -1);
            // A refused message still gets its callback, so that a caller waiting for it goes on;
            // the call alone does not prove that the bytes were sent.
            if (written) post_callback(std::move(written));
            return;
        }
        write_queue_.push_back(std::move(bytes));
        // Pushed even when empty: the two queues are matched by position, and write_done pops the
        // front of both.
        write_callbacks_.push_back(std::move(written));
        if (!writing_ && open_) do_write();
    }

    // Starts on what was queued before the connection opened; queue_write alone would leave it
    // waiting until another message came.
    void resume_writing() {
        if (!write_queue_.empty() && !writing_ && open_) do_write();
    }

    void do_write() {
        if (write_queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        bool const started = std::visit(
            [this](auto const& held) -> bool {
                // An empty slot has no stream to write to, and this branch also keeps the stream
                // calls below from being compiled for std::monostate.
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return false;
                } else {
                    // The handler holds both the server and the stream, so a stop that empties the
                    // slot during the write destroys neither of them.
                    held->text(true);
                    // The front stays queued, and so its bytes stay where they are, until the write has ended.
                    held->async_write(asio::buffer(write_queue_.front()),
                                      asio::bind_executor(strand_, [self = self(), stream = held](
                                                                       beast::error_code const& error, std::size_t) {
                                          self->write_done(error);
                                      }));
                    return true;
                }
            },
            active_);
        if (!started) drop_queue();
    }

    // Ends one write and starts the next. After an error the messages behind the failed one are
    // dropped too, not kept for a later connection.
    void write_done(beast::error_code const& error) {
        if (error) {
            on_error("write", error.message(), error.value());
            drop_queue();
            return;
        }
        write_queue_.pop_front();
        // Moved out before the pop, which destroys the queue's entry.
        std::function<void()> written = std::move(write_callbacks_.front());
        write_callbacks_.pop_front();
        if (written) post_callback(std::move(written));
        if (!write_queue_.empty() && open_) {
            do_write();
        } else {
            writing_ = false;
        }
    }

    // Every queued message goes; their callbacks are released uncalled.
    void drop_queue() {
        writing_ = false;
        write_queue_.clear();
        write_callbacks_.clear();
    }

    // ---- The read side (strand only)

    template <class Stream>
    asio::awaitable<void> read_loop_impl(std::shared_ptr<Stream> stream, std::string& reason) {
        // Messages are counted in windows of one second that restart at the first check after the
        // second has passed. The check comes before the read: with a limit of 3, the third message
        // within a window is still delivered, and the loop then ends without reading a fourth.
        uint64_t count = 0;
        auto window = std::chrono::steady_clock::now();
        beast::flat_buffer buffer;
        while (true) {
            if (rate_limit_ != 0) {
                auto const now = std::chrono::steady_clock::now();
                if (now - window >= kRateWindow) {
                    count = 0;
                    window = now;
                }
                if (count >= rate_limit_) {
                    on_error("rate_limit", kRateLimitMessage, -1);
                    reason = kRateLimitReason;
                    co_return;
                }
            }
            auto const [error, size] = co_await stream->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            // A close by the peer or a cancelled read is a normal end: it gives a reason for the
            // disconnect but no on_error.
            if (error == websocket::error::closed || error == asio::error::operation_aborted) {
                reason = error.message();
                co_return;
            }
            if (error) {
                reason = error.message();
                on_error("read", error.message(), error.value());
                co_return;
            }
            ++count;
            if (auto const callback = callbacks_.on_message) {
                // The text is copied out of the buffer here, since the callback runs later, when
                // the buffer may already hold another message.
                post_callback([callback, text = beast::buffers_to_string(buffer.data())] { callback(text); });
            }
            // async_read appends to the buffer, so without this the next message would arrive with
            // this one in front of it.
            buffer.consume(buffer.size());
        }
    }

    asio::any_io_executor executor_;
    // A strand made on the executor, kept type-erased.
    asio::any_io_executor strand_;
    // Must stay declared before callbacks_: members are initialised in this order, and the
    // constructor reads callbacks.executor before it moves the callbacks away.
    asio::any_io_executor callback_executor_;
    BeastWebsocketServer::Callbacks callbacks_;
    std::deque<std::vector<uint8_t>> write_queue_;
    std::deque<std::function<void()>> write_callbacks_;
    // The connection from its accept (for TLS: from the end of its TLS handshake) until its session ends.
    ActiveConnection active_;
    // The active connection has completed its WebSocket handshake: only then are messages written to it.
    bool open_ = false;
    // A write is in flight. A WebSocket stream allows one at a time, so queue_write and
    // resume_writing start none while this is set.
    bool writing_ = false;
    // Both limits are replaced from the settings in the derived constructor; 0 turns either one
    // off.
    uint64_t write_queue_limit_ = 1000;
    uint64_t rate_limit_ = 1000;
};

}  // namespace OrvixSrv::WebSrv::detail
