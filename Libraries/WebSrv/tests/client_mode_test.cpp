// The client mode of a connection as the server's outgoing connections use it: told once the upgrade is
// through, sending requests and taking their answers through the request hook, closing with a reason and
// hearing the peer's close reply; and frames that a peer sends in the same segment as its 101 are not lost.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "Helper/base64.h"
#include "WebSrv/session.h"
#include "fake_command_host.h"
#include "request_codec_for_tests.h"
#include "test_io.h"

namespace {

using OrvixSrv::ErrorValue;
using OrvixWebSrv::testing::eventually;
using OrvixWebSrv::testing::fake_host;
using tcp = boost::asio::ip::tcp;

// What the owner of the outgoing connection is told; shared with the hooks, which may run after the test.
struct ClientModeOwnerLog {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<ErrorValue> reports;
    std::atomic<int> upgraded{0};

    std::vector<ErrorValue> codes() {
        std::lock_guard<std::mutex> const lock(mutex);
        return reports;
    }
};

OrvixWebSrv::WebServerSettings client_mode_settings() {
    OrvixWebSrv::WebServerSettings settings(&fake_host());
    settings.outgoing = true;
    settings.session_started = true;
    settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
    return settings;
}

class ClientMode : public ::testing::Test {
protected:
    void SetUp() override {
        OrvixSrv::initialize_api(&fake_host());
        fake_host().reset_for_connection_tests();
    }
    void TearDown() override {
        for (auto const& session : {accepted, outgoing}) {
            if (session) session->begin_terminate();
        }
        EXPECT_TRUE(eventually([&] { return (!accepted || accepted->ended()) && (!outgoing || outgoing->ended()); }));
    }

    // An outgoing connection with a request hook, connected to an accepted one of the fake host, which
    // answers every request with itself.
    void connect() {
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        uint16_t const port = acceptor.local_endpoint().port();
        OrvixWebSrv::WebServerSettings accepted_settings(&fake_host());
        accepted_settings.port = port;
        accepted_settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        accepted = std::make_shared<OrvixWebSrv::PlainSession>(&fake_host(), nullptr, accepted_settings);
        outgoing = std::make_shared<OrvixWebSrv::PlainSession>(&fake_host(), nullptr, client_mode_settings());
        outgoing->set_upgraded_handler([log = log_] { ++log->upgraded; });
        outgoing->set_request_hook([log = log_](std::shared_ptr<OrvixSrv::RequestData> request, ErrorValue code) {
            std::lock_guard<std::mutex> const lock(log->mutex);
            if (request) {
                // The record is the requests library's; its text tells what it holds.
                log->texts.push_back(OrvixSrv::Testing::make_json_request_codec()->encode(*request, OrvixSrv::Session(),
                                                                                          "", 0, nullptr, nullptr));
            } else {
                log->reports.push_back(code);
            }
            return ErrorValue::SUCCESS;
        });
        outgoing->tcp_socket().connect(acceptor.local_endpoint());
        acceptor.accept(accepted->tcp_socket());
        ASSERT_EQ(accepted->start(false, "", ""), ErrorValue::SUCCESS);
        ASSERT_EQ(outgoing->start(true, "127.0.0.1:" + std::to_string(port), "/"), ErrorValue::SUCCESS);
        ASSERT_TRUE(eventually([&] { return outgoing->is_websocket() && accepted->is_websocket(); }));
    }

    std::shared_ptr<OrvixSrv::RequestData> request(char const* text) {
        std::shared_ptr<OrvixSrv::RequestData> decoded;
        OrvixSrv::Session session;
        OrvixSrv::Testing::make_json_request_codec()->decode(text, session, nullptr, decoded);
        return decoded;
    }

    boost::asio::io_context io_;
    std::shared_ptr<ClientModeOwnerLog> log_ = std::make_shared<ClientModeOwnerLog>();
    std::shared_ptr<OrvixWebSrv::PlainSession> accepted;
    std::shared_ptr<OrvixWebSrv::PlainSession> outgoing;
};

TEST_F(ClientMode, the_owner_hears_of_the_upgrade_once_and_its_requests_are_answered_through_the_hook) {
    // The fake host counts what every test of the process ran.
    int const executed_before = fake_host().executed.load();
    connect();
    EXPECT_TRUE(eventually([&] { return log_->upgraded.load() == 1; }));
    // Each request goes out as the answer writer writes one, which the peer reads as a request.
    for (char const* text : {R"({"id":7,"commands":[{"symbol":"Server.Version"}]})",
                             R"({"id":8,"commands":[{"symbol":"Server.Version"}]})"}) {
        ASSERT_EQ(outgoing->send_request(request(text)), ErrorValue::SUCCESS);
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> const lock(log_->mutex);
        return log_->texts.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> const lock(log_->mutex);
        ASSERT_EQ(log_->texts.size(), 2u);
        EXPECT_NE(log_->texts[0].find(R"("id":7)"), std::string::npos) << log_->texts[0];
        EXPECT_NE(log_->texts[1].find(R"("id":8)"), std::string::npos) << log_->texts[1];
        EXPECT_NE(log_->texts[0].find("Server.Version"), std::string::npos) << log_->texts[0];
    }
    EXPECT_EQ(fake_host().executed.load() - executed_before, 2);
    EXPECT_EQ(log_->upgraded.load(), 1);
}

// The close frame of the owner's close, and the peer's reply to it: the reply is read while the connection
// closes, so the owner hears the peer's own close code (4200, one of the server's) rather than nothing.
TEST_F(ClientMode, a_close_with_a_reason_reads_the_peers_close_reply) {
    connect();
    outgoing->close_with_reason(ErrorValue::DOMAIN_DISABLED, "Domain shutting down");
    EXPECT_TRUE(eventually([&] { return outgoing->ended() && accepted->ended(); }));
    std::vector<ErrorValue> const told = log_->codes();
    EXPECT_NE(std::find(told.begin(), told.end(), ErrorValue::SUCCESS), told.end());
    EXPECT_EQ(outgoing->send_request(request(R"({"id":1,"commands":[{"symbol":"X"}]})")), ErrorValue::FINISHED);
}

// A peer that puts its first frame into the segment of its 101, as a server that greets its clients may.
TEST_F(ClientMode, a_frame_behind_the_101_in_the_same_segment_is_delivered) {
    tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    uint16_t const port = acceptor.local_endpoint().port();
    std::string const greeting = R"({"greeting":1})";
    std::thread peer([&] {
        tcp::socket socket(io_);
        acceptor.accept(socket);
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n");
        std::string const request(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
        std::string key;
        for (char const* name : {"Sec-Websocket-Key: ", "Sec-WebSocket-Key: "}) {
            std::size_t const at = request.find(name);
            if (at != std::string::npos) key = request.substr(at + std::strlen(name), 24);
        }
        std::string const joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<unsigned char const*>(joined.data()), joined.size(), digest);
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " +
                             OrvixSrv::Encoding::base64_encode(digest, digest + SHA_DIGEST_LENGTH) + "\r\n\r\n";
        // An unmasked text frame, as a server sends.
        answer.push_back(static_cast<char>(0x81));
        answer.push_back(static_cast<char>(greeting.size()));
        answer += greeting;
        boost::asio::write(socket, boost::asio::buffer(answer));
        // Held open until the test has its answer; the connection's end closes it.
        char ignored[256];
        boost::system::error_code error;
        while (!error) socket.read_some(boost::asio::buffer(ignored), error);
    });

    outgoing = std::make_shared<OrvixWebSrv::PlainSession>(&fake_host(), nullptr, client_mode_settings());
    outgoing->set_message_hook([log = log_](std::string const& text, ErrorValue code) {
        std::lock_guard<std::mutex> const lock(log->mutex);
        if (text.empty()) {
            log->reports.push_back(code);
        } else {
            log->texts.push_back(text);
        }
        return ErrorValue::SUCCESS;
    });
    outgoing->tcp_socket().connect(acceptor.local_endpoint());
    ASSERT_EQ(outgoing->start(true, "127.0.0.1:" + std::to_string(port), "/"), ErrorValue::SUCCESS);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> const lock(log_->mutex);
        return !log_->texts.empty();
    }));
    {
        std::lock_guard<std::mutex> const lock(log_->mutex);
        ASSERT_EQ(log_->texts.size(), 1u);
        EXPECT_EQ(log_->texts[0], greeting);
    }
    outgoing->begin_terminate();
    peer.join();
}

}  // namespace
