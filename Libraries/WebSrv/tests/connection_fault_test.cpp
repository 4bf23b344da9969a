// The connection's error paths over a stream that fails the Nth read or write: each fault must end the
// connection, write nothing after it, and let go of the connection, whichever step of the exchange it hits.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WebSrv/session_counters.h"
#include "fake_command_host.h"
#include "fault_stream.h"
#include "request_codec_for_tests.h"
#include "session_impl.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::ErrorValue;
using testing::eventually;
using testing::fake_host;
using testing::FakeCommandHost;
using testing::FaultStream;

using FaultSession = Session<FaultStream>;

constexpr char kGet[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr char kUpgrade[] =
    "GET /OrvixServer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// A client's close frame with the status 1000, masked with a zero key.
constexpr char kCloseFrame[] = "\x88\x82\x00\x00\x00\x00\x03\xe8";

class ConnectionFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCommandHost& host = fake_host();
        OrvixSrv::initialize_api(&host);
        host.reset_for_connection_tests();
        // A timer the connection started as it ended holds it until the timer runs out: short ones let the
        // check that it was let go see that within its ceiling.
        host.set_duration_ms("KEEP_ALIVE", 5000);
        host.set_duration_ms("SOCKET_TIMEOUT", 5000);
        EXPECT_TRUE(eventually([] { return open_session_count() == 0; }));
    }

    std::shared_ptr<FaultSession> start() {
        WebServerSettings settings(&fake_host());
        settings.port = 8080;
        settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        auto session = std::make_shared<FaultSession>(&fake_host(), nullptr, std::move(settings));
        EXPECT_EQ(session->start(false, "", ""), ErrorValue::SUCCESS);
        return session;
    }

    // Feeds `parts` one after another, each once the connection has asked for more than it had.
    static void feed(FaultSession& session, std::vector<std::string> const& parts) {
        FaultStream& stream = session.socket();
        int asked = 0;
        for (std::string const& part : parts) {
            EXPECT_TRUE(eventually([&] { return stream.reads() > asked; })) << part;
            asked = stream.reads();
            stream.feed(part);
        }
    }
};

struct FaultCase {
    char const* name;
    std::vector<std::string> parts;
    // Counted from 1; 0 for none.
    int failed_read;
    int failed_write;
    // What went out before the fault.
    std::string written_prefix;
    bool websocket;
};

TEST_F(ConnectionFaultTest, every_failed_read_or_write_ends_the_connection_and_nothing_is_written_after_it) {
    std::string const upgrade = kUpgrade;
    std::vector<FaultCase> const cases = {
        {"the first read of the head", {}, 1, 0, "", false},
        {"a read in the middle of the head", {"GET / HTTP/1.1\r\nHo"}, 2, 0, "", false},
        {"a read of the body",
         {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"},
         2,
         0,
         "",
         false},
        {"the write of the answer", {kGet}, 0, 1, "", false},
        {"the read of the first frame", {upgrade}, 2, 0, "HTTP/1.1 101", true},
        {"the write of the close frame",
         {upgrade, std::string(kCloseFrame, sizeof kCloseFrame - 1)},
         0,
         2,
         "HTTP/1.1 101",
         true},
    };
    for (FaultCase const& c : cases) {
        SCOPED_TRACE(c.name);
        int const closed_before = fake_host().websockets_closed.load();
        std::weak_ptr<FaultSession> watch;
        {
            auto session = start();
            watch = session;
            FaultStream& stream = session->socket();
            if (c.failed_read != 0) stream.fail_read(c.failed_read, boost::asio::error::connection_reset);
            if (c.failed_write != 0) stream.fail_write(c.failed_write, boost::asio::error::broken_pipe);
            feed(*session, c.parts);
            // The state turns as the end begins; the stream is closed later in it.
            EXPECT_TRUE(eventually([&] { return session->ended(); }));
            EXPECT_EQ(session->state(), SessionState::Terminated);
            EXPECT_TRUE(stream.closed());
            // The fault was met, not some other end (a timer's) taken for it.
            EXPECT_GE(stream.reads(), c.failed_read);
            EXPECT_GE(stream.writes(), c.failed_write);
            std::string const written = stream.written();
            EXPECT_TRUE(written.starts_with(c.written_prefix)) << written;
            if (c.written_prefix.empty()) {
                EXPECT_EQ(written, "");
            }
            // The end is reported to the host once, and only for a WebSocket.
            EXPECT_TRUE(eventually(
                [&] { return fake_host().websockets_closed.load() == closed_before + (c.websocket ? 1 : 0); }));
        }
        // No handler of the ended connection keeps it.
        EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    }
}

// The stream itself is no fault: without one the same exchanges are answered and the connection stays.
TEST_F(ConnectionFaultTest, without_a_fault_the_request_is_answered_and_the_connection_stays_open) {
    for (std::string const& request : {std::string(kGet), std::string(kUpgrade)}) {
        SCOPED_TRACE(request);
        auto session = start();
        FaultStream& stream = session->socket();
        feed(*session, {request});
        EXPECT_TRUE(eventually([&] { return stream.written().find("\r\n\r\n") != std::string::npos; }));
        EXPECT_TRUE(stream.written().starts_with(request == kGet ? "HTTP/1.1 200" : "HTTP/1.1 101"))
            << stream.written();
        EXPECT_NE(session->state(), SessionState::Terminated);
        session->begin_terminate();
        EXPECT_TRUE(eventually([&] { return session->state() == SessionState::Terminated; }));
    }
}

}  // namespace
}  // namespace OrvixWebSrv
