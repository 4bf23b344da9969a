#pragma once

// One SSDP instance: it owns one Protocol, starts and stops it, renews its ssdp:alive announcement every 180
// seconds while it runs, forwards the service's state variables to it, and answers the M-SEARCH requests
// the Protocol hands up (search_answer.cpp).
//
// A search is answered only while the instance runs, only to a sender on a local subnet of the receiving
// address or on loopback, at most 20 times per sender and second, with MX held to 1-5 seconds and at most
// 64 delayed reply sets pending; stop cancels every pending timer. One forged datagram can thus make the
// server send no more than one reply set, and only into its own networks.
//
// Lock order: this lock, then the Protocol's state lock. Every timer's handler holds the instance, so the
// owner stops an instance (which cancels the timers) before it lets go of it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/mutex.h"
#include "protocol.h"

namespace OrvixSrv::Discovery {

// What the answer rule compares a search target with.
struct SearchIdentity {
    std::string uuid;
    std::string service_type;
    uint64_t version = 0;
    std::vector<std::string> notification_types;
};

// Whether a search for `search_target` (non-empty, as received) is answered by the device `identity`.
bool search_is_answered(std::string const& search_target, SearchIdentity const& identity);
// The MX header's value in seconds: 0 when absent, empty or not all digits, 2147483647 for larger numbers,
// then held to 1-5.
int32_t search_delay_limit(std::map<std::string, std::string> const& headers);

// Answers per sender within one second, forgetting senders whose second has passed.
class SenderBudget {
public:
    static constexpr uint32_t kAnswersPerSecond = 20;
    // Senders tracked at once; a new one beyond them is refused until older ones are forgotten.
    static constexpr std::size_t kMaxSenders = 1024;

    // Takes one answer of the sender's budget at `now`; false when it is spent.
    bool take(std::string const& sender, std::chrono::steady_clock::time_point now);
    void clear() noexcept { windows_.clear(); }

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        uint32_t answers = 0;
    };
    std::map<std::string, Window> windows_;
};

class Provider : public std::enable_shared_from_this<Provider> {
    struct Passkey {};

public:
    static constexpr std::size_t kMaxPendingReplies = 64;
    static constexpr int32_t kMaxSearchDelay = 5;
    static constexpr uint64_t kMinReplyDelayMs = 10;

    // An instance with its Protocol, not started.
    static std::shared_ptr<Provider> create(std::shared_ptr<boost::asio::io_context> io_context);
    Provider(Passkey, std::shared_ptr<boost::asio::io_context> io_context);
    // Stops the Protocol.
    ~Provider();
    Provider(Provider const&) = delete;
    Provider& operator=(Provider const&) = delete;

    void add_state_variable(std::string const& name, std::string const& value, std::string const& data_type)
        EXCLUDES(mutex_);
    void clear_state_variables() EXCLUDES(mutex_);

    // Starts the Protocol, announces at once and every 180 s from then on. The Protocol's exceptions pass to
    // the caller, and then nothing is announced.
    void start_protocol(std::vector<std::string> const& urls, std::string const& service_type, uint16_t port,
                        bool local, std::string const& presentation) EXCLUDES(mutex_);
    // Cancels the alive timer and every pending reply, then stops the Protocol (byebye, endpoints closed).
    // The same instance may be started again.
    void stop_protocol() EXCLUDES(mutex_);
    // The alive timer's handler of the current run: announces and arms the next wait. A cancelled wait, and
    // a wait that ended after the run it belongs to was stopped, do neither.
    void on_alive_timer(boost::system::error_code const& error) EXCLUDES(mutex_);
    // The Protocol's M-SEARCH handler (search_answer.cpp).
    void on_msearch(std::string const& message, std::string const& local_address, std::string const& sender_address,
                    uint16_t sender_port) EXCLUDES(mutex_);

    std::shared_ptr<Protocol> protocol() const EXCLUDES(mutex_);
    bool is_started() const EXCLUDES(mutex_);
    std::size_t pending_replies() const EXCLUDES(mutex_);

private:
    void init_protocol();
    void alive_due(boost::system::error_code const& error, uint64_t run) EXCLUDES(mutex_);
    void reply_due(boost::system::error_code const& error, std::shared_ptr<boost::asio::steady_timer> const& timer,
                   std::string const& local, std::string const& sender, uint16_t port, std::string const& target)
        EXCLUDES(mutex_);
    void cancel_timers() REQUIRES(mutex_);

    mutable Mutex mutex_;
    std::shared_ptr<boost::asio::io_context> io_context_ GUARDED_BY(mutex_);
    std::shared_ptr<boost::asio::steady_timer> alive_timer_ GUARDED_BY(mutex_);
    std::shared_ptr<Protocol> protocol_ GUARDED_BY(mutex_);
    // Between a successful start and the next stop.
    bool started_ GUARDED_BY(mutex_) = false;
    // Counts starts and stops: a handler of an earlier run finds another number and does nothing.
    uint64_t run_ GUARDED_BY(mutex_) = 0;
    // At most kMaxPendingReplies.
    std::set<std::shared_ptr<boost::asio::steady_timer>> reply_timers_ GUARDED_BY(mutex_);
    SenderBudget budget_ GUARDED_BY(mutex_);
};

}  // namespace OrvixSrv::Discovery
