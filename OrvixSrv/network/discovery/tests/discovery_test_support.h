#pragma once

// What the discovery tests share: the mark of the test's own network namespace, in which alone anything is
// sent to the SSDP group (tests/in_network_namespace.sh makes it: loopback with multicast, and one end of a
// veth pair, orvixd0, with 10.201.0.1/24 and 10.202.0.1/24); plain UDP sockets of a peer with waits that
// are ceilings; the header lines of a received message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/http_request_text.h"
#include "patience.h"

namespace OrvixSrv::Discovery::testing {

using OrvixSrv::Testing::eventually;
using OrvixSrv::Testing::kPatience;

inline constexpr char kGroup[] = "239.255.255.250";
// The addresses of the namespace's veth end, on two subnets.
inline constexpr char kVethAddress[] = "10.201.0.1";
inline constexpr char kOtherVethAddress[] = "10.202.0.1";

inline bool in_test_namespace() {
    char const* const mark = std::getenv("ORVIX_TEST_NETNS");
    return mark != nullptr && std::string_view(mark) == "1";
}

// Group traffic outside the test's own namespace would reach the machine's real networks.
#define SKIP_OUTSIDE_TEST_NAMESPACE()                                                                                  \
    do {                                                                                                               \
        if (!::OrvixSrv::Discovery::testing::in_test_namespace()) {                                                    \
            GTEST_SKIP() << "sends to the SSDP group: runs only in the test's own network namespace";                  \
        }                                                                                                              \
    } while (false)

struct Datagram {
    std::string text;
    std::string sender;
    uint16_t port = 0;
};

// The header lines of an SSDP message, names upper-cased.
inline std::map<std::string, std::string> headers_of(std::string const& message) {
    return Http::parse_header_lines(message);
}

inline sockaddr_in socket_address(std::string const& address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
        throw std::runtime_error("bad address " + address);
    return result;
}

// A peer's UDP socket.
class PeerSocket {
public:
    // Bound to (address, port); group datagrams it sends leave through the interface of `address` and are
    // looped back to this host's members.
    static PeerSocket sender(std::string const& address, uint16_t port = 0) {
        PeerSocket socket;
        in_addr interface_address = socket_address(address, 0).sin_addr;
        socket.option(IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
        int const loop = 1;
        socket.option(IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        socket.bind(address, port);
        return socket;
    }
    // A member of the group on the interface of `interface_address`, bound to (group, port).
    static PeerSocket member(uint16_t port, std::string const& interface_address) {
        PeerSocket socket;
        int const reuse = 1;
        socket.option(SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        int const own_only = 0;
        socket.option(IPPROTO_IP, IP_MULTICAST_ALL, &own_only, sizeof own_only);
        socket.bind(kGroup, port);
        ip_mreq membership{};
        membership.imr_multiaddr = socket_address(kGroup, 0).sin_addr;
        membership.imr_interface = socket_address(interface_address, 0).sin_addr;
        socket.option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
        return socket;
    }

    PeerSocket(PeerSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PeerSocket& operator=(PeerSocket&&) = delete;
    ~PeerSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    uint16_t port() const {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        return ntohs(bound.sin_port);
    }

    void send_to(std::string const& text, std::string const& address, uint16_t port) const {
        sockaddr_in const destination = socket_address(address, port);
        ssize_t const sent = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr const*>(&destination),
                                      sizeof destination);
        if (sent != static_cast<ssize_t>(text.size())) throw std::runtime_error("sendto failed");
    }

    // The next datagram, or none when `limit` passes first.
    std::optional<Datagram> receive(std::chrono::milliseconds limit = kPatience) const {
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::string buffer(65536, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t const received =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(received));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        return Datagram{buffer, text, ntohs(from.sin_port)};
    }
    // `count` datagrams; fewer when the ceiling passes first.
    std::vector<Datagram> receive(std::size_t count, std::chrono::milliseconds limit = kPatience) const {
        std::vector<Datagram> received;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (received.size() < count) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::optional<Datagram> next = receive(left);
            if (!next) break;
            received.push_back(std::move(*next));
        }
        return received;
    }
    // Whatever has arrived by now, without waiting.
    std::vector<Datagram> drain() const {
        std::vector<Datagram> received;
        while (std::optional<Datagram> next = receive(std::chrono::milliseconds(0)))
            received.push_back(std::move(*next));
        return received;
    }

private:
    PeerSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
    }
    void option(int level, int name, void const* value, socklen_t size) const {
        if (::setsockopt(fd_, level, name, value, size) != 0) throw std::runtime_error("setsockopt failed");
    }
    void bind(std::string const& address, uint16_t port) const {
        sockaddr_in const local = socket_address(address, port);
        if (::bind(fd_, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0) {
            throw std::runtime_error("bind failed: " + std::string(std::strerror(errno)));
        }
    }

    int fd_;
};

struct HttpAnswer {
    std::string head;  // up to and with the CR LF of the last header line
    std::string body;
};

// The answer to one request over a TCP connection of its own, read until the server closes.
inline HttpAnswer http_get(std::string const& address, uint16_t port, std::string const& request) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in const destination = socket_address(address, port);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&destination), sizeof destination) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (;;) {
            ssize_t const got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    std::size_t const end = text.find("\r\n\r\n");
    if (end == std::string::npos) return {text, ""};
    return {text.substr(0, end + 2), text.substr(end + 4)};
}

// An M-SEARCH request with the given header lines (each "NAME: value").
inline std::string search_request(std::vector<std::string> const& lines) {
    std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n";
    for (std::string const& line : lines) text += line + "\r\n";
    return text + "\r\n";
}

}  // namespace OrvixSrv::Discovery::testing
