#pragma once

// An in-memory stream for a connection without a socket: reads are served from the bytes the test feeds,
// writes are kept for the test to read back, and the Nth read or the Nth write (counted from 1 over the
// stream's life) fails with the error the test chose. A read that finds nothing fed waits for the next feed
// or for the close, which completes it with operation_aborted as a socket's cancel does; every completion
// runs on the executor the handler is bound to, never inside the call that started it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "WebSrv/connection_stream.h"

namespace OrvixWebSrv::testing {

class FaultStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using Completion = std::function<void(boost::system::error_code, std::size_t)>;

    explicit FaultStream(boost::asio::io_context& io_context) : executor_(io_context.get_executor()) {}

    executor_type get_executor() const { return executor_; }

    // ---- The test's side; any thread.
    void feed(std::string const& bytes) {
        std::unique_lock lock(mutex_);
        input_ += bytes;
        serve_pending(lock);
    }
    void fail_read(int nth, boost::system::error_code error) {
        std::lock_guard const lock(mutex_);
        fail_read_at_ = nth;
        read_error_ = error;
    }
    void fail_write(int nth, boost::system::error_code error) {
        std::lock_guard const lock(mutex_);
        fail_write_at_ = nth;
        write_error_ = error;
    }
    std::string written() const {
        std::lock_guard const lock(mutex_);
        return output_;
    }
    int reads() const {
        std::lock_guard const lock(mutex_);
        return reads_;
    }
    int writes() const {
        std::lock_guard const lock(mutex_);
        return writes_;
    }
    bool closed() const {
        std::lock_guard const lock(mutex_);
        return closed_;
    }

    // ---- The connection's side.
    template <class Buffers, class Handler>
    void async_read_some(Buffers const& buffers, Handler&& handler) {
        std::unique_lock lock(mutex_);
        pending_buffers_ = boost::asio::mutable_buffer();
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        auto const executor = boost::asio::get_associated_executor(*held, executor_);
        pending_read_ = [held, executor](boost::system::error_code error, std::size_t count) {
            boost::asio::post(executor, [held, error, count] { std::move (*held)(error, count); });
        };
        // The connection reads into one buffer at a time.
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (it->size() != 0) {
                pending_buffers_ = *it;
                break;
            }
        }
        ++reads_;
        if (reads_ == fail_read_at_) {
            complete_read(lock, read_error_, 0);
            return;
        }
        if (closed_) {
            complete_read(lock, boost::asio::error::operation_aborted, 0);
            return;
        }
        serve_pending(lock);
    }

    template <class Buffers, class Handler>
    void async_write_some(Buffers const& buffers, Handler&& handler) {
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        auto const executor = boost::asio::get_associated_executor(*held, executor_);
        boost::system::error_code error;
        std::size_t count = 0;
        {
            std::lock_guard const lock(mutex_);
            ++writes_;
            if (writes_ == fail_write_at_) {
                error = write_error_;
            } else if (closed_) {
                error = boost::asio::error::bad_descriptor;
            } else {
                for (auto it = boost::asio::buffer_sequence_begin(buffers);
                     it != boost::asio::buffer_sequence_end(buffers); ++it) {
                    output_.append(static_cast<char const*>(it->data()), it->size());
                    count += it->size();
                }
            }
        }
        boost::asio::post(executor, [held, error, count] { std::move (*held)(error, count); });
    }

    // The connection's end: a read still waiting completes with operation_aborted.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        if (pending_read_) complete_read(lock, boost::asio::error::operation_aborted, 0);
    }

private:
    void serve_pending(std::unique_lock<std::mutex>& lock) {
        if (!pending_read_ || input_.empty()) return;
        std::size_t const count = boost::asio::buffer_copy(pending_buffers_, boost::asio::buffer(input_));
        input_.erase(0, count);
        complete_read(lock, {}, count);
    }
    void complete_read(std::unique_lock<std::mutex>& lock, boost::system::error_code error, std::size_t count) {
        Completion completion = std::exchange(pending_read_, nullptr);
        lock.unlock();
        completion(error, count);
        lock.lock();
    }

    executor_type executor_;
    mutable std::mutex mutex_;
    std::string input_;
    std::string output_;
    boost::asio::mutable_buffer pending_buffers_;
    Completion pending_read_;
    int reads_ = 0;
    int writes_ = 0;
    int fail_read_at_ = 0;
    int fail_write_at_ = 0;
    boost::system::error_code read_error_;
    boost::system::error_code write_error_;
    bool closed_ = false;
};

}  // namespace OrvixWebSrv::testing

namespace OrvixWebSrv {

// A stream with no socket below it: its ends have fixed loopback addresses, and it closes itself.
template <>
struct StreamTraits<testing::FaultStream> {
    static constexpr bool kTls = false;
    static std::shared_ptr<testing::FaultStream> make(boost::asio::io_context& io_context, ServerBase* /*base*/) {
        return std::make_shared<testing::FaultStream>(io_context);
    }
    static boost::asio::ip::tcp::endpoint local_endpoint(testing::FaultStream&, boost::system::error_code& error) {
        error.clear();
        return {boost::asio::ip::make_address_v4("127.0.0.1"), 8080};
    }
    static boost::asio::ip::tcp::endpoint remote_endpoint(testing::FaultStream&, boost::system::error_code& error) {
        error.clear();
        return {boost::asio::ip::make_address_v4("127.0.0.1"), 50000};
    }
    static void close(testing::FaultStream& stream) { stream.close(); }
};

}  // namespace OrvixWebSrv
