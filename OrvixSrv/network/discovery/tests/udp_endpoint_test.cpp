// The UDP endpoint against peer sockets: unicast on 127.0.0.1 anywhere; group traffic only inside the test's
// own network namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "Helper/threading.h"
#include "discovery_test_support.h"
#include "udp_endpoint.h"

namespace OrvixSrv::Discovery {
namespace {

using testing::Datagram;
using testing::PeerSocket;

// Runs real UdpEndpoint objects against peer sockets and checks what arrives on either side. The
// fixture owns the pool whose context the endpoints work on, so handlers run beside the test body:
// their calls are collected under a lock and awaited by polling. A test makes an endpoint, starts
// it, exchanges datagrams and closes it before the objects its handler refers to go away. Where
// something must not arrive, the test sends a later datagram that has to be the next one seen,
// instead of waiting for silence.
struct Received {
    std::string message;
    std::string local;
    std::string sender;
    uint16_t port = 0;
};

// The endpoint's handler calls, in order.
class Recorder {
public:
    // The handler holds a bare pointer to the recorder, which therefore has to outlive the
    // endpoint's last call. The tests declare the recorder before the endpoint and close the
    // endpoint at their end.
    DatagramHandler handler() {
        return [this](std::string const& message, std::string const& local, std::string const& sender, uint16_t port) {
            std::lock_guard<std::mutex> const lock(mutex_);
            received_.push_back({message, local, sender, port});
        };
    }
    // Returns a copy, so a test can index the result without the lock while the handler may still
    // be appending.
    std::vector<Received> received() const {
        std::lock_guard<std::mutex> const lock(mutex_);
        return received_;
    }
    // Satisfied by more than `count` calls as well, so it does not show that no further call came.
    // The lock is taken anew for each poll and does not hold up the handler in between.
    bool wait_for(std::size_t count) const {
        return testing::eventually([&] { return received().size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

class UdpEndpointTest : public ::testing::Test {
protected:
    // Runs after the test body has returned and its locals are gone, so the pool outlives every
    // endpoint a test holds.
    void TearDown() override { pool_.stop(5000, false); }

    // Listening on a port of the system's choice: outside the namespace the machine's own SSDP port is none
    // of the test's business.
    std::shared_ptr<UdpEndpoint> endpoint(DatagramHandler handler, std::string const& address = "127.0.0.1",
                                          uint16_t listen_port = 0, bool loopback = true) {
        auto made = std::make_shared<UdpEndpoint>(std::move(handler), pool_.io_context(), address, 0, listen_port,
                                                  testing::kGroup, loopback);
        return made;
    }

    Threading pool_{4};
};

TEST_F(UdpEndpointTest, an_endpoint_is_made_only_on_an_ipv4_address_of_the_host) {
    struct Case {
        char const* address;
        char const* step;
    };
    Case const cases[] = {
        {"::1", "address"}, {"localhost", "address"}, {"127.0.0.1.5", "address"}, {"192.0.2.1", "set_option"}};
    for (Case const& c : cases) {
        try {
            endpoint(DatagramHandler(), c.address);
            ADD_FAILURE() << c.address << " made an endpoint";
        } catch (boost::system::system_error const& error) {
            // Searching backwards from position 0 can only match at the very start, which makes
            // this a prefix test. The colon keeps a longer step name from passing.
            EXPECT_EQ(std::string(error.what()).rfind(std::string(c.step) + ":", 0), 0u)
                << c.address << ": " << error.what();
        }
    }
}

TEST_F(UdpEndpointTest, send_to_leaves_from_the_unicast_port_and_only_once_started) {
    PeerSocket const peer = PeerSocket::sender("127.0.0.1");
    std::shared_ptr<UdpEndpoint> const made = endpoint(DatagramHandler());
    EXPECT_EQ(made->state(), UdpEndpointState::Ready);
    EXPECT_NE(made->local_port(), 0);
    // Must be dropped, not queued: the first datagram the peer receives below has to be "started".
    made->send_to("before the start", "127.0.0.1", peer.port());
    made->start();
    made->send_to("started", "127.0.0.1", peer.port());
    std::optional<Datagram> const first = peer.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "started");
    EXPECT_EQ(first->sender, "127.0.0.1");
    EXPECT_EQ(first->port, made->local_port());
    // A bad address is reported to the caller by a throw, even while the endpoint runs.
    EXPECT_THROW(made->send_to("x", "no address", peer.port()), boost::system::system_error);
    made->close();
    EXPECT_EQ(made->state(), UdpEndpointState::Closed);
    // Only has to return without throwing; the peer is not read again.
    made->send_to("after the close", "127.0.0.1", peer.port());
}

TEST_F(UdpEndpointTest, a_datagram_reaches_the_handler_as_the_whole_zeroed_buffer) {
    Recorder recorder;
    std::shared_ptr<UdpEndpoint> const made = endpoint(recorder.handler());
    made->start();
    PeerSocket const peer = PeerSocket::sender("127.0.0.1");
    peer.send_to("0123456789", "127.0.0.1", made->local_port());
    // Sent after a longer one on purpose: a buffer that was not cleared would read "abc3456789".
    peer.send_to("abc", "127.0.0.1", made->local_port());
    peer.send_to(std::string(2000, 'x'), "127.0.0.1", made->local_port());
    ASSERT_TRUE(recorder.wait_for(3));
    std::vector<Received> const got = recorder.received();
    std::string const zeros(UdpEndpoint::kBufferSize, '\0');
    // Ten bytes of text and kBufferSize - 10 zeros, so the handler gets kBufferSize bytes whatever
    // the datagram's length.
    EXPECT_EQ(got[0].message, "0123456789" + zeros.substr(10));
    // Nothing of the longer datagram before it is left.
    EXPECT_EQ(got[1].message, "abc" + zeros.substr(3));
    // Of the 2000 bytes sent, only the first kBufferSize are handed over; the rest is cut off.
    EXPECT_EQ(got[2].message, std::string(UdpEndpoint::kBufferSize, 'x'));
    EXPECT_EQ(got[0].local, "127.0.0.1");
    EXPECT_EQ(got[0].sender, "127.0.0.1");
    EXPECT_EQ(got[0].port, peer.port());
    made->close();
}

TEST_F(UdpEndpointTest, close_waits_for_the_sends_in_flight) {
    PeerSocket const peer = PeerSocket::sender("127.0.0.1");
    std::shared_ptr<UdpEndpoint> const made = endpoint(DatagramHandler());
    made->start();
    for (char const* text : {"one", "two", "three"}) made->send_to(text, "127.0.0.1", peer.port());
    made->close();
    // Each send had reached the kernel when close returned.
    std::vector<Datagram> const arrived = peer.drain();
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[2].text, "three");
}

TEST_F(UdpEndpointTest, close_waits_for_a_handler_call_and_calls_it_no_more) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> const released = release.get_future().share();
    std::atomic<int> calls{0};
    std::shared_ptr<UdpEndpoint> const made =
        endpoint([&](std::string const&, std::string const&, std::string const&, uint16_t) {
            // Only the first call blocks. A second one must not reach set_value, which throws on a
            // promise already fulfilled; it just raises the count checked at the end.
            if (calls.fetch_add(1) == 0) {
                entered.set_value();
                // Bounded, so a test that gives up before the release does not leave a pool thread
                // waiting for good.
                released.wait_for(testing::kPatience);
            }
        });
    made->start();
    PeerSocket const peer = PeerSocket::sender("127.0.0.1");
    peer.send_to("first", "127.0.0.1", made->local_port());
    // From here on the handler is known to be inside its call, so the close below has something to
    // wait for.
    ASSERT_EQ(entered.get_future().wait_for(testing::kPatience), std::future_status::ready);

    std::atomic<bool> handler_released{false};
    std::atomic<bool> released_before_close_returned{false};
    auto const begun = std::chrono::steady_clock::now();
    // On a thread of its own, because close blocks until the handler returns and this thread is
    // the one that releases it.
    std::thread closer([&] {
        made->close();
        released_before_close_returned = handler_released.load();
    });
    // Leaving Running shows that close has begun, so the second datagram is sent to an endpoint
    // that must no longer pass it on.
    ASSERT_TRUE(testing::eventually([&] { return made->state() != UdpEndpointState::Running; }));
    peer.send_to("second", "127.0.0.1", made->local_port());
    // Set before the release: the other way round, close could return and read the flag while it
    // was still false.
    handler_released = true;
    release.set_value();
    closer.join();
    auto const took = std::chrono::steady_clock::now() - begun;
    // The wait has a bound of its own; only a close that took that long may have returned first.
    EXPECT_TRUE(released_before_close_returned || took >= UdpEndpoint::kCloseWait);
    EXPECT_EQ(calls.load(), 1);
}

// ---- The group, inside the test's namespace

TEST_F(UdpEndpointTest, InNamespace_send_goes_to_the_group_from_the_unicast_port) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    // Joined before the send, since a group datagram reaches only sockets that are members when it
    // arrives.
    PeerSocket const member = PeerSocket::member(1900, "127.0.0.1");
    std::shared_ptr<UdpEndpoint> const made = endpoint(DatagramHandler(), "127.0.0.1", 1900, true);
    made->start();
    made->send("to the group");
    std::optional<Datagram> const got = member.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "to the group");
    EXPECT_EQ(got->sender, "127.0.0.1");
    // The reply address a member sees is the endpoint's own port, not the group port 1900 it
    // listens on.
    EXPECT_EQ(got->port, made->local_port());
    made->close();
}

TEST_F(UdpEndpointTest, InNamespace_a_listener_takes_the_group_datagrams_of_its_own_interface_only) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    Recorder on_loopback;
    Recorder on_veth;
    std::shared_ptr<UdpEndpoint> const loopback = endpoint(on_loopback.handler(), "127.0.0.1", 1900, true);
    std::shared_ptr<UdpEndpoint> const veth = endpoint(on_veth.handler(), testing::kVethAddress, 1900, true);
    loopback->start();
    veth->start();
    PeerSocket const from_loopback = PeerSocket::sender("127.0.0.1");
    PeerSocket const from_veth = PeerSocket::sender(testing::kVethAddress);
    // Each listener's datagrams arrive in sending order, so the ones it must not see would stand between its
    // own.
    from_loopback.send_to("A1", testing::kGroup, 1900);
    // The two senders alternate. A listener that heard both would record A1, B1, A2, and its
    // second entry would be B1 instead of A2.
    from_veth.send_to("B1", testing::kGroup, 1900);
    from_loopback.send_to("A2", testing::kGroup, 1900);
    from_veth.send_to("B2", testing::kGroup, 1900);
    ASSERT_TRUE(on_loopback.wait_for(2));
    ASSERT_TRUE(on_veth.wait_for(2));
    std::vector<Received> const seen_loopback = on_loopback.received();
    std::vector<Received> const seen_veth = on_veth.received();
    // The message is the whole zero-filled buffer; c_str() ends it at the first zero, leaving just
    // the text.
    EXPECT_EQ(seen_loopback[0].message.c_str(), std::string("A1"));
    EXPECT_EQ(seen_loopback[1].message.c_str(), std::string("A2"));
    EXPECT_EQ(seen_veth[0].message.c_str(), std::string("B1"));
    EXPECT_EQ(seen_veth[1].message.c_str(), std::string("B2"));
    EXPECT_EQ(seen_veth[0].local, testing::kVethAddress);
    EXPECT_EQ(seen_veth[0].sender, testing::kVethAddress);
    loopback->close();
    veth->close();
}

TEST_F(UdpEndpointTest, InNamespace_without_loopback_the_hosts_own_members_hear_nothing) {
    SKIP_OUTSIDE_TEST_NAMESPACE();
    PeerSocket const member = PeerSocket::member(1900, testing::kVethAddress);
    std::shared_ptr<UdpEndpoint> const quiet = endpoint(DatagramHandler(), testing::kVethAddress, 1900, false);
    quiet->start();
    quiet->send("not looped back");
    // Closed, the endpoint has handed its send to the kernel; what follows from another socket comes after.
    quiet->close();
    PeerSocket::sender(testing::kVethAddress).send_to("looped back", testing::kGroup, 1900);
    // Had the endpoint's datagram been looped back, it would be the first one here, ahead of the
    // marker.
    std::optional<Datagram> const got = member.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "looped back");
}

}  // namespace
}  // namespace OrvixSrv::Discovery
