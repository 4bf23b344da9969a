/*
 * Runs probe_endpoint against real loopback sockets and checks the state it reports for free,
 * occupied, recently used and unresolvable endpoints, then checks separately how socket_fault
 * sorts error codes. Occupied ports come from listeners that the tests open themselves on
 * system-chosen ports, so no fixed port has to be free. The sockets are used synchronously, and
 * the shared io_context is handed to the probe without being run by the tests.
 */
#include "WebSrv/endpoint_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socket_errors.h"

namespace OrvixWebSrv {
namespace {

namespace ip = boost::asio::ip;

// A socket listening on a port of the system's choice for as long as the object lives.
struct Listening {
    // Port 0 lets the system pick a free port, which port() then reads back from the bound socket.
    // This constructor opens, binds and listens in one step and throws if any of it fails.
    Listening(boost::asio::io_context& io, ip::address const& address) : acceptor(io, ip::tcp::endpoint(address, 0)) {}
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
    ip::tcp::acceptor acceptor;
};

// Opening fails where the system has no IPv6 at all, binding where it has IPv6 but no ::1. Both
// report through the error code instead of throwing, and the acceptor closes again on return.
bool has_ipv6_loopback(boost::asio::io_context& io) {
    boost::system::error_code error;
    ip::tcp::acceptor acceptor(io);
    acceptor.open(ip::tcp::v6(), error);
    if (!error) acceptor.bind(ip::tcp::endpoint(ip::address_v6::loopback(), 0), error);
    return !error;
}

class EndpointProbe : public ::testing::Test {
protected:
    boost::asio::io_context io_;
};

TEST_F(EndpointProbe, FreePortIsStartedWithAnEmptyRecord) {
    std::string port;
    {
        // The inner scope closes the listener before the probe runs; only its port number is kept.
        Listening const taken(io_, ip::address_v4::loopback());
        port = taken.port();
    }
    // Besides the free port, texts that name no usable port also count as started: "port" is not a
    // number, and 65536 is one above the highest port, 65535.
    for (std::string const& text : {port, std::string("0"), std::string("port"), std::string("65536")}) {
        EndpointStatus const status = probe_endpoint("127.0.0.1", text, io_);
        EXPECT_EQ(status.state, EndpointState::Started) << text;
        EXPECT_EQ(status.error, 0);
        EXPECT_EQ(status.text, "");
        EXPECT_EQ(status.result, 0);
    }
}

TEST_F(EndpointProbe, PortHeldByAListeningSocketIsInUse) {
    // Has to stay alive until the probe returns, as its destructor releases the port.
    Listening const held(io_, ip::address_v4::loopback());
    EndpointStatus const status = probe_endpoint("127.0.0.1", held.port(), io_);
    EXPECT_EQ(status.state, EndpointState::AddressInUse);
    EXPECT_EQ(status.error, 0);
}

// Reuse-address is on: the port of a listener whose closed connection is still in TIME_WAIT binds again.
TEST_F(EndpointProbe, PortWithAConnectionInTimeWaitIsStarted) {
    // Declared outside the block so that the number outlives the listener and both ends of the
    // connection.
    std::string port;
    {
        Listening listening(io_, ip::address_v4::loopback());
        port = listening.port();
        ip::tcp::socket client(io_);
        // Connecting before accept works on a single thread because the system completes the
        // handshake for a listening socket and queues the connection.
        client.connect(listening.acceptor.local_endpoint());
        ip::tcp::socket served = listening.acceptor.accept();
        // The side that closes first keeps the connection in TIME_WAIT on the listener's port.
        served.shutdown(ip::tcp::socket::shutdown_both);
        served.close();
        char byte = 0;
        boost::system::error_code error;
        // Reading end-of-file proves that the served side's close has arrived before the client
        // closes. Were the client first, TIME_WAIT would fall on its own port and the probe would
        // meet no such connection.
        client.read_some(boost::asio::buffer(&byte, 1), error);
        EXPECT_EQ(error, boost::asio::error::eof);
        client.close();
    }
    EXPECT_EQ(probe_endpoint("127.0.0.1", port, io_).state, EndpointState::Started);
}

TEST_F(EndpointProbe, Ipv6LoopbackWithAndWithoutBrackets) {
    if (!has_ipv6_loopback(io_)) GTEST_SKIP() << "this machine has no ::1";
    EXPECT_EQ(probe_endpoint("::1", "0", io_).state, EndpointState::Started);
    EXPECT_EQ(probe_endpoint("[::1]", "0", io_).state, EndpointState::Started);

    // Away from 127.0.0.1 an occupied port is told apart by its error alone.
    Listening const held(io_, ip::address_v6::loopback());
    EXPECT_EQ(probe_endpoint("::1", held.port(), io_).state, EndpointState::AddressInUse);
}

TEST_F(EndpointProbe, UnresolvableNameIsASocketErrorWithItsNumber) {
    // The top-level name "invalid" is reserved and never resolves. The test asks only for a
    // non-zero number, since resolver error numbers differ between platforms.
    EndpointStatus const status = probe_endpoint("name.invalid", "8080", io_);
    EXPECT_EQ(status.state, EndpointState::SocketError);
    EXPECT_NE(status.error, 0);
}

TEST(SocketFault, SystemErrorsOnlyAreClassified) {
    struct Case {
        boost::system::error_code error;
        SocketFault fault;
    };
    // The category decides along with the number: EADDRINUSE counts as in use under the system and
    // generic categories, but as Other under the resolver's addrinfo category. An empty error code
    // is Other too.
    for (Case const& c : {
             Case{{EACCES, boost::system::system_category()}, SocketFault::AccessDenied},
             Case{{EADDRINUSE, boost::system::system_category()}, SocketFault::AddressInUse},
             Case{{EOPNOTSUPP, boost::system::system_category()}, SocketFault::AddressFamilyUnsupported},
             Case{{EAFNOSUPPORT, boost::system::system_category()}, SocketFault::AddressFamilyUnsupported},
             Case{{EADDRINUSE, boost::system::generic_category()}, SocketFault::AddressInUse},
             Case{{EADDRNOTAVAIL, boost::system::system_category()}, SocketFault::Other},
             Case{{}, SocketFault::Other},
             // The resolver's own numbers overlap errno values (host_not_found is 1, as EPERM; no_data 4, ...).
             Case{boost::asio::error::host_not_found, SocketFault::Other},
             Case{{EACCES, boost::asio::error::get_netdb_category()}, SocketFault::Other},
             Case{{EADDRINUSE, boost::asio::error::get_addrinfo_category()}, SocketFault::Other},
         }) {
        // The category name is printed with the value because the number alone does not identify
        // the failing case.
        EXPECT_EQ(socket_fault(c.error), c.fault) << c.error.category().name() << " " << c.error.value();
    }
}

}  // namespace
}  // namespace OrvixWebSrv
