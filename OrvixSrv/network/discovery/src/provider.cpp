// One SSDP instance's life: the Protocol it owns, its start and stop, and the alive announcements.

#include "provider.h"

#include <utility>

#include <boost/asio/error.hpp>

#include "discovery_texts.h"

namespace OrvixSrv::Discovery {

namespace asio = boost::asio;

namespace {

// Now plus the interval, held at the clock's end instead of wrapping round.
asio::steady_timer::time_point after(std::chrono::steady_clock::duration interval) {
    using Clock = asio::steady_timer::clock_type;
    Clock::time_point const now = Clock::now();
    // Compares with the room left instead of adding first, since the sum itself could overflow.
    // With the end at 100 and now at 90, an interval of 10 or more gives 100 and one of 9 gives
    // 99.
    if (interval >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + interval;
}

}  // namespace

std::shared_ptr<Provider> Provider::create(std::shared_ptr<asio::io_context> io_context) {
    auto provider = std::make_shared<Provider>(Passkey{}, std::move(io_context));
    // A separate step because weak_from_this yields nothing inside the constructor; the owning
    // shared_ptr must exist first.
    provider->init_protocol();
    return provider;
}

Provider::Provider(Passkey, std::shared_ptr<asio::io_context> io_context) : io_context_(std::move(io_context)) {}

void Provider::init_protocol() {
    // The Protocol holds the instance only weakly: the instance owns the Protocol, not the other way round.
    std::weak_ptr<Provider> const weak = weak_from_this();
    auto protocol = std::make_shared<Protocol>(
        [weak](std::string const& message, std::string const& local, std::string const& sender, uint16_t port) {
            // When the instance is already going away the lock fails and the datagram is dropped.
            if (std::shared_ptr<Provider> const self = weak.lock()) self->on_msearch(message, local, sender, port);
        });
    MutexLock const lock(mutex_);
    protocol_ = std::move(protocol);
}

Provider::~Provider() {
    std::shared_ptr<Protocol> protocol;
    {
        MutexLock const lock(mutex_);
        cancel_timers();
        protocol = std::move(protocol_);
    }
    // Null when init_protocol failed before storing it. The explicit stop is needed because the
    // endpoints' handlers keep a started Protocol alive.
    if (protocol) protocol->stop();
}

void Provider::add_state_variable(std::string const& name, std::string const& value, std::string const& data_type) {
    MutexLock const lock(mutex_);
    protocol_->add_state_variable(name, value, data_type);
}

void Provider::clear_state_variables() {
    MutexLock const lock(mutex_);
    protocol_->clear_state_variables();
}

void Provider::start_protocol(std::vector<std::string> const& urls, std::string const& service_type, uint16_t port,
                              bool local, std::string const& presentation) {
    uint64_t run = 0;
    {
        MutexLock const lock(mutex_);
        protocol_->start(urls, io_context_, service_type, presentation, local, port);
        // Reached only if the Protocol's start did not throw.
        started_ = true;
        run = ++run_;
    }
    // Plays the part of a first wait that ended normally. It runs after the block because
    // alive_due takes the mutex itself; a stop in between changes run_, and nothing is announced.
    alive_due(boost::system::error_code(), run);
}

void Provider::on_alive_timer(boost::system::error_code const& error) {
    uint64_t run = 0;
    {
        MutexLock const lock(mutex_);
        run = run_;
    }
    alive_due(error, run);
}

void Provider::alive_due(boost::system::error_code const& error, uint64_t run) {
    if (error == asio::error::operation_aborted) return;
    MutexLock const lock(mutex_);
    // A wait that had ended before a stop could cancel it must not announce or re-arm a stopped instance.
    if (!started_ || run != run_) return;
    protocol_->send_alive();
    if (!alive_timer_) alive_timer_ = std::make_shared<asio::steady_timer>(*io_context_);
    // Setting a new expiry cancels a wait still pending on this timer, whose handler then gets
    // operation_aborted and returns. So one chain of renewals remains.
    alive_timer_->expires_at(after(kAliveInterval));
    std::shared_ptr<Provider> self = shared_from_this();
    alive_timer_->async_wait([self, run](boost::system::error_code const& ended) { self->alive_due(ended, run); });
}

void Provider::stop_protocol() {
    std::shared_ptr<Protocol> protocol;
    {
        MutexLock const lock(mutex_);
        cancel_timers();
        started_ = false;
        ++run_;
        budget_.clear();
        protocol = protocol_;
    }
    // Outside the mutex, because Protocol::stop waits for a datagram handler in progress, and that
    // may be on_msearch waiting for this mutex.
    protocol->stop();
}

// Cancelling does not reach a handler that is already queued with a success code. For replies,
// emptying the set covers that case: reply_due no longer finds its timer and sends nothing.
void Provider::cancel_timers() {
    if (alive_timer_) {
        alive_timer_->cancel();
        alive_timer_.reset();
    }
    for (std::shared_ptr<asio::steady_timer> const& timer : reply_timers_) timer->cancel();
    reply_timers_.clear();
}

std::shared_ptr<Protocol> Provider::protocol() const {
    MutexLock const lock(mutex_);
    return protocol_;
}

bool Provider::is_started() const {
    MutexLock const lock(mutex_);
    return started_;
}

std::size_t Provider::pending_replies() const {
    MutexLock const lock(mutex_);
    return reply_timers_.size();
}

}  // namespace OrvixSrv::Discovery
