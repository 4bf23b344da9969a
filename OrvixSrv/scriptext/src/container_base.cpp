// The life of a script extension container: construction, the listeners it registers, the faces it shows the
// host (IExtensionProcess) and the endpoint (IExtensionProcessConnection), the stop and the shutdown.

#include <boost/asio/strand.hpp>

#include <exception>
#include <thread>
#include <utility>

#include "Helper/error_values.h"
#include "WebSrv/command_host.h"
#include "endpoint_link.h"
#include "process/child_process.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"
#include "scriptext/extension_container_base.h"
#include "scriptext/websocket_server.h"

namespace OrvixSrv {

namespace {

// Four threads can run jobs of one container at the same time, so shared fields sit behind mutexes
// or atomics, and the endpoint's events get a strand of their own.
constexpr unsigned kPoolThreads = 4;
constexpr int64_t kPoolStopLimitMs = 20000;
// The one configuration listener registration: every change below the domain, on change (0x10 to 0x80).
constexpr char kConfigListenerSettings[] = R"([{"flags": 240, "paths": ["*"]}])";
constexpr char kLocalAddress[] = "127.0.0.1";

// A host that does not implement the wanted interface gives a null pointer here, not an error,
// which is why the uses of `command_host_` below check it first.
ICommandHost* command_host_of(IOrvixSrvExtHost* host) { return dynamic_cast<ICommandHost*>(host); }
IInternalHost* internal_host_of(IOrvixSrvExtHost* host) { return dynamic_cast<IInternalHost*>(host); }

}  // namespace

ExtensionContainerBase::ExtensionContainerBase(GuardedDomainData const& data, IOrvixSrvExtHost* host,
                                               ContainerNames names)
    : ExtensionConfig(static_cast<IExtensionProcess*>(this), data), names_(names), host_(host),
      command_host_(command_host_of(host)), internal_host_(internal_host_of(host)), threading_(kPoolThreads) {}

// `shut_down_` is shared with `shutdown_container`, so whichever comes first does the teardown.
// After an unload the exchange returns true and only the event subscriptions are left to remove.
ExtensionContainerBase::~ExtensionContainerBase() {
    // No virtual operation may run from here on: a subclass that did not shut down is stopped without them.
    if (!shut_down_.exchange(true)) {
        // The pool stops before the child and the endpoint are taken away, the reverse of
        // `shutdown_container`, because its jobs may not call into an object whose subclass part
        // is already destroyed.
        threading_.stop(kPoolStopLimitMs, false);
        stop_process_and_server();
        std::vector<PendingRequest> finished;
        {
            MutexLock const lock(state_mutex_);
            finished = take_pending();
        }
        for (PendingRequest const& request : finished) complete(request, ResultPair(ErrorValue::FINISHED));
    }
    // The map is emptied under the lock and walked without it, so the host is not called while
    // `subscription_mutex_` is held. The host needs only the key; the id merely indexes the map.
    std::map<double, double> subscriptions;
    {
        MutexLock const lock(subscription_mutex_);
        subscriptions.swap(event_subscriptions_);
    }
    if (command_host_ != nullptr) {
        for (auto const& [id, key] : subscriptions)
            command_host_->unsubscribe_events(kContainerSubscriptionSocket, key);
    }
}

// The container must be owned by a `shared_ptr`: in the constructor or the destructor this throws
// std::bad_weak_ptr.
std::shared_ptr<ExtensionContainerBase> ExtensionContainerBase::strong_self() { return shared_from_this(); }

Context ExtensionContainerBase::domain_context() const {
    Context context = command_host_ != nullptr ? command_host_->server_context() : Context(kServerDomain);
    context.set_domain(domain_name());
    return context;
}

Context ExtensionContainerBase::init_context() const {
    MutexLock const lock(state_mutex_);
    return init_context_;
}

std::string ExtensionContainerBase::extension_path() const {
    MutexLock const lock(state_mutex_);
    return extension_path_;
}

Session ExtensionContainerBase::session() const {
    return command_host_ != nullptr ? command_host_->server_context().session() : Session();
}

// ---- ExtensionConfig

ResultPair ExtensionContainerBase::load(IOrvixSrvExtHost*, std::string const& directory) {
    set_state(DomainState::Loaded);
    MutexLock const lock(state_mutex_);
    extension_path_ = directory;
    return ResultPair();
}

// The listeners are registered in a chain: the first failure skips the remaining ones, and its
// error is what the caller gets.
ResultPair ExtensionContainerBase::init(Context const& context, Value const& settings) {
    char const* const name = context.domain();
    ErrorValue result =
        host_->register_listener(context, static_cast<IOrvixSrvAsyncRequestListener*>(this), name, nullptr);
    if (result == ErrorValue::SUCCESS) {
        Value config_settings;
        // The size less one leaves out the literal's terminating null character, which is not part
        // of the JSON text.
        config_settings.parse_json(kConfigListenerSettings, sizeof kConfigListenerSettings - 1);
        result = host_->register_listener(context, static_cast<IOrvixSrvConfigListener*>(this), name, &config_settings);
    }
    if (result == ErrorValue::SUCCESS) {
        result = host_->register_listener(context, static_cast<IOrvixSrvSessionListener*>(this), name, nullptr);
    }
    if (result == ErrorValue::SUCCESS) {
        result = host_->register_listener(context, static_cast<IOrvixSrvSubscriptionListener*>(this), name, nullptr);
    }
    {
        // Stored before the start job is posted, so that the job finds the context and the
        // settings in place.
        MutexLock const lock(state_mutex_);
        init_context_ = context;
        settings_ = settings;
    }
    create_file_watcher();
    // A delay of 0 moves the start onto the pool, so `init` returns without waiting for it. The
    // captured strong reference keeps the container alive until the job is gone.
    threading_.post_delayed(0, [self = strong_self()](TimerError error) { self->start_job(error); });
    return ResultPair(result);
}

ErrorValue ExtensionContainerBase::prepare_unload() {
    // The calls inside the domain leave first; from then on gated calls skip it.
    CallGate& gate = call_gate();
    std::chrono::milliseconds const limit =
        command_host_ != nullptr ? command_host_->shutdown_timeout() : std::chrono::milliseconds(10000);
    // On a timeout nothing has been closed or stopped yet: the container keeps running and the
    // unload can be tried again.
    if (!gate.try_lock_for(limit)) return ErrorValue::SESSION_TIMEOUT;
    // Closing while the gate is still held leaves no gap in which a new call could enter; the gate
    // is released again before the longer shutdown begins.
    gate.set_closed();
    gate.unlock();
    shutdown_container();
    return ErrorValue::SUCCESS;
}

// ---- IExtensionProcess

ResultPair ExtensionContainerBase::status() const {
    MutexLock const lock(status_mutex_);
    return status_;
}

String ExtensionContainerBase::status_text(int32_t code) const {
    return String(error_value_name(static_cast<ErrorValue>(code)));
}

// Repeating the call does no harm: `shutdown_container` returns early the second time and the
// answer is still SUCCESS.
ErrorValue ExtensionContainerBase::shutdown(Context const&) {
    shutdown_container();
    return ErrorValue::SUCCESS;
}

bool ExtensionContainerBase::debugger_attached() const { return (flags_.load() & kExtensionDebuggerAttached) != 0; }

// ---- IExtensionProcessConnection

void ExtensionContainerBase::on_error(std::string const& text) { log_output(domain_name(), text); }

// Building the `shared_ptr` from an expired weak pointer throws std::bad_weak_ptr; unlike
// `lock()`, it does not give null.
std::shared_ptr<IExtensionProcessConnection> ExtensionContainerBase::connection() {
    return std::static_pointer_cast<IExtensionProcessConnection>(
        std::shared_ptr<ExtensionContainerBase>(weak_from_this()));
}

// ---- The endpoint and the child

uint16_t ExtensionContainerBase::open_endpoint(std::size_t max_header_size) {
    boost::asio::ip::tcp::endpoint const address(boost::asio::ip::make_address(kLocalAddress), 0);
    auto strand = boost::asio::make_strand(*threading_.io_context());
    MutexLock const lock(state_mutex_);
    // Events of the endpoint replaced here are dropped from now on.
    uint64_t const generation = ++endpoint_generation_;
    // The server is handed only the bare pointer and does not keep the link alive; `server_link_`
    // is the owner, so it must be kept as long as events are wanted.
    auto link = std::make_shared<EndpointLink>(weak_from_this(), generation);
    if (server_) server_->stop();
    server_.reset();
    server_link_.reset();
    auto server = std::make_shared<WebsocketServer>(strand, address, link.get(), max_header_size);
    server->start();
    // Stored only once it has started: if binding throws, the old endpoint is already gone and
    // `server_` stays null.
    server_ = server;
    server_link_ = std::move(link);
    return server->port();
}

// The copy stays valid for the caller even if the endpoint is replaced meanwhile; it is null
// before the first open and after a stop.
std::shared_ptr<WebsocketServer> ExtensionContainerBase::endpoint() const {
    MutexLock const lock(state_mutex_);
    return server_;
}

void ExtensionContainerBase::set_process(std::shared_ptr<AsyncChildProcess> process) {
    std::shared_ptr<AsyncChildProcess> previous;
    {
        MutexLock const lock(process_mutex_);
        // The old child is only swapped out under the lock. Ending it there would make `child_id`
        // and `process` wait for the join.
        previous = std::exchange(process_, std::move(process));
    }
    // Its end joins its reader thread, whose handlers take no lock of ours but `status_mutex_`.
    previous.reset();
}

int ExtensionContainerBase::child_id() const {
    MutexLock const lock(process_mutex_);
    return process_ ? process_->id() : 0;
}

std::shared_ptr<AsyncChildProcess> ExtensionContainerBase::process() const {
    MutexLock const lock(process_mutex_);
    return process_;
}

// Polls until the connection is ready, the child is missing or has ended, or the time is up. The
// steady clock keeps changes of the system time from altering the limit.
bool ExtensionContainerBase::wait_until_ready() {
    auto const started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started <= timeouts_.ready) {
        {
            // Held for the check only, not for the sleep, so that a stop can take the child away
            // in between and thereby end the wait.
            MutexLock const lock(process_mutex_);
            if (connection_state_.load() == kReady || !process_ || !process_->running()) break;
        }
        std::this_thread::sleep_for(kReadyPoll);
    }
    // Read afresh instead of remembering why the loop ended, so a child that became ready at the
    // last moment still counts.
    return connection_state_.load() == kReady;
}

// The plain teardown the destructor can use: unlike `stop`, it sends the extension no shutdown
// call and leaves the pending requests to the caller.
void ExtensionContainerBase::stop_process_and_server() {
    std::shared_ptr<AsyncChildProcess> process;
    {
        MutexLock const lock(process_mutex_);
        process = std::move(process_);
    }
    if (process) process->terminate();
    process.reset();
    std::shared_ptr<WebsocketServer> server;
    {
        MutexLock const lock(state_mutex_);
        ++endpoint_generation_;
        server = std::move(server_);
        server_link_.reset();
    }
    if (server) server->stop();
}

// The order matters: the extension is told while its endpoint is still open, then the endpoint
// closes, the waiting requests finish, and the child is terminated last.
void ExtensionContainerBase::stop() {
    flags_.store(0);
    std::vector<PendingRequest> finished;
    std::shared_ptr<WebsocketServer> server;
    {
        MutexLock const lock(state_mutex_);
        // Sent under the lock, so that the endpoint cannot be replaced or removed between the
        // check and the call.
        if (server_) send_listener_call(kCallShutdown, init_context_, Value(), std::string(), nullptr);
        finished = take_pending();
        ++endpoint_generation_;
        server = std::move(server_);
        server_link_.reset();
    }
    if (server) server->stop();
    // Completed after the lock is released, from a list already detached from the container, so a
    // completion does not run with `state_mutex_` held by this thread.
    for (PendingRequest const& request : finished) {
        try {
            complete(request, ResultPair(ErrorValue::FINISHED));
        } catch (std::exception const&) {
            // One completion that throws does not keep the others from finishing.
        }
    }
    std::shared_ptr<AsyncChildProcess> process;
    {
        MutexLock const lock(process_mutex_);
        process = std::move(process_);
    }
    if (process) process->terminate();
}

void ExtensionContainerBase::shutdown_container() {
    // A second caller returns at once and does not wait for the first one to finish.
    if (shut_down_.exchange(true) || threading_.is_stopped()) return;
    set_state(DomainState::NotRunning);
    stop();
    // Comes after `stop`, so the pool is still there while the requests are completed and the
    // child ends.
    threading_.stop(kPoolStopLimitMs, false);
}

}  // namespace OrvixSrv
