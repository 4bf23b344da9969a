#pragma once

// The discovery provider's state: the endpoint URLs of the running listeners, the two SSDP instances and the
// delayed start that coalesces a burst of listener changes into one restart. Every operation runs under one
// lock, which is held while instances start and stop (lock order: this lock, the instance's, the Protocol's
// and the endpoints').
//
// The host holds its event subscription by a plain pointer. The subscribed object is a small relay that
// holds this object weakly, and every copy of the subscription record keeps the relay alive; so an event on
// its way when the provider goes finds the relay and nothing behind it. The subscription is ended when the
// provider is destroyed, and at a stop while the host is stopping; a stop for DISCOVERY 0 keeps it, so that
// the URL set still follows the listeners for a later start.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/mutex.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Session.h"
#include "WebSrv/orvix_event.h"
#include "network/discovery_provider.h"

namespace OrvixSrv {

namespace Discovery {
class Provider;
}  // namespace Discovery

enum class DiscoveryState : uint8_t {
    Constructed = 0,  // made, version not stored
    Created = 1,      // version stored, not listening to the web server
    Subscribed = 2,   // listening; no instances
    Starting = 3,     // both instances made, the first start waits on the start timer
    Running = 4,      // instances started on the announced URL set
    Restarting = 5,   // instances stopped, a start waits on the start timer
    Stopped = 6,      // instances stopped and released; the URL set still follows the listeners
};

class DiscoveryProvider::Impl : public IOrvixEvent, public std::enable_shared_from_this<DiscoveryProvider::Impl> {
public:
    Impl(ICommandHost& host, std::shared_ptr<boost::asio::io_context> io_context);
    ~Impl() override;

    // Constructed -> Created.
    void store_version(std::string version) EXCLUDES(mutex_);
    // Created -> Subscribed: the subscription to START_WEBSRV and STOP_WEBSRV of the server domain.
    void start() EXCLUDES(mutex_);
    // The posted job of set_discovery_mode: stores the port; in Subscribed or Stopped makes both instances and
    // schedules their start. A job posted before the last stop (an older `epoch`) does nothing.
    void apply_mode(bool alternate, uint64_t epoch) EXCLUDES(mutex_);
    // Every state but Created -> Stopped.
    void stop() EXCLUDES(mutex_);
    bool is_running() const EXCLUDES(mutex_);
    uint16_t port() const EXCLUDES(mutex_);
    // Posts apply_mode onto the I/O context with the number of stops so far, and returns at once.
    void post_mode(bool alternate) EXCLUDES(mutex_);

    // ---- IOrvixEvent
    void on_event(std::shared_ptr<RequestData> const& event) override;
    std::string locale() const override;
    Session session() const override;

    // A START_WEBSRV or STOP_WEBSRV message: the listener's URL joins or leaves the URL set.
    void on_web_server_event(ConstMessageView const& message) EXCLUDES(mutex_);

    // ---- What the tests look at
    DiscoveryState state() const EXCLUDES(mutex_);
    std::set<std::string> urls() const EXCLUDES(mutex_);
    std::shared_ptr<Discovery::Provider> network_instance() const EXCLUDES(mutex_);
    std::shared_ptr<Discovery::Provider> local_instance() const EXCLUDES(mutex_);

    // The URLs of the list whose host is a loopback address, in list order.
    static std::vector<std::string> select_urls(std::vector<std::string> const& urls, bool loopback);
    // The wildcard URLs of the list with the loopback address of their family in place of the wildcard.
    static std::vector<std::string> loopback_from_wildcards(std::vector<std::string> const& urls);

private:
    class EventRelay;

    void update(bool force) REQUIRES(mutex_);
    bool announced_matches() const REQUIRES(mutex_);
    void schedule_start() REQUIRES(mutex_);
    void on_start_timer(boost::system::error_code const& error, std::shared_ptr<boost::asio::steady_timer> const& timer)
        EXCLUDES(mutex_);
    void start_instance(bool local, std::shared_ptr<Discovery::Provider> const& instance,
                        std::vector<std::string> const& urls, std::string const& joined) REQUIRES(mutex_);
    void publish_state_variables(Discovery::Provider& instance, bool local, std::string const& joined) REQUIRES(mutex_);
    void stop_instances() REQUIRES(mutex_);
    void stop_locked() REQUIRES(mutex_);
    void end_subscription() REQUIRES(mutex_);

    ICommandHost& host_;

    mutable Mutex mutex_;
    std::shared_ptr<Discovery::Provider> network_ GUARDED_BY(mutex_);
    std::shared_ptr<Discovery::Provider> local_ GUARDED_BY(mutex_);
    std::shared_ptr<boost::asio::io_context> io_context_ GUARDED_BY(mutex_);
    std::string version_ GUARDED_BY(mutex_);
    uint16_t port_ GUARDED_BY(mutex_) = kStandardPort;
    std::set<std::string> urls_ GUARDED_BY(mutex_);
    std::optional<std::set<std::string>> announced_ GUARDED_BY(mutex_);
    std::shared_ptr<boost::asio::steady_timer> start_timer_ GUARDED_BY(mutex_);
    DiscoveryState state_ GUARDED_BY(mutex_) = DiscoveryState::Constructed;
    uint64_t epoch_ GUARDED_BY(mutex_) = 0;
    // The subscribed relay and the id it is kept under; empty while there is no subscription.
    std::shared_ptr<EventRelay> relay_ GUARDED_BY(mutex_);
    double subscription_id_ GUARDED_BY(mutex_) = 0;
};

}  // namespace OrvixSrv
