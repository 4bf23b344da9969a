// The TCP link to the message router: one socket per port, frames as pyx_wire/frames.h writes them, and poll
// with a deadline for every wait, so that a request never waits longer than its port's timeout.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "pyx_wire/router_address.h"
#include "router_connection.h"

namespace ZtPyx {

namespace {

using Clock = std::chrono::steady_clock;

// How long opening a port may wait for the router to accept the connection.
constexpr int kConnectTimeoutMs = 2000;

// The loopback addresses are the only routers: the router is a local service.
bool router_socket_address(std::string_view text, sockaddr_storage& address, socklen_t& size) {
    std::optional<Wire::RouterAddress> const router = Wire::parse_router_address(text, false);
    if (!router) return false;
    // Zeroing first leaves the members not set below, such as the IPv6 scope id and flow
    // information, at 0.
    std::memset(&address, 0, sizeof address);
    if (router->ipv6) {
        auto* const v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(router->port);
        v6->sin6_addr = in6addr_loopback;
        size = sizeof(sockaddr_in6);
    } else {
        auto* const v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(router->port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof(sockaddr_in);
    }
    return true;
}

// Whole milliseconds left, rounded down, as poll takes them: 2.9 ms gives 2. A passed deadline
// gives 0, because a negative timeout would make poll wait for ever; the cap at 0x7FFFFFFF keeps a
// very long timeout from turning negative in the cast.
int remaining_ms(Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
}

// Waits for `events` on the socket until the deadline: true when they came.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // The time left is worked out anew on each turn, so a wait broken off by a signal does not
        // start again with its full time.
        int const ready = ::poll(&entry, 1, remaining_ms(deadline));
        // poll also reports errors and hang-ups that `events` did not ask for, so the caller's
        // next socket call has to tell readiness from failure.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Owns the socket and closes it when destroyed. It has no lock: the caller must run one exchange
// at a time, because the byte stream and pending_ carry over from one exchange to the next.
class TcpRouterConnection final : public RouterConnection {
public:
    explicit TcpRouterConnection(int fd) : fd_(fd) {}
    ~TcpRouterConnection() override { ::close(fd_); }
    TcpRouterConnection(TcpRouterConnection const&) = delete;
    TcpRouterConnection& operator=(TcpRouterConnection const&) = delete;

    ExchangeOutcome exchange(Wire::Request const& request, Wire::Reply& reply, uint32_t timeout_ms) override {
        // One deadline covers sending and receiving: if sending takes 300 ms of a 1000 ms timeout,
        // 700 ms remain for the answer.
        Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<uint8_t> const frame = Wire::encode(request);
        ExchangeOutcome const sent = send_all(frame, deadline);
        if (sent != ExchangeOutcome::Answered) return sent;
        for (;;) {
            // A frame may already wait in the buffer, the rest of one that came too late for an earlier request.
            if (std::optional<std::size_t> const size = Wire::frame_size(pending_); size && pending_.size() >= *size) {
                // A size of 0 passes the length test whatever the buffer holds, and erasing 0
                // bytes would never get past it, so the connection is given up.
                if (*size == 0) return ExchangeOutcome::Lost;
                std::vector<uint8_t> const whole(pending_.begin(),
                                                 pending_.begin() + static_cast<std::ptrdiff_t>(*size));
                // The frame leaves the buffer before it is judged, so one that is dropped below is
                // not met again; bytes of a following frame stay.
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*size));
                Wire::Reply decoded;
                if (!Wire::decode(whole, decoded)) return ExchangeOutcome::Lost;
                // An answer to an earlier request that timed out: it is dropped and the buffer
                // looked at again before any waiting.
                if (decoded.invoke_id != request.invoke_id) continue;
                reply = std::move(decoded);
                return ExchangeOutcome::Answered;
            }
            if (!wait_for(fd_, POLLIN, deadline)) return ExchangeOutcome::TimedOut;
            uint8_t buffer[64 * 1024];
            ssize_t const got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0) return ExchangeOutcome::Lost;
            if (got < 0) {
                // The socket may have nothing to read even after poll returned; the loop then
                // waits for what is left of the time.
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return ExchangeOutcome::Lost;
            }
            pending_.insert(pending_.end(), buffer, buffer + got);
        }
    }

private:
    // Answered here means only that the whole frame was handed to the socket. The socket does not
    // block, so a send may take part of the frame; `sent` marks where the next one goes on.
    ExchangeOutcome send_all(std::vector<uint8_t> const& frame, Clock::time_point deadline) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            // MSG_NOSIGNAL turns a connection closed by the router into an error code; otherwise
            // SIGPIPE would by default end the whole process.
            ssize_t const wrote = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (wrote > 0) {
                sent += static_cast<std::size_t>(wrote);
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(fd_, POLLOUT, deadline)) return ExchangeOutcome::TimedOut;
                continue;
            }
            return ExchangeOutcome::Lost;
        }
        return ExchangeOutcome::Answered;
    }

    int const fd_;
    // Bytes received but not yet taken as a frame; they outlive an exchange so that a
    // half-received frame can be completed by the next one.
    std::vector<uint8_t> pending_;
};

}  // namespace

std::unique_ptr<RouterConnection> connect_tcp_router(std::string_view text) {
    sockaddr_storage address;
    socklen_t size = 0;
    if (!router_socket_address(text, address, size)) return nullptr;
    int const fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Sends small request frames at once instead of holding them back to be joined with later
    // data.
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), size) != 0) {
        int error = errno;
        // A non-blocking connect usually reports EINPROGRESS. Writability then only says that the
        // attempt has ended; SO_ERROR tells how, with 0 for connected and, for example,
        // ECONNREFUSED when nothing listens.
        if (error == EINPROGRESS &&
            wait_for(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs))) {
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        } else if (error == EINPROGRESS) {
            error = ETIMEDOUT;
        }
        if (error != 0) {
            ::close(fd);
            return nullptr;
        }
    }
    return std::make_unique<TcpRouterConnection>(fd);
}

}  // namespace ZtPyx
