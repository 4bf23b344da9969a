// How the server stops: the stop request with its exit status, the shutdown sequence that runs once on a
// thread of its own, the extension processes and the shutdown listeners called in parallel on private
// pools with their time limit, the shutdown log of a listener that did not finish, and the last step on the
// main thread that releases the domains and the storage extension.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/path_text.h"
#include "Helper/request_helpers.h"
#include "Helper/shared_library.h"
#include "Helper/threading.h"
#include "Helper/time_text.h"
#include "OrvixSrv/Time.h"
#include "config/extension_config.h"
#include "event_task.h"
#include "files/file_handler.h"
#include "host/ext_host.h"
#include "host/listener_call.h"

namespace OrvixSrv {

namespace {

constexpr char kShutdownTimeoutKey[] = "SHUTDOWNTIMEOUT";
constexpr char kInitTimeoutKey[] = "INITTIMEOUT";
constexpr char kStorageListenerName[] = "OrvixSqliteStorage";
constexpr char kShutdownFailName[] = "EXTENSION_SHUTDOWN_FAIL";
constexpr char kTimeoutLine[] = "] Timeout while shutting down extension ";

constexpr std::chrono::milliseconds kStopStartPause{100};
constexpr std::chrono::milliseconds kPendingPause{100};
constexpr std::chrono::milliseconds kStoppedPause{50};
constexpr std::chrono::milliseconds kPendingLogsLimit{2000};
constexpr int64_t kEndpointStopLimitMs = 5000;
constexpr int64_t kHostPoolJoinLimitMs = 5000;
constexpr int64_t kPrivatePoolJoinLimitMs = 1000;

using TaskList = std::vector<std::shared_ptr<EventTask>>;

template <typename F>
std::shared_ptr<EventTask> make_task(std::string name, F function) {
    return std::make_shared<EventTask>(std::make_shared<EventMethodImpl<F>>(std::move(function)), std::move(name));
}

// A time span of the server configuration as a limit: the default when 0 or not set, at most 2^32 - 1 ms.
std::chrono::milliseconds limit_or_default(int64_t milliseconds) {
    if (milliseconds <= 0) return ExtHost::kDefaultTimeout;
    return std::chrono::milliseconds(std::min<int64_t>(milliseconds, UINT32_MAX));
}

WaitLimit wait_limit(std::chrono::milliseconds limit) {
    return WaitLimit(static_cast<int32_t>(std::min<int64_t>(limit.count(), INT32_MAX)));
}

// Posts every task at once, then waits for each in turn with its own limit. The last task, in list order,
// that has not finished; null when all did.
std::shared_ptr<EventTask> run_tasks(Threading& pool, TaskList const& tasks, std::chrono::milliseconds limit) {
    for (std::shared_ptr<EventTask> const& task : tasks) pool.post([task] { task->run(); });
    return find_unfinished_task(tasks, wait_limit(limit));
}

// Every record of the type, whatever its domain's state.
std::vector<Listener> all_listeners(ListenerRegistry const& registry, ListenerType type) {
    return registry.read([type](ListenerMap const& map) {
        auto const found = map.find(type);
        return found != map.end() ? found->second : std::vector<Listener>();
    });
}

// One line of the shutdown log in the working directory; failures are ignored.
void write_shutdown_log(std::string const& name) {
    std::string const directory = Lifecycle::kShutdownLogDirectory;
    File::create_directories(directory);
    std::ofstream file(File::combine(directory, Lifecycle::kShutdownLogFile), std::ios::app | std::ios::binary);
    if (!file) return;
    file << Time::timestamp_to_iso8601(Timestamp::now().nanoseconds()) << kTimeoutLine << name << '\n';
}

}  // namespace

// ---- Timeouts of the server configuration

void Lifecycle::refresh_server_timeouts() {
    // Kept rather than read per call: every gated listener call (each request, each event delivery) asks
    // for SHUTDOWNTIMEOUT and would otherwise pay a configuration lookup for it.
    auto read = [this](char const* key) { return host_.get_value(key, kServerDomain).get_timespan().milliseconds(); };
    shutdown_timeout_ms_.store(read(kShutdownTimeoutKey));
    init_timeout_ms_.store(read(kInitTimeoutKey));
}

int64_t Lifecycle::shutdown_timeout_ms() const {
    if (!host_.is_active()) return 0;
    return shutdown_timeout_ms_.load();
}

std::chrono::milliseconds Lifecycle::init_timeout() const {
    if (!host_.is_active()) return ExtHost::kDefaultTimeout;
    return limit_or_default(init_timeout_ms_.load());
}

std::chrono::milliseconds Lifecycle::shutdown_timeout() const {
    if (!host_.is_active()) return ExtHost::kDefaultTimeout;
    return limit_or_default(shutdown_timeout_ms_.load());
}

// ---- Cancellables

void Lifecycle::register_cancellable(std::shared_ptr<ICancellable> object) {
    if (!object) return;
    MutexLock const lock(cancellables_mutex_);
    if (!cancellables_closed_) {
        cancellables_.push_back(std::move(object));
        return;
    }
    try {
        object->cancel();
    } catch (std::exception const&) {
        // A failed cancel changes nothing of the shutdown.
    }
}

void Lifecycle::clear_cancellables() {
    MutexLock const lock(cancellables_mutex_);
    cancellables_.clear();
}

// ---- stop

HostState Lifecycle::state_after_start() const {
    for (int check = 1;; ++check) {
        HostState const state = host_.host_state();
        if (state != HostState::Created && state != HostState::Starting) break;
        if (check >= kStopStartChecks) break;
        std::this_thread::sleep_for(kStopStartPause);
    }
    return host_.host_state();
}

bool Lifecycle::accepts_stop() {
    HostState const state = state_after_start();
    return state == HostState::Running || state == HostState::Stopping || state == HostState::Stopped;
}

bool Lifecycle::stop(int32_t exit_status) {
    HostState const state = state_after_start();
    stop_status_.exchange(exit_status);
    if (state == HostState::Stopping || state == HostState::Stopped) return true;
    if (state != HostState::Running) return false;
    // Not on the host pool: the shutdown stops it. Exactly one shutdown passes its state check.
    GuardedThread thread([this] { shutdown(); });
    thread.detach();
    return true;
}

// ---- shutdown

ErrorValue Lifecycle::shutdown() {
    {
        // The state first: a shutdown that already ran has stopped the pool, and a second call (the shell
        // after a one-shot run) is no failure.
        MutexLock const lock(state_mutex_);
        HostState const state = host_.host_state();
        if (state == HostState::Stopping || state == HostState::Stopped) return ErrorValue::SUCCESS;
        if (host_.pool_.is_stopped()) return ErrorValue::INVALID_POINTER;
    }
    // The counts of throttled refusals and failed logins not yet logged go out while events still reach the
    // event listeners, which take none once the server is stopping: a client that stops guessing just before
    // the stop must not leave its trace in the counts alone.
    host_.connected_sessions().flush_refusal_logs(true);
    host_.events().await_deliveries(kPendingLogsLimit);
    {
        // Exactly one shutdown goes on from here.
        MutexLock const lock(state_mutex_);
        HostState const state = host_.host_state();
        if (state == HostState::Stopping || state == HostState::Stopped) return ErrorValue::SUCCESS;
        host_.exchange_state(HostState::Stopping);
    }
    std::chrono::milliseconds const timeout = shutdown_timeout();

    {
        MutexLock const lock(cancellables_mutex_);
        cancellables_closed_ = true;
        for (std::shared_ptr<ICancellable> const& object : cancellables_) {
            try {
                object->cancel();
            } catch (std::exception const&) {
                // Ignored: the others are cancelled all the same.
            }
        }
        cancellables_.clear();
    }

    host_.server_to_server_.stop();
    {
        MutexLock const lock(discovery_mutex_);
        if (discovery_) {
            discovery_->stop();
            discovery_.reset();
        }
    }
    host_.config_handler_.stop_endpoints(0, true, kEndpointStopLimitMs);

    // Loads and unloads still running finish first; a retrying process start is told to give up sooner.
    for (int pass = 0; pass < kShutdownPendingPasses; ++pass) {
        if (pass > 0) std::this_thread::sleep_for(kPendingPause);
        std::shared_ptr<IDomain> pending;
        bool found = false;
        {
            MutexLock const lock(host_.domains_.mutex());
            for (auto const& [name, entry] : host_.domains_.entries()) {
                if (entry.status != DomainEntryStatus::Pending) continue;
                found = true;
                pending = entry.domain;
                break;
            }
        }
        if (!found) break;
        if (pending) {
            if (IExtensionProcess* const process = pending->process()) process->reset_retry();
        }
    }

    prepare_extension_processes_for_shutdown();

    // The extensions' routes leave the file handler.
    if (host_.file_handler_) {
        for (Listener const& record : all_listeners(host_.listeners_, ListenerType::Script)) {
            host_.file_handler_->remove_domain_listeners(record.name);
        }
        for (Listener const& record : all_listeners(host_.listeners_, ListenerType::Export)) {
            host_.file_handler_->erase_export_listener(record.name);
        }
        for (ListenerType const type : {ListenerType::Http, ListenerType::AsyncHttp}) {
            for (Listener const& record : all_listeners(host_.listeners_, type)) {
                if (record.domain == nullptr || record.domain->state() == DomainState::Initialized) {
                    host_.file_handler_->erase_http_listener(record.name);
                }
            }
        }
    }

    // Releases the main thread's wait; the rest still runs here.
    host_.pool_.stop(kHostPoolJoinLimitMs, false);

    // Right before the shutdown listeners: a debugger that an extension process reported keeps no wait open.
    release_debugger_waits();
    call_and_wait_for_shutdown_listeners(timeout);

    std::vector<std::shared_ptr<IDomain>> domains;
    {
        MutexLock const lock(host_.domains_.mutex());
        for (auto const& [name, entry] : host_.domains_.entries()) {
            if (entry.domain) domains.push_back(entry.domain);
        }
    }
    for (std::shared_ptr<IDomain> const& domain : domains) {
        if (ExtensionConfig* const config = domain_extension_config(*domain)) config->prepare_unload();
    }

    host_.exchange_state(HostState::Stopped);
    return ErrorValue::SUCCESS;
}

void Lifecycle::prepare_extension_processes_for_shutdown() {
    std::chrono::milliseconds const timeout = shutdown_timeout();
    Threading pool(kShutdownPoolThreads);
    std::vector<std::pair<std::string, std::shared_ptr<IDomain>>> processes;
    {
        MutexLock const lock(host_.domains_.mutex());
        for (auto const& [name, entry] : host_.domains_.entries()) {
            if (entry.domain && entry.domain->process() != nullptr) processes.emplace_back(name, entry.domain);
        }
    }
    TaskList tasks;
    for (auto const& [process_name, process_domain] : processes) {
        // Named copies: clang 14 does not let a lambda capture a structured binding.
        tasks.push_back(make_task(process_name, [name = process_name, domain = process_domain] {
            Context const context(name.c_str());
            domain->process()->shutdown(context);
        }));
    }
    run_tasks(pool, tasks, timeout);
    pool.stop(kPrivatePoolJoinLimitMs, true);
}

void Lifecycle::release_debugger_waits() {
    std::vector<std::shared_ptr<IDomain>> processes;
    {
        MutexLock const lock(host_.domains_.mutex());
        for (auto const& [name, entry] : host_.domains_.entries()) {
            if (entry.domain && entry.domain->process() != nullptr) processes.push_back(entry.domain);
        }
    }
    // Outside the registry mutex, like every call into a domain.
    for (std::shared_ptr<IDomain> const& domain : processes) domain->process()->release_debugger_wait();
}

void Lifecycle::call_and_wait_for_shutdown_listeners(std::chrono::milliseconds timeout) {
    Threading pool(kShutdownPoolThreads);
    // The default event extension's event listener is looked up in a copy too: the registry is emptied next.
    std::vector<Listener> const shutdown_listeners = all_listeners(host_.listeners_, ListenerType::Shutdown);
    std::vector<Listener> const event_listeners = all_listeners(host_.listeners_, ListenerType::Event);
    // A nested write (RECURSION) leaves the registry as it is.
    host_.listeners_.write([](ListenerMap* map, UpdateIndex) {
        map->clear();
        return ErrorValue::SUCCESS;
    });
    std::string const event_extension = host_.config_access().default_event_extension();

    std::chrono::milliseconds const gate_limit(shutdown_timeout_ms());
    TaskList early;
    TaskList late;
    for (Listener const& record : shutdown_listeners) {
        auto task = make_task(record.name, [record, gate_limit] {
            Context const context(record.name.c_str());
            gated_invoke<IOrvixSrvShutdownListener, ErrorValue>(
                record, gate_limit, [&](IOrvixSrvShutdownListener& listener) { return listener.on_shutdown(context); });
        });
        bool const last =
            record.name == kStorageListenerName || (!event_extension.empty() && record.name == event_extension);
        (last ? late : early).push_back(std::move(task));
    }

    if (std::shared_ptr<EventTask> const unfinished = run_tasks(pool, early, timeout)) {
        std::string const& name = unfinished->name();
        write_shutdown_log(name);
        std::optional<Listener> event_listener;
        for (Listener const& record : event_listeners) {
            if (record.name == event_extension) {
                event_listener = record;
                break;
            }
        }
        if (event_listener && !event_extension.empty()) {
            Context const context(host_.system_context_);
            Message message(context, Severity::Error, kShutdownFailName);
            message.set_domain(kServerDomain);
            message.set_time_raised(Timestamp::now());
            message.parameters().set_type(ValueType::Map).get_object().insert("0", Value(name));
            Event const event = event_from_message(context, message);
            gated_invoke<IOrvixSrvEventListener, ErrorValue>(
                *event_listener, shutdown_timeout(),
                [&](IOrvixSrvEventListener& listener) { return listener.on_change(context, event, String()); });
        }
    }
    run_tasks(pool, late, timeout);
    pool.stop(kPrivatePoolJoinLimitMs, true);
}

// ---- finish_stop

void Lifecycle::finish_stop() {
    while (host_.host_state() != HostState::Stopped) std::this_thread::sleep_for(kStoppedPause);
    host_.server_to_server_.stop();
    host_.tray_pipes_.reset();

    // Taken out under the registry mutex and destroyed after it: the domains' and the storage's own code
    // runs without the registry's lock.
    DomainRegistry::Map domains;
    IOrvixSrvStorageExt* storage = nullptr;
    Library::ModuleHandle library = nullptr;
    host_.config_access().set_config_storage(nullptr);
    {
        MutexLock const lock(host_.domains_.mutex());
        domains.swap(host_.domains_.entries());
        storage = std::exchange(host_.storage_, nullptr);
        library = std::exchange(host_.storage_library_, nullptr);
    }
    domains.clear();
    storage_adapter_.reset();
    delete storage;
    // The library itself stays mapped until the process ends, which follows this step: its own copy of the
    // helper library keeps objects for the life of the process, which an unload would strand.
    static_cast<void>(library);

    host_.events_.clear_event_subscriptions();
    host_.requests().clear_session_tables();
}

}  // namespace OrvixSrv
