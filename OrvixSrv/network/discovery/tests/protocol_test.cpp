// The SSDP messages line by line as a peer receives them, the servers and endpoints a start opens for the
// server's URLs, and the datagrams the Protocol passes up.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/string_helper.h"
#include "Helper/threading.h"
#include "description_server.h"
#include "discovery_test_support.h"
#include "protocol.h"

namespace OrvixSrv::Discovery {
namespace {

using testing::Datagram;
using testing::PeerSocket;

// The split keeps empty pieces, and the expected lists count on it: a message ending in a blank
// line, such as "A\r\nB\r\n\r\n", gives "A", "B", "", "". The two empty strings at the end show
// that the header block was closed.
std::vector<std::string> lines_of(std::string const& message) { return Strings::split(message, "\r\n"); }

// Calls on_datagram() directly on a Protocol that was not started, so nothing is sent and the test
// also runs outside the namespace. The count is read as soon as the call returns, so the handler
// has to run inside it.
TEST(ProtocolDatagrams, only_search_requests_reach_the_handler) {
    std::vector<std::string> passed;
    // The handler holds a reference to `passed`, which is declared first so that it outlives the
    // Protocol.
    auto const protocol = std::make_shared<Protocol>([&](std::string const& message, std::string const&,
                                                         std::string const&, uint16_t) { passed.push_back(message); });
    struct Case {
        std::string message;
        bool passed;
    };
    Case const cases[] = {
        {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", true},
        {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", false},
        {"m-search * HTTP/1.1\r\n\r\n", false},
        // Anywhere in the first line, and only there.
        {"XM-SEARCHX\r\n", true},
        {"\r\nM-SEARCH * HTTP/1.1\r\n", false},
        {"\nM-SEARCH * HTTP/1.1\r\n", false},
        {"", false},
        {std::string(UdpEndpoint::kBufferSize, '\0'), false},
    };
    for (Case const& c : cases) {
        passed.clear();
        protocol->on_datagram(c.message, "127.0.0.1", "127.0.0.1", 1);
        EXPECT_EQ(passed.size(), c.passed ? 1u : 0u) << c.message;
    }
}

// ---- On the wire, inside the test's namespace

class ProtocolOnTheWire : public ::testing::Test {
protected:
    // A skipped test ends before start(), which leaves protocol_ null. The Protocol is stopped
    // before the pool whose I/O context it was given. Some tests have already called stop()
    // themselves, so a second one has to be harmless.
    void TearDown() override {
        if (protocol_) protocol_->stop();
        pool_.stop(5000, false);
    }

    // Each call replaces protocol_ with a new Protocol, and TearDown stops just the last one. A
    // test that calls this repeatedly must stop each Protocol before the next call.
    void start(std::vector<std::string> const& urls, bool loopback = true) {
        protocol_ = std::make_shared<Protocol>(MSearchHandler());
        protocol_->start(urls, pool_.io_context(), "OrvixSrv", "", loopback, 1900);
    }
    // Asks the running server for its base URL instead of deriving it from the URLs given to
    // start(). Valid between start() and stop(): a stop empties the list, and at(0) then throws.
    std::string location() const {
        return protocol_->description_servers().at(0)->base_url() + "/device_description.xml";
    }

    // Declared before protocol_, so it is destroyed after it: the I/O context outlasts the
    // Protocol that uses it.
    Threading pool_{4};
    std::shared_ptr<Protocol> protocol_;
    // Must stay ahead of types_, whose first element is built from it.
    std::string const uuid_ = working_directory_uuid();
    // In the order the messages of a set are expected; the tests use the position in a set as the
    // index here.
    std::vector<std::string> const types_ = {"uuid:" + uuid_, "upnp:rootdevice", "urn:orvixsrv-project:device:Basic:1",
                                             "urn:orvixsrv-project:service:OrvixSrv:1"};
};

// The first type is already "uuid:<uuid>" and stands alone as the USN. The others are appended to
// it: index 1 gives "uuid:<uuid>::upnp:rootdevice".
std::string usn_for(std::string const& uuid, std::size_t index, std::vector<std::string> const& types) {
    return index == 0 ? types[0] : "uuid:" + uuid + "::" + types[index];
}

TEST_F(ProtocolOnTheWire, InNamespace_an_alive_and_a_byebye_set_are_four_messages_in_order) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    // Joined before the start, since a group datagram sent before the membership exists is lost to
    // this socket. From here on the socket queues what arrives until receive() reads it.
    PeerSocket const member = PeerSocket::member(1900, "127.0.0.1");
    start({"http://127.0.0.1:8080"});
    protocol_->send_alive();
    std::vector<Datagram> const alive = member.receive(4);
    ASSERT_EQ(alive.size(), 4u);
    std::regex const boot_id("BOOTID\\.UPNP\\.ORG: [0-9]+");
    std::string const first_boot = lines_of(alive[0].text).at(8);
    for (std::size_t i = 0; i < alive.size(); ++i) {
        std::vector<std::string> const lines = lines_of(alive[i].text);
        std::vector<std::string> const expected = {"NOTIFY * HTTP/1.1",
                                                   "HOST: 239.255.255.250:1900",
                                                   "CACHE-CONTROL: max-age=1800",
                                                   "LOCATION: " + location(),
                                                   "NT: " + types_[i],
                                                   "NTS: ssdp:alive",
                                                   "USN: " + usn_for(uuid_, i, types_),
                                                   "SERVER: OS/0.0 UPnP/1.1",
                                                   first_boot,
                                                   "CONFIGID.UPNP.ORG: 1",
                                                   "SEARCHPORT.UPNP.ORG: 1900",
                                                   "",
                                                   ""};
        EXPECT_EQ(lines, expected) << alive[i].text;
        // Has to be compared before the stop, which empties endpoints().
        EXPECT_EQ(alive[i].port, protocol_->endpoints().at(0)->local_port());
    }
    EXPECT_TRUE(std::regex_match(first_boot, boot_id)) << first_boot;

    protocol_->stop();
    std::vector<Datagram> const byebye = member.receive(4);
    ASSERT_EQ(byebye.size(), 4u);
    for (std::size_t i = 0; i < byebye.size(); ++i) {
        std::vector<std::string> const lines = lines_of(byebye[i].text);
        // Five lines compared as a block, the boot id, the config id and two empty strings make
        // nine. The assertion also guards the iterator range and the indexes below.
        ASSERT_EQ(lines.size(), 9u) << byebye[i].text;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                  (std::vector<std::string>{"NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", "NT: " + types_[i],
                                            "NTS: ssdp:byebye", "USN: " + usn_for(uuid_, i, types_)}));
        EXPECT_TRUE(std::regex_match(lines[5], boot_id)) << lines[5];
        EXPECT_EQ(lines[6], "CONFIGID.UPNP.ORG: 1");
    }
    EXPECT_TRUE(protocol_->endpoints().empty());
    EXPECT_TRUE(protocol_->description_servers().empty());
}

// Silence is proved by order, not by waiting: a byebye from the first stop would be queued ahead
// of the later alive message and be the one that receive() returns.
TEST_F(ProtocolOnTheWire, InNamespace_a_stop_before_any_announcement_withdraws_nothing) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    PeerSocket const member = PeerSocket::member(1900, "127.0.0.1");
    start({"http://127.0.0.1:8080"});
    protocol_->stop();
    // Started again, the same Protocol opens anew; the first thing the member hears is its announcement.
    protocol_->start({"http://127.0.0.1:8080"}, pool_.io_context(), "OrvixSrv", "", true, 1900);
    protocol_->send_alive();
    std::optional<Datagram> const first = member.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::headers_of(first->text)["NTS"], "ssdp:alive");
}

TEST_F(ProtocolOnTheWire, InNamespace_a_reply_set_leaves_from_the_endpoint_of_the_receiving_address) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    start({"http://127.0.0.1:8080"});
    // Port 0 lets the system choose a free port, which peer.port() then reads back as the
    // destination of the replies.
    PeerSocket const peer = PeerSocket::sender("127.0.0.1");
    // The first address selects the endpoint to send from; the second, with the port, is the
    // destination. The last argument comes back unchanged as the ST of all four replies, while the
    // USN differs in each.
    protocol_->send_search_reply("127.0.0.1", "127.0.0.1", peer.port(), "ssdp:all");
    std::vector<Datagram> const replies = peer.receive(4);
    ASSERT_EQ(replies.size(), 4u);
    std::regex const date("DATE: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    for (std::size_t i = 0; i < replies.size(); ++i) {
        std::vector<std::string> const lines = lines_of(replies[i].text);
        // Seven lines compared as a block, then DATE at 7, one line at 8 that is not compared, two
        // more headers at 9 and 10, and two empty strings: thirteen.
        ASSERT_EQ(lines.size(), 13u) << replies[i].text;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
                  (std::vector<std::string>{"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=1800",
                                            "EXT: ", "LOCATION: " + location(), "SERVER: OS/0.0 UPnP/1.1",
                                            "ST: ssdp:all", "USN: " + usn_for(uuid_, i, types_)}));
        // Checks the form of the date, not that it is the current time.
        EXPECT_TRUE(std::regex_match(lines[7], date)) << lines[7];
        EXPECT_EQ(lines[9], "CONFIGID.UPNP.ORG: 1");
        EXPECT_EQ(lines[10], "SEARCHPORT.UPNP.ORG: 1900");
        EXPECT_EQ(replies[i].port, protocol_->endpoints().at(0)->local_port());
    }
    // No endpoint has that address: nothing goes out, and the next reply is the first the peer gets.
    protocol_->send_search_reply("10.9.9.9", "127.0.0.1", peer.port(), "first");
    protocol_->send_search_reply("127.0.0.1", "127.0.0.1", peer.port(), "second");
    // One datagram is enough: had the unknown address been answered, "first" would be at the head
    // of the queue.
    std::optional<Datagram> const next = peer.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(testing::headers_of(next->text)["ST"], "second");
}

TEST_F(ProtocolOnTheWire, InNamespace_a_wildcard_url_stands_for_each_address_but_loopback) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    struct Case {
        std::vector<std::string> urls;
        // Per description server: its address and the presentationURL of its document.
        std::vector<std::pair<std::string, std::string>> servers;
        std::vector<std::string> endpoints;
    };
    Case const cases[] = {
        {{"http://0.0.0.0:8080"},
         {{"10.201.0.1", "http://10.201.0.1:8080/"}, {"10.202.0.1", "http://10.202.0.1:8080/"}},
         {"10.201.0.1", "10.202.0.1"}},
        // An explicit URL of one of the addresses keeps its own port and is not doubled.
        {{"http://0.0.0.0:8080", "http://10.201.0.1:9090"},
         {{"10.201.0.1", "http://10.201.0.1:9090/"}, {"10.202.0.1", "http://10.202.0.1:8080/"}},
         {"10.201.0.1", "10.202.0.1"}},
        // One URL per IPv4 host; names and other IPv6 hosts are not announced.
        {{"http://127.0.0.1:1", "http://127.0.0.1:2", "http://[::1]:3", "http://plant:4"},
         {{"127.0.0.1", "http://127.0.0.1:1/"}},
         {"127.0.0.1"}},
    };
    for (Case const& c : cases) {
        start(c.urls, false);
        std::vector<std::shared_ptr<DiscoveryHttpServer>> const servers = protocol_->description_servers();
        // Ends the test on a mismatch, because the loop below uses the same index for both lists.
        ASSERT_EQ(servers.size(), c.servers.size()) << c.urls.front();
        for (std::size_t i = 0; i < servers.size(); ++i) {
            EXPECT_EQ(servers[i]->address_text(), c.servers[i].first);
            // http_get() reads until the connection is closed, so this returns once the server
            // closes it after its answer. A failed connection gives an empty body, which the next
            // check reports.
            testing::HttpAnswer const answer = testing::http_get(servers[i]->address_text(), servers[i]->bound_port(),
                                                                 "GET /device_description.xml HTTP/1.1\r\n\r\n");
            EXPECT_NE(answer.body.find("<presentationURL>" + c.servers[i].second + "</presentationURL>"),
                      std::string::npos)
                << answer.body;
        }
        std::vector<std::string> addresses;
        for (std::shared_ptr<UdpEndpoint> const& endpoint : protocol_->endpoints()) {
            addresses.push_back(endpoint->address());
        }
        EXPECT_EQ(addresses, c.endpoints) << c.urls.front();
        // Closes this case's servers and endpoints before the next start() replaces protocol_.
        protocol_->stop();
    }
}

}  // namespace
}  // namespace OrvixSrv::Discovery
