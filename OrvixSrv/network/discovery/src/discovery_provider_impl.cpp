// The discovery provider: the listeners it follows, the delayed start of its two SSDP instances and what
// they publish.

#include "discovery_provider_impl.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "Helper/encoding.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/host_facts.h"
#include "Helper/log.h"
#include "Helper/net_address.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "OrvixSrv/Records.h"
#include "WebSrv/command_host.h"
#include "discovery_host.h"
#include "discovery_texts.h"
#include "objects/subscription_information.h"
#include "provider.h"
#include "requests/request_data.h"

namespace OrvixSrv {

namespace asio = boost::asio;
using Discovery::Provider;

namespace {

constexpr char kPayload[] = "payload";
constexpr char kEnglish[] = "en";
constexpr char kUrlSeparator[] = ",";
constexpr char kStringType[] = "string";
constexpr char kIntegerType[] = "integer";

// The ids of discovery's subscriptions: negative, so that the host's own numbering (from 1 up) never
// meets them.
std::atomic<int64_t> g_subscription_ids{0};

Value text_member(char const* text) { return Value(text); }

// One operand of the filter: comparison("name", "START_WEBSRV") gives a struct with path "name",
// comparator "==" and value "START_WEBSRV".
Value comparison(char const* path, char const* value) {
    Value entry;
    ObjectView const members = entry.set_type(ValueType::Struct).get_object();
    members.insert("path", text_member(path));
    members.insert("comparator", text_member("=="));
    members.insert("value", text_member(value));
    return entry;
}

// The operator is an element of its own, placed between the two operands it joins.
Value logic(char const* word) {
    Value entry;
    entry.set_type(ValueType::Struct).get_object().insert("logic", text_member(word));
    return entry;
}

// domain == "OrvixSrv" AND (name == START_WEBSRV OR name == STOP_WEBSRV), in the filter's JSON form.
Value web_server_filter() {
    // The two name tests form a vector of their own, which becomes the third element of the outer
    // one; flattened into it, the OR would no longer be grouped apart from the AND.
    Value names;
    names.set_type(ValueType::Vector).get_vector() << comparison("name", Discovery::kWebServerStarted) << logic("OR")
                                                   << comparison("name", Discovery::kWebServerStopped);
    Value filter;
    filter.set_type(ValueType::Vector).get_vector()
        << comparison("domain", kServerDomain) << logic("AND") << std::move(names);
    return filter;
}

std::string parameter_text(ConstValueRef parameters, char const* key) {
    return Strings::value_to_text(parameters[key]);
}

// The texts of platform errors are UTF-8 here; older peers' bytes are read as the Windows code page.
void log_failure(std::exception const& error) {
    Log(Severity::Error, Discovery::kLogError, kServerDomain) << Encoding::utf8_or_cp1252(error.what());
}

}  // namespace

// The subscriber the host holds: it passes events on while the provider exists.
class DiscoveryProvider::Impl::EventRelay final : public IOrvixEvent {
public:
    explicit EventRelay(std::weak_ptr<Impl> target) : target_(std::move(target)) {}

    void on_event(std::shared_ptr<RequestData> const& event) override {
        // The locked pointer keeps the provider alive until the call returns, even when its owner
        // lets go of it meanwhile.
        if (std::shared_ptr<Impl> const target = target_.lock()) target->on_event(event);
    }
    std::string locale() const override { return kEnglish; }
    Session session() const override {
        std::shared_ptr<Impl> const target = target_.lock();
        return target ? target->session() : Session();
    }

private:
    std::weak_ptr<Impl> const target_;
};

// ---- DiscoveryProvider, the host's handle

DiscoveryProvider::DiscoveryProvider(ICommandHost& host, std::string product_version,
                                     std::shared_ptr<asio::io_context> context)
    : impl_(std::make_shared<Impl>(host, std::move(context))) {
    // Moves the state from Constructed to Created; start() does nothing in any other state than
    // Created.
    impl_->store_version(std::move(product_version));
}

DiscoveryProvider::~DiscoveryProvider() = default;

void DiscoveryProvider::start() { impl_->start(); }

// The change is only posted, so port() and uses_alternate_port() report the old port until the I/O
// context has run the job.
void DiscoveryProvider::set_discovery_mode(bool alternate) { impl_->post_mode(alternate); }

void DiscoveryProvider::stop() { impl_->stop(); }

bool DiscoveryProvider::is_running() const { return impl_->is_running(); }

bool DiscoveryProvider::uses_alternate_port() const { return impl_->port() != kStandardPort; }

uint16_t DiscoveryProvider::port() const { return impl_->port(); }

// ---- Impl

DiscoveryProvider::Impl::Impl(ICommandHost& host, std::shared_ptr<asio::io_context> io_context)
    : host_(host), io_context_(std::move(io_context)) {}

DiscoveryProvider::Impl::~Impl() {
    // The helpers below require the lock. Neither of them may come to use shared_from_this, which
    // throws once destruction has begun.
    MutexLock const lock(mutex_);
    stop_locked();
    end_subscription();
}

void DiscoveryProvider::Impl::store_version(std::string version) {
    MutexLock const lock(mutex_);
    if (state_ != DiscoveryState::Constructed) return;
    version_ = std::move(version);
    state_ = DiscoveryState::Created;
}

void DiscoveryProvider::Impl::start() {
    MutexLock const lock(mutex_);
    // A second start() is a no-op, so there is one subscription per provider at most.
    if (state_ != DiscoveryState::Created) return;
    SubscriptionInformation info;
    ResultPair const parsed = info.set_filter(ConstValueRef(web_server_filter()));
    // Both throws leave the state at Created and relay_ empty, so start() can be called again; the
    // next attempt takes a fresh id.
    if (parsed.result() != ErrorValue::SUCCESS) throw HmiSrvException(parsed.result(), "");
    // The relay gets a weak pointer: a strong one would let the host's subscription keep the
    // provider alive, and the destructor that ends the subscription would not run.
    auto relay = std::make_shared<EventRelay>(weak_from_this());
    // Counted up first and then negated: the first subscription in the process is -1, the second
    // -2.
    double const id = -static_cast<double>(++g_subscription_ids);
    info.id = id;
    info.listener_keepalive = relay;
    ErrorValue const subscribed = host_.subscribe_events(relay.get(), info);
    if (subscribed != ErrorValue::SUCCESS) throw HmiSrvException(subscribed, "");
    // Stored only after the host has accepted; a set relay_ is what tells end_subscription that
    // there is something to end.
    relay_ = std::move(relay);
    subscription_id_ = id;
    state_ = DiscoveryState::Subscribed;
}

void DiscoveryProvider::Impl::end_subscription() {
    // Lets the destructor call this again after a stop that has already ended the subscription.
    if (!relay_) return;
    host_.unsubscribe_events(ICommandHost::kInternalSubscriptionSocket, subscription_id_);
    relay_.reset();
    subscription_id_ = 0;
}

void DiscoveryProvider::Impl::post_mode(bool alternate) {
    std::shared_ptr<asio::io_context> context;
    uint64_t epoch = 0;
    {
        MutexLock const lock(mutex_);
        context = io_context_;
        // Taken at posting time for comparison when the job runs: a job posted at epoch 0 finds
        // epoch_ at 1 if a stop came between, and is dropped.
        epoch = epoch_;
    }
    std::shared_ptr<Impl> self = shared_from_this();
    asio::post(*context, [self, alternate, epoch] { self->apply_mode(alternate, epoch); });
}

void DiscoveryProvider::Impl::apply_mode(bool alternate, uint64_t epoch) {
    MutexLock const lock(mutex_);
    // A stop that came after the mode change was posted has the last word.
    if (epoch != epoch_) return;
    // Stored before the state test, so a mode set before start() is remembered, and a start
    // already waiting on the timer uses the new port, because port_ is read when the timer fires.
    port_ = alternate ? kAlternatePort : kStandardPort;
    if (state_ != DiscoveryState::Subscribed && state_ != DiscoveryState::Stopped) return;
    // Must precede update: in Starting, stop_instances returns at once, so the new instances are
    // neither stopped nor moved to Restarting before their first start.
    state_ = DiscoveryState::Starting;
    network_ = Provider::create(io_context_);
    local_ = Provider::create(io_context_);
    // Forced, because update otherwise ignores the Starting state.
    update(true);
}

bool DiscoveryProvider::Impl::is_running() const {
    MutexLock const lock(mutex_);
    // The pause of a restart counts as running, while the wait before a first start does not.
    return state_ == DiscoveryState::Running || state_ == DiscoveryState::Restarting;
}

uint16_t DiscoveryProvider::Impl::port() const {
    MutexLock const lock(mutex_);
    return port_;
}

// ---- Events of the web server

void DiscoveryProvider::Impl::on_event(std::shared_ptr<RequestData> const& event) {
    if (!event) return;
    auto const group = event->command_groups.find(kServerDomain);
    if (group == event->command_groups.end() || group->second.empty()) return;
    // Only the first command of the server domain's group is looked at.
    Command const* const command = std::as_const(group->second)[0];
    if (command == nullptr) return;
    ConstValueRef const read = command->read_value();
    // The payload is looked up by key, so anything but a struct or map is dropped first.
    if (read.type() != ValueType::Struct && read.type() != ValueType::Map) return;
    ConstValueRef const payload = read[kPayload];
    if (payload.type() != ValueType::Message) return;
    on_web_server_event(payload.get_message());
}

std::string DiscoveryProvider::Impl::locale() const { return kEnglish; }

Session DiscoveryProvider::Impl::session() const { return host_.server_context().session(); }

void DiscoveryProvider::Impl::on_web_server_event(ConstMessageView const& message) {
    char const* const name_text = message.name();
    // A string_view must not be built from a null pointer, so a message without a name is compared
    // as empty text and ignored.
    std::string_view const name = name_text != nullptr ? name_text : "";
    bool const started = name == Discovery::kWebServerStarted;
    if (!started && name != Discovery::kWebServerStopped) return;
    ConstValueRef const parameters = message.parameters();
    std::string const url = parameter_text(parameters, "2") + "://" + parameter_text(parameters, "0") + ":" +
                            parameter_text(parameters, "1");
    MutexLock const lock(mutex_);
    if (started) {
        urls_.insert(url);
    } else {
        urls_.erase(url);
    }
    // The set changes in every state, but a restart follows only in Running; in Subscribed,
    // Starting or Stopped the URL just waits for the next start.
    update(false);
}

// ---- Restarts

bool DiscoveryProvider::Impl::announced_matches() const {
    // A repeated start event for a known URL leaves the set equal to the announced one and so
    // causes no restart.
    return state_ == DiscoveryState::Running && announced_ && *announced_ == urls_;
}

void DiscoveryProvider::Impl::update(bool force) {
    if (!force && state_ != DiscoveryState::Running && state_ != DiscoveryState::Restarting) return;
    if (announced_matches()) return;
    // A start is pending already; it takes the URL set of the moment it runs.
    if (state_ == DiscoveryState::Restarting) return;
    try {
        stop_instances();
        // The first change of a burst sets the time and later ones do not push it back: with
        // changes at 0 s and 1 s, one start at 3 s covers both.
        schedule_start();
    } catch (std::exception const& error) {
        log_failure(error);
    }
}

void DiscoveryProvider::Impl::schedule_start() {
    if (start_timer_) {
        start_timer_->cancel();
        start_timer_.reset();
    }
    auto timer = std::make_shared<asio::steady_timer>(*io_context_, Discovery::kStartDelay);
    start_timer_ = timer;
    std::shared_ptr<Impl> self = shared_from_this();
    // The handler owns the provider and the timer. Holding the timer also keeps its address from
    // being reused, which the pointer comparison in on_start_timer relies on.
    timer->async_wait([self, timer](boost::system::error_code const& error) { self->on_start_timer(error, timer); });
}

void DiscoveryProvider::Impl::on_start_timer(boost::system::error_code const& error,
                                             std::shared_ptr<asio::steady_timer> const& timer) {
    // A cancelled wait still calls its handler, with this error; it leaves before taking the lock.
    if (error == asio::error::operation_aborted) return;
    MutexLock const lock(mutex_);
    // A wait that ended just before a newer one replaced it, or before a stop.
    if (timer != start_timer_) return;
    start_timer_.reset();
    if (announced_matches() || state_ == DiscoveryState::Stopped) return;
    try {
        std::vector<std::string> const list(urls_.begin(), urls_.end());
        // Recorded before the instances start, as the set that later events are compared with.
        announced_ = urls_;

        std::vector<std::string> local_urls = select_urls(list, true);
        if (local_urls.empty()) local_urls = loopback_from_wildcards(list);
        // The local instance runs on the loopback URLs but publishes the whole list as its
        // endpoints; the network instance publishes just the URLs it runs on.
        start_instance(true, local_, local_urls, Strings::join(list, kUrlSeparator));

        std::vector<std::string> const network_urls = select_urls(list, false);
        start_instance(false, network_, network_urls, Strings::join(network_urls, kUrlSeparator));
    } catch (std::exception const& failure) {
        log_failure(failure);
    }
    // Reached after a failed start too. The same URL set is then not tried again by itself; a
    // changed set or a stop followed by a mode change brings the next attempt.
    state_ = DiscoveryState::Running;
}

std::vector<std::string> DiscoveryProvider::Impl::select_urls(std::vector<std::string> const& urls, bool loopback) {
    std::vector<std::string> selected;
    for (std::string const& url : urls) {
        // One comparison serves both selections: a URL that is no loopback endpoint gives false
        // and matches loopback == false, so each URL lands in exactly one of the two lists.
        if ((Net::is_loopback_endpoint(url) != Net::kAddressNone) == loopback) selected.push_back(url);
    }
    return selected;
}

std::vector<std::string> DiscoveryProvider::Impl::loopback_from_wildcards(std::vector<std::string> const& urls) {
    std::vector<std::string> rewritten;
    for (std::string const& url : urls) {
        if (Net::wildcard_kind(url) != Net::kAddressNone) rewritten.push_back(Net::wildcard_to_loopback(url));
    }
    return rewritten;
}

void DiscoveryProvider::Impl::start_instance(bool local, std::shared_ptr<Provider> const& instance,
                                             std::vector<std::string> const& urls, std::string const& joined) {
    // Without URLs the instance stays unstarted although the state becomes Running, so
    // stop_instances may later call stop_protocol on an instance that was not started.
    if (urls.empty() || !instance) return;
    Log(Severity::Info, local ? Discovery::kLogStartLocal : Discovery::kLogStartNetwork, kServerDomain)
        << joined << std::to_string(port_);
    // Caught per instance, so that a failing local start does not keep the network one from
    // starting.
    try {
        // The variables are set before the protocol starts, so they are in place when it begins to
        // announce.
        publish_state_variables(*instance, local, joined);
        instance->start_protocol(urls, Discovery::kServiceType, port_, local, std::string());
    } catch (std::exception const& error) {
        log_failure(error);
    }
}

void DiscoveryProvider::Impl::publish_state_variables(Provider& instance, bool local, std::string const& joined) {
    // The same instance is started again after each restart, so the values of the previous run
    // have to go first.
    instance.clear_state_variables();
    instance.add_state_variable("endpoints", joined, kStringType);
    instance.add_state_variable("architecture", Net::platform_name(), kStringType);
    // The local instance publishes "localhost" and does not ask the system for its name.
    instance.add_state_variable("hostname", local ? std::string(Discovery::kLocalHostName) : Discovery::host_name(),
                                kStringType);
    instance.add_state_variable("version", version_, kStringType);
    instance.add_state_variable("is_local", local ? "1" : "0", kIntegerType);
}

void DiscoveryProvider::Impl::stop_instances() {
    // The instances have been made but not started yet, so there is nothing to stop or log.
    if (state_ == DiscoveryState::Starting) return;
    if (network_) {
        Log(Severity::Info, Discovery::kLogStopNetwork, kServerDomain);
        network_->stop_protocol();
    }
    if (local_) {
        Log(Severity::Info, Discovery::kLogStopLocal, kServerDomain);
        local_->stop_protocol();
    }
    // With nothing announced the pending start goes ahead even if the set returns to its old
    // content: a URL removed and added again within 3 s still ends in a start.
    announced_.reset();
    state_ = DiscoveryState::Restarting;
}

// ---- Stop

void DiscoveryProvider::Impl::stop() {
    MutexLock const lock(mutex_);
    stop_locked();
    if (host_.is_stopping()) end_subscription();
}

void DiscoveryProvider::Impl::stop_locked() {
    // Nothing has been started in these states, and leaving Created untouched keeps a later
    // start() possible.
    if (state_ == DiscoveryState::Created || state_ == DiscoveryState::Constructed) return;
    // Makes mode changes that are posted but not yet run out of date.
    ++epoch_;
    if (start_timer_) {
        start_timer_->cancel();
        // Cancelling cannot recall a wait that has already ended; its handler then finds
        // start_timer_ different from its own timer and returns.
        start_timer_.reset();
    }
    try {
        stop_instances();
    } catch (std::exception const& error) {
        log_failure(error);
    }
    // Released even when stopping threw; apply_mode makes new instances for the next start.
    network_.reset();
    local_.reset();
    // Overwrites the Restarting that stop_instances leaves behind, which would otherwise make
    // update wait for a start that is not pending.
    state_ = DiscoveryState::Stopped;
}

// ---- What the tests look at

DiscoveryState DiscoveryProvider::Impl::state() const {
    MutexLock const lock(mutex_);
    return state_;
}

std::set<std::string> DiscoveryProvider::Impl::urls() const {
    MutexLock const lock(mutex_);
    // Returns a copy, since the set may change as soon as the lock is released.
    return urls_;
}

std::shared_ptr<Provider> DiscoveryProvider::Impl::network_instance() const {
    MutexLock const lock(mutex_);
    // The caller shares ownership, so the instance outlives a stop for as long as the pointer is
    // held; it is null while no instances exist.
    return network_;
}

std::shared_ptr<Provider> DiscoveryProvider::Impl::local_instance() const {
    MutexLock const lock(mutex_);
    return local_;
}

}  // namespace OrvixSrv
