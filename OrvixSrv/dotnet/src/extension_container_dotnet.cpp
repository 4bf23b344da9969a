/*
 * Brings a .NET extension domain from loading to ready in three phases: prepare the process,
 * initialise it, commit the configuration. The host's calls to load, init and commit_config only
 * store their input or post a job, and the work runs on the container's own pool. Each phase has a
 * flag and a stored input under one mutex, so whichever of the two arrives last starts the next
 * phase. Failures therefore show up later, through the log and the domain state, and not in the
 * return value of the call. Stopping sets a flag under the mutex that also guards the current
 * process, which keeps a retry from starting a new one.
 */
#include "dotnet/extension_container_dotnet.h"

#include <exception>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "Helper/server_names.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Time.h"
#include "WebSrv/command_host.h"
#include "config/config_committer.h"
#include "dotnet/extension_process_dotnet.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

constexpr char kLogInitError[] = "EXTENSION_INIT_ERROR";
constexpr char kDomainInitialized[] = "DOMAIN_INITIALIZED";
constexpr char kExtensionLoad[] = "EXTENSION_LOAD";
constexpr char kRetryAborted[] = "Retry aborted";
constexpr char kTooManyRetries[] = "Too many retries";
constexpr char kInitAborted[] = "Init aborted";
constexpr char kCommitAborted[] = "Commit config aborted";
constexpr int64_t kContainerPoolStopMs = 5000;

// Tells whether a setting can be read as a count. Text such as "3" does not qualify, so the caller
// falls back to its default.
bool is_number(ValueType type) {
    return type == ValueType::Int || type == ValueType::Int64 || type == ValueType::UInt32 ||
           type == ValueType::UInt64 || type == ValueType::Double;
}

// "extensionHostReloadInterval": a time span (or its ISO 8601 text); not set, 10 s.
int64_t reload_interval_ms(Value const& value) {
    // A plain number is not taken as milliseconds: 5000 as an integer matches neither branch and
    // gives the default, as does text that does not parse.
    if (value.type() == ValueType::Timespan) return value.get_timespan().milliseconds();
    if (value.type() == ValueType::String) {
        Timespan span;
        ResultPair parsed;
        parse_timespan_value(parsed, ConstValueRef(value), span, 0, "");
        if (parsed.result() == ErrorValue::SUCCESS) return span.milliseconds();
    }
    return ExtensionContainerDotnet::kDefaultReloadIntervalMs;
}

}  // namespace

// The cast gives null when the host is null or does not implement ICommandHost, and server_context
// then falls back to kServerDomain.
ExtensionContainerDotnet::ExtensionContainerDotnet(GuardedDomainData const& creator, IOrvixSrvExtHost* host,
                                                   IConfigCommitter* committer)
    : ExtensionConfig(this, creator), host_(host), command_host_(dynamic_cast<ICommandHost*>(host)),
      committer_(committer) {}

ExtensionContainerDotnet::~ExtensionContainerDotnet() {
    // The pool stops before the members are released, because its jobs read the stored contexts,
    // settings and process.
    container_pool_.stop(kContainerPoolStopMs, false);
    {
        MutexLock const lock(commit_mutex_);
        commit_changes_.reset();
        commit_context_.reset();
    }
    {
        MutexLock const lock(init_mutex_);
        init_settings_.reset();
        init_context_.reset();
    }
    // Declared outside the locked block so that the process, if this was its last owner, is
    // destroyed after the mutex is released. Its destructor runs the whole cleanup, which can wait
    // for the session and the child.
    std::shared_ptr<ExtensionProcessDotnet> last;
    {
        MutexLock const lock(process_mutex_);
        last = std::move(process_);
    }
}

std::shared_ptr<ExtensionContainerDotnet> make_dotnet_container(GuardedDomainData const& creator,
                                                                IOrvixSrvExtHost* host, IConfigCommitter* committer) {
    return std::make_shared<ExtensionContainerDotnet>(creator, host, committer);
}

// Returns a shared copy, so a caller can go on using the process without the lock even when a
// retry replaces it meanwhile.
std::shared_ptr<ExtensionProcessDotnet> ExtensionContainerDotnet::current_process() const {
    MutexLock const lock(process_mutex_);
    return process_;
}

Context ExtensionContainerDotnet::server_context() const {
    return command_host_ != nullptr ? command_host_->server_context() : Context(kServerDomain);
}

void ExtensionContainerDotnet::log_init_error(Severity severity, char const* code, std::string const& text) const {
    Log(severity, kLogInitError, kServerDomain) << std::string(domain_name()) << std::string(code) << text;
}

// Ends the start for good: the error is logged and the domain becomes Invalid. A failure that will
// still be retried is logged as a warning in prepare_with_retry and leaves the state alone.
void ExtensionContainerDotnet::fail(char const* code, std::string const& text) {
    log_init_error(Severity::Error, code, text);
    set_state(DomainState::Invalid);
}

// ---- The phases

ResultPair ExtensionContainerDotnet::load(IOrvixSrvExtHost*, std::string const& directory) {
    // The job holds a strong reference, so the container lives at least until the job has run or
    // been dropped.
    std::shared_ptr<ExtensionContainerDotnet> const self = shared_from_this();
    bool posted = false;
    if (!container_pool_.is_stopped()) {
        container_pool_.post([self, directory] { self->prepare_with_retry(TimerError::Expired, directory, 0); });
        // Checked again after the post, because a pool that stopped in between may never run the
        // job. Success here only means that the preparation was queued.
        posted = !container_pool_.is_stopped();
    }
    if (!posted) {
        set_state(DomainState::Invalid);
        return ResultPair(ErrorValue::EXTENSION_LOAD, "prepare");
    }
    return {};
}

// Runs one start attempt, counted from 0, and schedules the next one if it fails. The first call
// comes from load, the later ones from the timer set at the end.
void ExtensionContainerDotnet::prepare_with_retry(TimerError error, std::string const& directory, int32_t attempt) {
    if (error == TimerError::Aborted || container_pool_.is_stopped()) {
        fail(kExtensionLoad, kRetryAborted);
        return;
    }
    std::shared_ptr<ExtensionProcessDotnet> process;
    ResultPair result;
    try {
        std::shared_ptr<ExtensionProcessDotnet> replaced;
        {
            // The stop flag is checked and the process swapped under one lock, the same one
            // stop_starting takes. A stop therefore either prevents this process or finds it in
            // process_.
            MutexLock const lock(process_mutex_);
            // A domain that was shut down or unloaded starts no container any more.
            if (stopping_) return;
            process = std::make_shared<ExtensionProcessDotnet>(this, host_);
            process->set_extension_directory(directory);
            replaced = std::exchange(process_, process);
        }
        // The failed process of the attempt before ends here, outside the lock.
        replaced.reset();
        result = process->prepare_and_report();
    } catch (std::exception const& failure) {
        // A failed attempt like any other: it never ends the container's thread.
        result = ResultPair(ErrorValue::EXTENSION_CONNECT, failure.what());
    }
    // Neither the state nor the retry timer is touched after a stop. Shutting down a process that
    // the stop has already ended does no harm, since its cleanup runs only once.
    if (stopping()) {
        // The stop came while the container started: it took the process before this one, so this one ends here.
        if (process != nullptr) process->shutdown(Context());
        return;
    }
    if (result.result() == ErrorValue::SUCCESS) {
        set_state(DomainState::Loaded);
        bool ready = false;
        {
            // Handshake with init: both sides set their part and look at the other's under
            // init_mutex_. If init came first, ready is true here and this thread goes on to
            // initialise. If it comes later, it sees prepared_ and posts the job itself.
            MutexLock const lock(init_mutex_);
            prepared_ = true;
            ready = init_context_ != nullptr && init_settings_ != nullptr;
        }
        if (ready) init_now(TimerError::Expired);
        return;
    }

    Context context = server_context();
    // The settings are read in the server's context but for this domain.
    context.set_domain(domain_name());
    Value const limit = host_ != nullptr ? host_->get_config_value(context, kMaxReloadsKey) : Value();
    int32_t const max_reloads = is_number(limit.type()) ? limit.get_int32() : kDefaultMaxReloads;
    char const* const code = error_value_name(result.result());
    // The limit counts retries, not starts. With a limit of 2, attempts 0, 1 and 2 run, which
    // makes three starts, and the failure of attempt 2 ends in the error.
    if (attempt >= max_reloads) {
        fail(kExtensionLoad, kTooManyRetries);
        return;
    }
    Value const interval = host_ != nullptr ? host_->get_config_value(context, kReloadIntervalKey) : Value();
    int64_t const interval_ms = reload_interval_ms(interval);
    // A weak reference keeps a pending timer from holding the container alive through the whole
    // interval. If the container is gone when the timer fires, nothing happens.
    std::weak_ptr<ExtensionContainerDotnet> const weak = weak_from_this();
    uint64_t const timer =
        container_pool_.post_delayed(interval_ms, [weak, directory, attempt](TimerError timer_error) {
            if (std::shared_ptr<ExtensionContainerDotnet> const self = weak.lock()) {
                self->prepare_with_retry(timer_error, directory, attempt + 1);
            }
        });
    // A timer ID of 0 means that no retry was scheduled, so this failure is final and is reported
    // with its own code.
    if (timer != 0) {
        log_init_error(Severity::Warning, code, result.text());
    } else {
        fail(code, result.text());
    }
}

// Stores the input and starts the initialisation only if the process is already prepared.
// Otherwise success is returned at once and prepare_with_retry picks the input up later.
ResultPair ExtensionContainerDotnet::init(Context const& context, Value const& settings) {
    bool ready = false;
    {
        MutexLock const lock(init_mutex_);
        init_context_ = std::make_shared<Context>(context);
        init_settings_ = std::make_shared<Value>(settings);
        ready = prepared_;
    }
    if (!ready) return {};
    std::shared_ptr<ExtensionContainerDotnet> const self = shared_from_this();
    // Posted so that the host's thread does not wait for the process to initialise.
    if (!container_pool_.is_stopped()) container_pool_.post([self] { self->init_now(TimerError::Expired); });
    if (container_pool_.is_stopped()) {
        set_state(DomainState::Invalid);
        return ResultPair(ErrorValue::EXTENSION_LOAD, "init");
    }
    return {};
}

void ExtensionContainerDotnet::init_now(TimerError error) {
    if (error == TimerError::Aborted || container_pool_.is_stopped()) {
        fail(kExtensionLoad, kInitAborted);
        return;
    }
    std::shared_ptr<Context> context;
    std::shared_ptr<Value> settings;
    {
        // Only the pointers are copied under the lock. The process is called outside it, so a slow
        // initialisation does not block init.
        MutexLock const lock(init_mutex_);
        context = init_context_;
        settings = init_settings_;
    }
    if (context == nullptr || settings == nullptr) {
        fail(kExtensionLoad, kInitAborted);
        return;
    }
    std::shared_ptr<ExtensionProcessDotnet> const process = current_process();
    // Starts as a failure, so that a missing process ends in the error branch below without a
    // check of its own.
    ResultPair result(ErrorValue::EXTENSION_LOAD);
    try {
        if (process != nullptr) result = process->init(context.get(), *settings);
    } catch (std::exception const& failure) {
        result = ResultPair(ErrorValue::EXTENSION_LOAD, failure.what());
    }
    if (result.result() != ErrorValue::SUCCESS) {
        fail(error_value_name(result.result()), result.text());
        return;
    }
    bool ready = false;
    {
        // The same handshake as between prepare and init, now with commit_config. A commit that
        // was handed over before this point is carried out here, and one that comes later is
        // posted by commit_config.
        MutexLock const lock(commit_mutex_);
        initialized_ = true;
        ready = commit_context_ != nullptr && commit_changes_ != nullptr;
    }
    if (ready) {
        commit_now(TimerError::Expired);
    } else {
        // The host hands over a commit only when the initialisation brought changes; without one the
        // domain is ready now, and a later commit is only committed.
        announce();
    }
}

// Works like init one phase later: before initialized_ is set the changes are only stored, and
// init_now commits them.
ResultPair ExtensionContainerDotnet::commit_config(Context const& context, ChangeSet const& changes) {
    bool ready = false;
    {
        MutexLock const lock(commit_mutex_);
        commit_context_ = std::make_shared<Context>(context);
        commit_changes_ = std::make_shared<ChangeSet>(changes);
        ready = initialized_;
    }
    if (!ready) return {};
    std::shared_ptr<ExtensionContainerDotnet> const self = shared_from_this();
    if (!container_pool_.is_stopped()) container_pool_.post([self] { self->commit_now(TimerError::Expired); });
    if (container_pool_.is_stopped()) {
        set_state(DomainState::Invalid);
        return ResultPair(ErrorValue::EXTENSION_LOAD, "commit_config");
    }
    return {};
}

void ExtensionContainerDotnet::commit_now(TimerError error) {
    if (error == TimerError::Aborted || container_pool_.is_stopped()) {
        fail(kExtensionLoad, kInitAborted);
        return;
    }
    std::shared_ptr<Context> context;
    std::shared_ptr<ChangeSet> changes;
    {
        MutexLock const lock(commit_mutex_);
        context = commit_context_;
        changes = commit_changes_;
    }
    if (context == nullptr || changes == nullptr) {
        fail(kExtensionLoad, kCommitAborted);
        return;
    }
    ResultPair result;
    // Without a committer the result keeps its default, which counts as success, and the domain
    // goes straight on to being announced.
    if (committer_ != nullptr) {
        try {
            result = committer_->commit(*context, ChangeSet(*changes), Value(), std::string(), std::nullopt);
        } catch (std::exception const& failure) {
            result = ResultPair(ErrorValue::UNEXPECTED, failure.what());
        }
    }
    if (result.result() != ErrorValue::SUCCESS) {
        fail(error_value_name(result.result()), result.text());
        // The domain is Invalid from here on, so its process is ended too and not left running.
        if (std::shared_ptr<ExtensionProcessDotnet> const process = current_process()) process->force_cleanup();
        return;
    }
    // Done before announce, so the host's temporary events are reset by the time the domain is
    // reported as ready.
    if (host_ != nullptr) host_->reset_temporary_events(*context);
    announce();
}

void ExtensionContainerDotnet::announce() {
    set_state(DomainState::Initialized);
    // The state is set on each call but the message goes out once, so a later commit does not
    // announce the domain again.
    if (announced_.exchange(true) || host_ == nullptr) return;
    Context const server = server_context();
    Message message(server, Severity::Info, kDomainInitialized);
    message.set_time_raised(Timestamp::now());
    message.parameters().ensure_object().insert("domain", Value(domain_name()));
    host_->send(server, static_cast<ConstMessageView>(message), EventLifetime::Persistent);
}

// ---- State and the process's face

DomainState ExtensionContainerDotnet::state() const {
    DomainState const stored = ExtensionConfig::state();
    std::shared_ptr<ExtensionProcessDotnet> const process = current_process();
    return process != nullptr ? process->domain_state(stored) : stored;
}

bool ExtensionContainerDotnet::stopping() const {
    MutexLock const lock(process_mutex_);
    return stopping_;
}

// Raises the flag and takes the current process in one step. Without the shared lock a retry could
// put a new process in place between the two, and nobody would stop it.
std::shared_ptr<ExtensionProcessDotnet> ExtensionContainerDotnet::stop_starting() {
    MutexLock const lock(process_mutex_);
    stopping_ = true;
    return process_;
}

// Goes through the process's stop, which waits for the call gate and can return SESSION_TIMEOUT.
// The stop flag stays set in that case, so no retry starts afterwards.
ErrorValue ExtensionContainerDotnet::prepare_unload() {
    std::shared_ptr<ExtensionProcessDotnet> const process = stop_starting();
    return process != nullptr ? process->stop() : ErrorValue::SUCCESS;
}

ResultPair ExtensionContainerDotnet::status() const {
    std::shared_ptr<ExtensionProcessDotnet> const process = current_process();
    return process != nullptr ? process->status() : ResultPair();
}

String ExtensionContainerDotnet::status_text(int32_t code) const {
    std::shared_ptr<ExtensionProcessDotnet> const process = current_process();
    return process != nullptr ? process->status_text(code) : String();
}

// Unlike prepare_unload this does not wait for the call gate. It returns when the process's
// cleanup call does and reports success in either case.
ErrorValue ExtensionContainerDotnet::shutdown(Context const& context) {
    std::shared_ptr<ExtensionProcessDotnet> const process = stop_starting();
    if (process != nullptr) process->shutdown(Context(context));
    return ErrorValue::SUCCESS;
}

bool ExtensionContainerDotnet::debugger_attached() const {
    std::shared_ptr<ExtensionProcessDotnet> const process = current_process();
    return process != nullptr && process->debugger_attached();
}

void ExtensionContainerDotnet::release_debugger_wait() {
    if (std::shared_ptr<ExtensionProcessDotnet> const process = current_process()) process->release_debugger_wait();
}

}  // namespace OrvixSrv
