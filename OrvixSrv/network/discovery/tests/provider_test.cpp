// An SSDP instance: its search answers and their limits through the Protocol's own handler, with an I/O
// context that no thread runs (so that no timer fires unless the test runs it), and the announcements and
// answers on the wire inside the test's own network namespace.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/threading.h"
#include "discovery_test_support.h"
#include "fake_command_host.h"
#include "provider.h"

namespace OrvixSrv::Discovery {
namespace {

using OrvixWebSrv::testing::FakeCommandHost;
using testing::Datagram;
using testing::PeerSocket;
using testing::search_request;

constexpr char kReceived[] = "UPNP_MSEARCH_RECEIVED";
constexpr char kReplying[] = "UPNP_SENDING_MSEARCH_REPLY";

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override { initialize_api(&host_); }
    // The context holds the instance through its pending waits and the instance the context: a stop and one
    // more run let both go.
    void TearDown() override {
        provider_->stop_protocol();
        io_->restart();
        io_->poll();
        provider_.reset();
        initialize_api(&Testing::resting_host());
    }

    // Started on no URL: it opens nothing, and its handler chain is the real one.
    void start() { provider_->start_protocol({}, "OrvixSrv", 1900, true, ""); }
    void search(std::vector<std::string> const& lines, std::string const& sender = "127.0.0.1",
                std::string const& local = "127.0.0.1") {
        std::string message = search_request(lines);
        message.resize(UdpEndpoint::kBufferSize, '\0');
        provider_->protocol()->on_datagram(message, local, sender, 40000);
    }

    FakeCommandHost host_;
    std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
    std::shared_ptr<Provider> provider_ = Provider::create(io_);
};

TEST_F(ProviderTest, searches_are_answered_while_started_and_again_after_a_restart) {
    search({"ST: ssdp:all"});
    EXPECT_EQ(host_.count(kReceived), 0u);

    start();
    search({"ST: ssdp:all"});
    provider_->stop_protocol();
    search({"ST: ssdp:all"});
    start();
    search({"ST: ssdp:all", "MX: 1"});
    EXPECT_EQ(host_.count(kReceived), 2u);
    EXPECT_EQ(host_.count(kReplying), 2u);
}

TEST_F(ProviderTest, the_received_entry_names_the_sender_and_the_target) {
    start();
    struct Case {
        std::vector<std::string> lines;
        char const* logged_target;
        bool answered;
    };
    Case const cases[] = {
        {{"ST: upnp:rootdevice"}, "upnp:rootdevice", true},
        {{"st: upnp:rootdevice", "mx: 1"}, "upnp:rootdevice", true},
        {{}, "none", false},
        {{"ST:"}, "", false},
        {{"ST: SSDP:ALL"}, "SSDP:ALL", false},
    };
    for (Case const& c : cases) {
        host_.clear_entries();
        search(c.lines, "127.0.0.9");
        std::vector<OrvixWebSrv::testing::LoggedEntry> const received = host_.entries_named(kReceived);
        ASSERT_EQ(received.size(), 1u) << c.logged_target;
        EXPECT_EQ(received[0].severity, Severity::Diagnostics);
        EXPECT_EQ(received[0].parameters, (std::vector<std::string>{"127.0.0.9", "40000", c.logged_target}));
        EXPECT_EQ(host_.count(kReplying), c.answered ? 1u : 0u) << c.logged_target;
    }
}

TEST_F(ProviderTest, senders_off_the_local_subnets_get_no_answer) {
    start();
    search({"ST: ssdp:all"}, "192.0.2.7");
    search({"ST: ssdp:all"}, "::1");
    EXPECT_EQ(host_.count(kReceived), 2u);
    EXPECT_EQ(host_.count(kReplying), 0u);
}

TEST_F(ProviderTest, one_sender_gets_twenty_answers_a_second) {
    start();
    for (int i = 0; i < 25; ++i) search({"ST: ssdp:all"}, "127.0.0.1");
    search({"ST: ssdp:all"}, "127.0.0.2");
    EXPECT_EQ(host_.count(kReceived), 26u);
    EXPECT_EQ(host_.count(kReplying), SenderBudget::kAnswersPerSecond + 1);
}

TEST_F(ProviderTest, at_most_64_delayed_reply_sets_wait_and_a_stop_cancels_them) {
    start();
    for (char const* sender : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 20; ++i) search({"ST: ssdp:all", "MX: 5"}, sender);
    }
    EXPECT_EQ(provider_->pending_replies(), Provider::kMaxPendingReplies);
    EXPECT_EQ(host_.count(kReplying), 0u);
    provider_->stop_protocol();
    EXPECT_EQ(provider_->pending_replies(), 0u);
    // The cancelled waits end now; none of them replies.
    io_->poll();
    EXPECT_EQ(host_.count(kReplying), 0u);
}

TEST_F(ProviderTest, a_delayed_reply_set_goes_out_when_its_wait_ends) {
    start();
    search({"ST: ssdp:all", "MX: 2"});
    EXPECT_EQ(provider_->pending_replies(), 1u);
    // Run on a thread of its own, the context ends the wait within its 10-999 ms.
    std::thread runner([this] { io_->run_for(testing::kPatience); });
    EXPECT_TRUE(host_.wait_for(kReplying, 1));
    provider_->stop_protocol();
    io_->stop();
    runner.join();
    io_->restart();
    io_->poll();
    EXPECT_EQ(provider_->pending_replies(), 0u);
}

TEST_F(ProviderTest, an_alive_wait_that_ends_after_the_stop_neither_announces_nor_rearms) {
    start();
    provider_->stop_protocol();
    io_->poll();
    ASSERT_EQ(provider_.use_count(), 1);
    // As if the wait had ended just before the stop cancelled it.
    provider_->on_alive_timer(boost::system::error_code());
    // A new wait would hold the instance.
    EXPECT_EQ(provider_.use_count(), 1);
}

// ---- On the wire, inside the test's namespace

class ProviderOnTheWire : public ::testing::Test {
protected:
    void SetUp() override { initialize_api(&host_); }
    void TearDown() override {
        if (provider_) provider_->stop_protocol();
        provider_.reset();
        host_.stop_pool();
        initialize_api(&Testing::resting_host());
    }

    FakeCommandHost host_{4};
    std::shared_ptr<Provider> provider_;
};

std::string nts_of(Datagram const& datagram) { return testing::headers_of(datagram.text)["NTS"]; }

TEST_F(ProviderOnTheWire, InNamespace_a_start_announces_at_once_and_a_restart_again) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    PeerSocket const member = PeerSocket::member(1900, "127.0.0.1");
    provider_ = Provider::create(host_.threading().io_context());
    for (int round = 0; round < 2; ++round) {
        provider_->start_protocol({"http://127.0.0.1:8080"}, "OrvixSrv", 1900, true, "");
        std::vector<Datagram> const alive = member.receive(4);
        ASSERT_EQ(alive.size(), 4u) << "round " << round;
        for (Datagram const& datagram : alive) EXPECT_EQ(nts_of(datagram), "ssdp:alive");
        provider_->stop_protocol();
        std::vector<Datagram> const byebye = member.receive(4);
        ASSERT_EQ(byebye.size(), 4u) << "round " << round;
        for (Datagram const& datagram : byebye) EXPECT_EQ(nts_of(datagram), "ssdp:byebye");
    }
}

TEST_F(ProviderOnTheWire, InNamespace_searches_on_the_wire_follow_the_answer_rule) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    provider_ = Provider::create(host_.threading().io_context());
    provider_->start_protocol({"http://127.0.0.1:8080"}, "OrvixSrv", 1900, true, "");
    std::string const device = "uuid:" + working_directory_uuid();
    std::vector<std::string> const usns = {device, device + "::upnp:rootdevice",
                                           device + "::urn:orvixsrv-project:device:Basic:1",
                                           device + "::urn:orvixsrv-project:service:OrvixSrv:1"};
    struct Case {
        std::vector<std::string> lines;
        bool answered;
    };
    Case const cases[] = {
        {{"ST: ssdp:all", "MX: 1"}, true}, {{"ST: SSDP:ALL", "MX: 1"}, false}, {{"MX: 1"}, false},
        {{"ST: upnp", "MX: 1"}, true},     {{"st: upnp:rootdevice"}, true},
    };
    PeerSocket const peer = PeerSocket::sender("127.0.0.1");
    for (Case const& c : cases) {
        peer.send_to(search_request(c.lines), testing::kGroup, 1900);
        // The replies of one request all go out before the next request is read, so what the marker's
        // first reply follows shows whether this one was answered.
        peer.send_to(search_request({"ST: marker:" + working_directory_uuid()}), testing::kGroup, 1900);
        std::vector<Datagram> const replies = peer.receive(c.answered ? 8 : 4);
        ASSERT_EQ(replies.size(), c.answered ? 8u : 4u) << c.lines.front();
        std::size_t const own = c.answered ? 4 : 0;
        for (std::size_t i = 0; i < own; ++i) {
            std::map<std::string, std::string> headers = testing::headers_of(replies[i].text);
            EXPECT_EQ(replies[i].text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            EXPECT_EQ(headers["USN"], usns[i]);
            EXPECT_EQ(headers["ST"], std::string(c.lines.front()).substr(4));
        }
        EXPECT_EQ(testing::headers_of(replies[own].text)["ST"], "marker:" + working_directory_uuid());
    }
}

}  // namespace
}  // namespace OrvixSrv::Discovery
