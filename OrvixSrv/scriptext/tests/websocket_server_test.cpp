// The extension-process endpoint in the server's own process: its token, the texts its connection object
// hears, and events that come after the connection object has gone.

#include "scriptext/websocket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace OrvixSrv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Turns each callback into one line of text, in the order of arrival. Callbacks come on the
// fixture's runner thread while the test thread reads, so the list is touched only under the
// mutex.
class HeardConnection final : public IExtensionProcessConnection, public std::enable_shared_from_this<HeardConnection> {
public:
    void on_message(std::string const& text) override { add("message " + text); }
    void on_disconnect(std::string const& reason) override { add("disconnect " + reason); }
    void on_connect() override { add("connect"); }
    void on_error(std::string const& text) override { add("error " + text); }
    // shared_from_this needs an object already owned by a shared_ptr, which is why the test
    // creates it with make_shared even though the server is given a raw pointer.
    std::shared_ptr<IExtensionProcessConnection> connection() override { return shared_from_this(); }

    // Waits until at least `count` lines have been heard since construction, not since the last
    // call. After 30 seconds it returns what there is, so a missing event fails the test instead
    // of hanging it. The result is a copy, readable without the lock.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return heard_.size() >= count; });
        return heard_;
    }

private:
    void add(std::string line) {
        {
            // The inner scope releases the mutex before the notification, so a woken waiter does
            // not at once block on it.
            std::lock_guard const lock(mutex_);
            heard_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> heard_;
};

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The work guard keeps run() from returning while no handler is pending, so the thread may
        // start before a server exists.
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // stop() makes run() return even with handlers outstanding. The join has to come before
        // the fixture is destroyed, because destroying a joinable std::thread terminates the
        // program.
        work_.reset();
        io_.stop();
        runner_.join();
    }

    std::shared_ptr<WebsocketServer> endpoint(IExtensionProcessConnection* connection) {
        // Port 0 lets the system pick a free port, which the test reads back through port(). The
        // strand keeps the handlers run through it from overlapping.
        return std::make_shared<WebsocketServer>(
            asio::make_strand(io_), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), connection, 8192);
    }

    // Declared before the work guard that refers to it, and therefore destroyed after it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_;
};

TEST_F(EndpointTest, the_connection_hears_the_events_as_texts_and_nothing_once_it_is_gone) {
    auto connection = std::make_shared<HeardConnection>();
    std::shared_ptr<WebsocketServer> const server = endpoint(connection.get());
    EXPECT_TRUE(std::regex_match(server->token(), std::regex("[0-9a-f]{128}")));
    // This second endpoint is never started; it exists only to show that each server makes a token
    // of its own.
    EXPECT_NE(endpoint(nullptr)->token(), server->token());
    server->start();

    // Never run: the clients use blocking calls only, so no second thread is needed.
    asio::io_context io;
    {
        boost::beast::websocket::stream<tcp::socket> refused(io);
        refused.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        boost::system::error_code error;
        // The overload with an error code is used because the refusal is the expected result; the
        // other overload would throw.
        refused.handshake("127.0.0.1", "/?token=wrong", error);
        EXPECT_TRUE(error);
    }
    // The whole list is compared, so a "connect" line for the refused client would fail here too.
    EXPECT_EQ(connection->wait_for(2),
              (std::vector<std::string>{
                  "error WebSocket error [ accept ]: Connection rejected due to invalid authentication token",
                  "disconnect Connection rejected due to invalid authentication token"}));

    boost::beast::websocket::stream<tcp::socket> client(io);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    client.handshake("127.0.0.1", "/?token=" + server->token());
    client.write(asio::buffer(std::string("first")));
    // The count includes the two lines of the refusal; one more line comes before the message,
    // which puts it at index 3.
    EXPECT_EQ(connection->wait_for(4)[3], "message first");

    // The container is gone: what the process still sends is dropped, and nothing breaks.
    std::weak_ptr<HeardConnection> const gone = connection;
    // Drops the test's own reference; the weak pointer can then expire only if the server does not
    // keep the object alive.
    connection.reset();
    // The callback that just ran may still hold it a moment.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(gone.expired());
    client.write(asio::buffer(std::string("late")));
    // The answer travels the other way after the container has gone, and reading "still" back
    // shows that the socket outlives the connection object.
    server->send("still");
    boost::beast::flat_buffer buffer;
    client.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "still");
    // The closing handshake blocks until the server answers, so it is done before the server is
    // stopped.
    client.close(boost::beast::websocket::close_code::normal);
    server->stop();
}

}  // namespace
}  // namespace OrvixSrv
