// Keeping a script extension's child running: the start job with its retries, the restart after a disconnect
// or after a change of a setting that needs one, and the watching of the extension's files that reloads the
// domain when they change.

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/server_names.h"
#include "WebSrv/command_host.h"
#include "process/child_process.h"
#include "scriptext/extension_container_base.h"
#include "scriptext/websocket_server.h"

namespace OrvixSrv {

namespace {

constexpr char kMaxReloadsKey[] = "extensionHostMaxReloads";
constexpr char kReloadIntervalKey[] = "extensionHostReloadInterval";
constexpr char kReloadAutomaticallyKey[] = "extensionHostReloadAutomatically";
constexpr char kWatcherIntervalKey[] = "extensionHostFileSystemWatcherInterval";

// Both defaults also replace a configured 0, so neither a limit of zero retries nor an interval of
// zero can be set.
constexpr int32_t kDefaultMaxReloads = 10;
constexpr int64_t kDefaultReloadIntervalMs = 10000;
// A run that lasted longer than this counts as good: the restart after it comes quickly.
constexpr int64_t kGoodRunNs = 1000000000;
// How long a child whose connection ended is given to end by itself before it is ended.
constexpr std::chrono::milliseconds kChildEndGrace{1000};

constexpr char kDomainInitialized[] = "DOMAIN_INITIALIZED";
constexpr char kReloadDomain[] = "RELOAD_DOMAIN";

constexpr char kFailedToStart[] = "Failed to start extension: ";
constexpr char kTooManyRetries[] = "Too many retries";
constexpr char kStartException[] = "Exception when trying to start extension: ";
constexpr char kWatcherInitFailed[] = "File watcher init failed.";
constexpr char kWatcherReinitFailed[] = "File watcher re-init failed.";
constexpr char kWatcherFailed[] = "File watcher failed.";
constexpr char kDisconnected[] = "Websocket disconnected";

// Taken from the steady clock, so a change of the system time cannot make a run look longer or
// shorter than it was.
int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A value of another type reads as 0, which the callers take as "not set" (the reload interval) or
// "off" (the watcher interval).
int64_t milliseconds_of(Value const& value) {
    return value.type() == ValueType::Timespan ? value.get_timespan().milliseconds() : 0;
}

// Clears the mark of a running start job however the job ends.
class LaunchMark {
public:
    explicit LaunchMark(std::atomic<bool>& mark) : mark_(mark) {}
    ~LaunchMark() { mark_.store(false); }
    LaunchMark(LaunchMark const&) = delete;
    LaunchMark& operator=(LaunchMark const&) = delete;

private:
    std::atomic<bool>& mark_;
};

}  // namespace

// The limit counts retries after the first start. With 10, start_job() launches at the counts 0 to
// 10, so the eleventh failure in a row raises the count to 11 and the next job gives up.
int32_t ExtensionContainerBase::max_reloads() {
    int32_t const limit = host_->get_config_value(domain_context(), kMaxReloadsKey).get_int32();
    return limit != 0 ? limit : kDefaultMaxReloads;
}

int64_t ExtensionContainerBase::reload_interval_ms() {
    int64_t const interval = milliseconds_of(host_->get_config_value(domain_context(), kReloadIntervalKey));
    return interval != 0 ? interval : kDefaultReloadIntervalMs;
}

// Anything but a Bool reads as false: without the setting a disconnect leaves the domain not
// running.
bool ExtensionContainerBase::reload_automatically() {
    Value const value = host_->get_config_value(domain_context(), kReloadAutomaticallyKey);
    return value.type() == ValueType::Bool && value.get_bool();
}

// A result without text is logged with the message of its error code, so the line still tells a
// reason.
void ExtensionContainerBase::log_failure(char const* prefix, ResultPair const& failure) {
    std::string text = failure.text() != nullptr ? failure.text() : "";
    if (text.empty()) text = error_value_message(failure.result(), false);
    log_error(domain_name(), prefix + Encoding::utf8_or_cp1252(text));
}

// ---- The start job

void ExtensionContainerBase::schedule_start(int64_t delay_ms) {
    // A delay of 0 asks this method to choose; another value, such as the one after a settings
    // change, is used as it is. The choice is the reload interval, shortened to quick_restart only
    // when no failed start is counted and the last such restart is more than a second ago. With an
    // interval of 10000 ms, a child lost after 5 s comes back after at most quick_restart, one
    // lost after 0.4 s waits the full 10 s.
    if (threading_.is_stopped()) return;
    if (delay_ms == 0) {
        delay_ms = reload_interval_ms();
        if (restart_count_.load() == 0) {
            int64_t const now = steady_nanoseconds();
            // The new time is stored whichever delay is chosen, so the next call measures from
            // this restart and not from the last quick one.
            int64_t const previous = last_restart_time_.exchange(now);
            if (now - previous > kGoodRunNs) delay_ms = std::min<int64_t>(delay_ms, timeouts_.quick_restart.count());
        }
    }
    threading_.post_delayed(delay_ms, [self = strong_self()](TimerError error) { self->start_job(error); });
}

// Runs on the pool when the delay of schedule_start() has passed. A launch that returns a failure
// is counted and retried; an exception is logged and ends the job without either.
void ExtensionContainerBase::start_job(TimerError error) {
    if (error != TimerError::Expired || threading_.is_stopped() || shut_down_.load()) return;
    // One start at a time: a start that fails schedules its own retry.
    if (launching_.exchange(true)) return;
    LaunchMark const mark(launching_);
    try {
        if (restart_count_.load() > max_reloads()) {
            log_error(domain_name(), kTooManyRetries);
            set_state(DomainState::NotRunning);
            return;
        }
        // A ready connection counts only while both the child and the endpoint are there. If one
        // of them is gone, the state is stale and is reset before the launch.
        if (connection_state_.load() == kReady) {
            bool running = false;
            {
                // The two locks are taken one after the other, never nested, so this check adds no
                // lock order to keep.
                MutexLock const lock(process_mutex_);
                running = process_ && process_->running();
            }
            bool listening = false;
            {
                MutexLock const lock(state_mutex_);
                listening = server_ != nullptr;
            }
            if (running && listening) return;
            connection_state_.store(kNotConnected);
        }
        ResultPair const result = launch();
        if (result.result() != ErrorValue::SUCCESS) {
            log_failure(kFailedToStart, result);
            // Counted before scheduling: with a count above 0, schedule_start() skips the quick
            // restart and waits the full reload interval.
            restart_count_.fetch_add(1);
            schedule_start(0);
            return;
        }
        // A good start forgets the earlier failures, so the next disconnect has all its retries
        // again and may restart quickly.
        restart_count_.store(0);
        host_->reset_temporary_events(domain_context());
        Context const server = command_host_ != nullptr ? command_host_->server_context() : Context(kServerDomain);
        Message message(server, Severity::Info, kDomainInitialized);
        message.set_time_raised(Timestamp::now());
        ValueRef const parameters = message.parameters();
        parameters.ensure_object().insert("domain", Value(domain_name()));
        host_->send(server, static_cast<ConstMessageView>(message), EventLifetime::Persistent);
        // A shutdown that came during the start keeps its state.
        if (!shut_down_.load()) set_state(DomainState::Initialized);
    } catch (std::exception const& failure) {
        log_error(domain_name(), std::string(kStartException) + failure.what());
    }
}

// Opens the time in which on_stderr_line() writes straight into status_, and drops what an earlier
// run left there. launch_child() calls it before anything can fail.
void ExtensionContainerBase::begin_start() {
    MutexLock const lock(status_mutex_);
    status_ = ResultPair();
    stderr_candidate_.reset();
    starting_ = true;
}

// A line the child wrote to stderr during the start outranks the general failure text: after
// "SyntaxError: ..." the result stays SYNTAX and "Unable to connect to websocket" is not used. A
// start that succeeded clears the status, so warnings written on the way do not count as a
// failure.
ResultPair ExtensionContainerBase::end_start(std::optional<std::string> const& failure) {
    MutexLock const lock(status_mutex_);
    starting_ = false;
    if (!failure) {
        status_ = ResultPair();
    } else if (status_.result() == ErrorValue::SUCCESS) {
        status_ = ResultPair(ErrorValue::UNEXPECTED, *failure);
    }
    return status_;
}

// ---- Disconnects

void ExtensionContainerBase::on_disconnect(std::string const& reason) {
    log_output(domain_name(), reason.empty() ? std::string(kDisconnected) : kDisconnected + (": " + reason));
    // Set first, so that on_request() refuses new requests while the child is waited for and torn
    // down.
    connection_state_.store(kNotConnected);
    // Must come before stop(): the child gets the chance to end by itself, and its last error line
    // can still be taken as the status.
    note_child_end();
    stop();
    if (reload_automatically()) {
        schedule_start(0);
    } else {
        set_state(DomainState::NotRunning);
    }
}

// Only logs. The connection state, the child and the requests in flight stay as they are.
void ExtensionContainerBase::note_refused_admission(std::string const& reason) {
    log_output(domain_name(), reason.empty() ? std::string(kDisconnected) : kDisconnected + (": " + reason));
}

// Turns the last stderr line of a running child into the container's status, but only if the child
// ended within the grace. The candidate is dropped in both cases, so an old warning is not blamed
// for a later end.
void ExtensionContainerBase::note_child_end() {
    bool ended = false;
    {
        MutexLock const lock(process_mutex_);
        if (process_) {
            // Its output is read to the end meanwhile, so the last line of a crash has arrived.
            std::error_code failure;
            // Waits under process_mutex_ but not under status_mutex_, which on_stderr_line() needs
            // to record the lines that arrive during the wait.
            process_->wait_for_exit(kChildEndGrace, failure);
            ended = !failure;
        }
    }
    MutexLock const lock(status_mutex_);
    if (ended && stderr_candidate_) status_ = *stderr_candidate_;
    stderr_candidate_.reset();
}

// ---- Configuration changes

ResultPair ExtensionContainerBase::on_change(Context const& context, char const* path, char const*) {
    // An empty or null path means the whole configuration changed, which is passed on to the
    // child; a single key matters only if it needs a restart or sets the watcher's interval.
    std::string const key = path != nullptr ? path : "";
    if (key.empty()) {
        MutexLock const lock(state_mutex_);
        config_ = host_->get_config_value(context, "");
        // Before the connection is ready nothing is sent here, as on_connect() sends the
        // configuration itself.
        if (connection_state_.load() == kReady && config_.type() != ValueType::Null) {
            send_listener_call(kCallConfig, init_context_, config_, request_context_text(context, false), nullptr);
        }
        return ResultPair();
    }
    if (requires_restart(key)) {
        if (connection_state_.load() == kNotConnected) return ResultPair();
        // The extension is not told; its requests in flight end as at any other stop.
        stop_process_and_server();
        connection_state_.store(kNotConnected);
        std::vector<PendingRequest> finished;
        {
            // Taken under the lock but completed after it: done() runs foreign code, which may
            // come back with a new request that needs state_mutex_.
            MutexLock const lock(state_mutex_);
            finished = take_pending();
        }
        for (PendingRequest const& request : finished) {
            // One response that throws must not keep the others from being ended.
            try {
                complete(request, ResultPair(ErrorValue::FINISHED));
            } catch (std::exception const&) {}
        }
        schedule_start(timeouts_.settings_restart.count());
        return ResultPair();
    }
    if (key == kWatcherIntervalKey) {
        {
            MutexLock const lock(state_mutex_);
            watch_interval_ms_ = milliseconds_of(host_->get_config_value(domain_context(), kWatcherIntervalKey));
        }
        bool valid = false;
        {
            MutexLock const lock(watcher_mutex_);
            valid = file_watcher_ && file_watcher_valid_;
        }
        if (!valid) log_output(domain_name(), kWatcherReinitFailed);
        // Each tick carries its chain's number. If the counter goes from 3 to 4, a tick of chain 3
        // still waiting finds 4 and ends, so a change of the interval never leaves two chains
        // scanning side by side.
        uint64_t const chain = watch_chain_.fetch_add(1) + 1;
        threading_.post([self = strong_self(), chain] { self->watch_tick(chain); });
    }
    return ResultPair();
}

// ---- File watching

void ExtensionContainerBase::create_file_watcher() {
    // The directory the extension was loaded from, where its child runs from.
    std::string const directory = extension_path();
    bool valid = false;
    {
        MutexLock const lock(watcher_mutex_);
        file_watcher_.reset();
        file_watcher_ = std::make_unique<File::FileWatcher>(directory, ignore_patterns());
        // An empty directory leaves the watcher invalid, and every tick then reports a failure
        // instead of scanning.
        file_watcher_valid_ = !directory.empty() && file_watcher_->initialize();
        valid = file_watcher_valid_;
    }
    if (!valid) log_output(domain_name(), kWatcherInitFailed);
}

void ExtensionContainerBase::watch_tick(uint64_t chain) {
    // A newer chain took over.
    if (chain != watch_chain_.load()) return;
    uint32_t changes = 0;
    {
        MutexLock const lock(watcher_mutex_);
        changes = file_watcher_ && file_watcher_valid_ ? file_watcher_->scan() : File::WatchChange::Failed;
    }
    watch_scans_.fetch_add(1);
    // A failed scan is logged and the chain goes on; a change asks for the reload and ends the
    // chain.
    if (changes == File::WatchChange::Failed) {
        log_output(domain_name(), kWatcherFailed);
    } else if ((changes & (File::WatchChange::Added | File::WatchChange::Modified | File::WatchChange::Removed)) != 0) {
        raise_reload_domain();
        return;
    }
    int64_t interval = 0;
    {
        MutexLock const lock(state_mutex_);
        interval = watch_interval_ms_;
    }
    // An interval of 0, also the result of a setting that is no Timespan, ends the chain after
    // this one scan.
    if (interval < 1) return;
    threading_.post_delayed(interval, [self = strong_self(), chain](TimerError error) {
        // A pool that stops ends the chain.
        if (error == TimerError::Aborted && self->threading_.is_stopped()) return;
        self->watch_tick(chain);
    });
}

// Only announces the wish, with the domain's name as payload; the reload itself is left to whoever
// handles the event.
void ExtensionContainerBase::raise_reload_domain() {
    Context const server = command_host_ != nullptr ? command_host_->server_context() : Context(kServerDomain);
    Event event(server, kReloadDomain);
    event.set_payload(Value(domain_name()));
    host_->send(server, static_cast<ConstEventView>(event), EventLifetime::Persistent);
}

}  // namespace OrvixSrv
