/*
 * Connects the extension to its host: it registers the listeners, starts the watcher and answers
 * the commands of each request. on_request borrows a port and has serve_request sort the commands
 * by mapping; each group then goes to the command table or to serve_runtime, which reads symbols
 * under the runtime's reader lock. A reload takes the writer lock on the same symbols. The
 * reloading flag and the online change counter tell a running request that its symbols are
 * outdated. Listeners are registered before the watcher starts, and shutdown takes both back.
 */
#include "orvix_pyx.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Helper/symbol_path.h"
#include "device_states.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx/pyx_result_names.h"
#include "symbol_values.h"

namespace OrvixPyx {

using OrvixSrv::Command;
using OrvixSrv::CommandGroup;
using OrvixSrv::CommandTexts;
using OrvixSrv::ConstValueRef;
using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::MutexLock;
using OrvixSrv::ResultPair;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

constexpr char kMissingConfiguration[] = "Missing or invalid extension configuration.";
constexpr char kInitFailure[] = "Unhandled exception during initialization: ";
// Every path of the domain: before a change (to refuse a user symbol it could not serve) and after changes,
// deletions and renames.
constexpr int kConfigListenerFlags = 241;

// The settings of the configuration listener's registration: [{"flags": 241, "paths": ["*"]}].
Value config_listener_settings() {
    Value entry;
    ValueRef(entry).set_type(ValueType::Struct);
    ValueRef(entry).get_object().insert("flags", Value(kConfigListenerFlags));
    Value paths;
    ValueRef(paths).ensure_vector() << Value("*");
    ValueRef(entry).get_object().insert("paths", std::move(paths));
    Value settings;
    ValueRef(settings).ensure_vector() << std::move(entry);
    return settings;
}

// A command's path below its mapping ("MAIN::aValues[2]") as a symbol path ("MAIN.aValues[2]"). A path that
// starts with an index throws "indices have no parent".
std::string symbol_path_of(Command const& command) {
    std::string path;
    OrvixSrv::SymbolPath elements(command.path());
    while (elements.next()) {
        // An index is attached to the element before it without a dot, so names and indices need
        // different helpers.
        if (elements.is_index()) {
            append_indices(path, "[" + std::to_string(elements.index()) + "]");
        } else {
            append_dotted(path, elements.current());
        }
    }
    return path;
}

ExtensionResult skipped_while_reloading() {
    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE) << "Command processing skipped")
        .to_result();
}

// Clears the reloading flag of the runtime that was reloaded and of the one that replaced it on every way
// out of a reload, so that an upload that throws does not leave the runtime refusing its requests for good.
class ReloadingFlags {
public:
    ReloadingFlags(RuntimeConfigPtr const& original, RuntimeConfigPtr const& current)
        : original_(original), current_(current) {}
    ~ReloadingFlags() {
        original_->reloading.store(false);
        // When nothing replaced the runtime, both pointers name the same object and storing false
        // twice does no harm.
        if (current_ != nullptr) current_->reloading.store(false);
    }
    // A copy would clear the flags at its own end, while the reload is still running.
    ReloadingFlags(ReloadingFlags const&) = delete;
    ReloadingFlags& operator=(ReloadingFlags const&) = delete;

private:
    RuntimeConfigPtr const& original_;
    // A reference and not a copy: the caller's variable may get a new runtime after this object is
    // built, and the destructor must reach that one. Both variables have to outlive this object.
    RuntimeConfigPtr const& current_;
};

}  // namespace

OrvixPyx::OrvixPyx(OrvixSrv::IOrvixSrvExtHost* host) : OrvixPyx(host, make_pool_timers) {}

// Several members are handed others while they are being built. C++ constructs members in the
// order of their declaration in the class, not of this list, so moving a declaration can hand a
// member something that does not exist yet.
OrvixPyx::OrvixPyx(OrvixSrv::IOrvixSrvExtHost* host, WatcherTimersFactory timers)
    : host_(host), pool_(std::make_shared<PortPool>()), schema_cache_(state_),
      command_table_(schema_cache_, state_, config_listener_, pool_, watcher_), watcher_(std::move(timers)),
      upload_parser_(state_, pool_) {}

// The watcher's threads use the maps below it: they end first.
OrvixPyx::~OrvixPyx() { watcher_.stop(); }

// ---- Initialisation

void OrvixPyx::register_listeners(Context const& context) {
    // Each cast picks one of the listener interfaces this object implements; unregister_listeners
    // must use the same ones.
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvShutdownListener*>(this), nullptr, nullptr);
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvSubscriptionListener*>(this), nullptr, nullptr);
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvRequestListener*>(this), nullptr, nullptr);
    Value const settings = config_listener_settings();
    host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvConfigListener*>(&config_listener_), nullptr,
                             &settings);
}

// Takes the listeners back in the reverse order. init also calls this after a registration that
// broke off half way, so it may name listeners that were never registered.
void OrvixPyx::unregister_listeners(Context const& context) {
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvConfigListener*>(&config_listener_));
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvRequestListener*>(this));
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvSubscriptionListener*>(this));
    host_->unregister_listener(context, static_cast<OrvixSrv::IOrvixSrvShutdownListener*>(this));
}

// Works in three stages, each with its own catch: configuration, listeners, watcher. The order
// matters, because a failure in a later stage has to undo the listeners registered before it.
ResultPair OrvixPyx::init(Context const& context, Value const&) {
    auto failure = [](char const* text) {
        return ResultPair(ErrorValue::INIT, (std::string(kInitFailure) + text).c_str());
    };
    try {
        // Kept for log, which gets no context of its own and therefore depends on init having run.
        context_ = context;
        Value const configuration = host_->get_config_value(context, "");
        bool const is_object = configuration.type() == ValueType::Map || configuration.type() == ValueType::Struct;
        if (!is_object || !ConstValueRef(configuration)["RUNTIMES"].isset()) {
            pool_->invalidate();
            return ResultPair(ErrorValue::INVALID_PARAMETER, kMissingConfiguration);
        }
        schema_cache_.set_domain(context.domain());
        // Comes before the registration, so the configuration listener has its pointers by the
        // time the host can call it.
        config_listener_.setup(host_, context_, &state_, &schema_cache_, this);
    } catch (std::exception const& error) {
        return failure(error.what());
    } catch (...) {
        return failure("unknown exception");
    }

    // A registration that throws is undone with the others, so the host keeps no listener of an object it
    // releases.
    try {
        register_listeners(context);
    } catch (std::exception const& error) {
        unregister_listeners(context);
        pool_->invalidate();
        return failure(error.what());
    } catch (...) {
        unregister_listeners(context);
        pool_->invalidate();
        return failure("unknown exception");
    }

    try {
        // The callback captures this, and the watcher's threads may call it at any time from here
        // on. They must therefore have ended before the object goes, which the destructor and
        // on_shutdown see to by stopping the watcher.
        watcher_.start([this](RuntimeConfigPtr const& runtime,
                              SymbolsChanged reason) { return reload_runtime_symbols(runtime, reason); },
                       pool_, state_, config_listener_, *this, schema_cache_, unavailability_, statuses_);
    } catch (...) {
        // The listeners are already registered at this point and have to be taken back before the
        // failure is returned.
        unregister_listeners(context);
        pool_->invalidate();
        return ResultPair(ErrorValue::INIT);
    }
    return ResultPair();
}

OrvixSrv::String OrvixPyx::error_string(ErrorValue code) {
    return OrvixSrv::String(OrvixSrv::pyx_result_name(static_cast<int32_t>(code)));
}

// Overwrites the domain and the time in the caller's message before sending it.
void OrvixPyx::log(OrvixSrv::Message& message) {
    message.set_domain(context_.domain());
    message.set_time_raised(OrvixSrv::Timestamp::now());
    host_->send(context_, static_cast<OrvixSrv::ConstMessageView>(message), OrvixSrv::EventLifetime::Persistent);
}

// ---- Symbol reload

UploadOutcome OrvixPyx::reload_runtime_symbols(RuntimeConfigPtr const& runtime, SymbolsChanged reason) {
    // Set before the lock is asked for: requests meeting the reload answer at once instead of waiting.
    runtime->reloading.store(true);
    // Waits for the requests that hold the reader lock in serve_runtime; new ones already turn
    // away at the flag.
    OrvixSrv::WriterLock lock(runtime->symbol_lock());
    // Set a second time because another reload of the same runtime may have held the lock until
    // now, and its ReloadingFlags cleared the flag on the way out.
    runtime->reloading.store(true);
    OrvixSrv::Timestamp const started = OrvixSrv::Timestamp::steady_now();
    RuntimeConfigPtr current = runtime;
    // Declared after the lock and so destroyed before it: the flags are cleared while the lock is
    // still held, and cannot wipe out what the next reload sets once it owns the lock.
    ReloadingFlags const flags(runtime, current);
    UploadOutcome outcome = upload_parser_.upload(current, reason);
    // An outcome without a runtime gets the current one, because the steps below and the caller
    // need one to work on.
    if (outcome.second == nullptr) outcome.second = current;
    schema_cache_.rebuild_cache_item(outcome.second);
    int64_t const elapsed = OrvixSrv::Timestamp::steady_now().nanoseconds() - started.nanoseconds();
    // Whole milliseconds, cut off: 2700000 ns is stored as 2. The time covers the upload and the
    // cache rebuild but not the wait for the lock.
    outcome.second->last_reload_duration_ms.store(elapsed / 1000000);
    return outcome;
}

// ---- Requests

std::shared_ptr<Subscription> OrvixPyx::find_subscription(uint32_t id) {
    // The mutex guards only the lookup. The returned shared pointer keeps the subscription alive
    // for a running request even if on_unsubscribe erases its entry meanwhile. An unknown id gives
    // null.
    MutexLock lock(subscriptions_mutex_);
    auto const found = subscriptions_.find(id);
    return found == subscriptions_.end() ? nullptr : found->second;
}

void OrvixPyx::on_request(Context const& context, CommandGroup* group) {
    if (group == nullptr) return;
    // Without a subscription id, or with one that is not registered, the request is served as a
    // plain one and no state is kept.
    std::shared_ptr<Subscription> const subscription =
        context.subscription_id() != 0 ? find_subscription(context.subscription_id()) : nullptr;
    // The commands whose handling has finished. A result of 0 does not prove that, since
    // serve_request gives every command 0 before it starts; without this set, a late exception
    // would overwrite good answers.
    std::set<Command*> settled;
    // Nothing leaves the extension: the commands not answered yet learn what went wrong.
    auto fail_unsettled = [&](char const* text) {
        ExtensionResult const failed = (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UNEXPECTED) << text).to_result();
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            if (settled.count(&command) != 0 || command.extension_result() != 0) continue;
            command.set_read_value(Value());
            set_command_result(command, failed);
        }
    };
    try {
        // A negative timeout would turn into a huge number in the unsigned cast, so it is raised
        // to 0 first.
        uint32_t const timeout_ms = static_cast<uint32_t>(std::max<int64_t>(state_.timeout().milliseconds(), 0));
        // Back to the pool with TIMEOUT when the request ends, whichever way.
        PooledPort const port(pool_, timeout_ms);
        serve_request(*group, port.port(), subscription.get(), settled);
    } catch (std::exception const& error) {
        fail_unsettled(error.what());
    } catch (...) {
        fail_unsettled("unknown exception");
    }
    // From here on the results are final, including those set after an exception, so the
    // subscription records what the client will get.
    if (subscription == nullptr) return;
    for (std::size_t i = 0; i < group->size(); ++i) {
        Command& command = *(*group)[i];
        SubscriptionCommandState& state = subscription->state_of(&command);
        state.last_result = ExtensionResult(command.extension_result(), command.reason());
        if (command.extension_result() != 0) {
            // A failure forgets the last value sent. Otherwise the first good answer after it
            // could be reported as unchanged although the client last saw an error.
            state.value_checksum_valid = false;
            state.unchanged_runs = 0;
            state.last_type_text.clear();
            state.last_bytes.clear();
        } else if (state.value_checksum_valid && state.unchanged_runs != 0) {
            // Only a good answer with a valid checksum and at least one unchanged run is marked as
            // unchanged; in the other cases the flag is left alone.
            command.set_changed(false);
        }
    }
}

void OrvixPyx::serve_request(CommandGroup& group, int32_t port, Subscription* subscription,
                             std::set<Command*>& settled) {
    RuntimeCommandGroups groups;
    for (std::size_t i = 0; i < group.size(); ++i) {
        Command& command = *group[i];
        // Each command starts without a result, because from here on a non-zero result is what
        // marks it as failed.
        command.set_extension_result(0);
        command.set_reason("");
        std::string const mapping = command.mapping();
        if (command_table_.has_method(mapping)) {
            // Methods of the command table share the empty key and carry the method name as their
            // text. The others are filed under their runtime with the symbol path: mapping "PLC1"
            // and path "MAIN::aValues[2]" become the entry "MAIN.aValues[2]" under "PLC1".
            groups[std::string()][&command] = mapping;
            continue;
        }
        std::string path;
        try {
            path = symbol_path_of(command);
        } catch (std::runtime_error const& error) {
            // Only this command is malformed; the others of the request go on.
            command.set_read_value(Value());
            set_command_result(
                command, (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL) << error.what()).to_result());
            // This command joins no group, so the loop below would never mark it.
            settled.insert(&command);
            continue;
        }
        // A command without mapping lands among the methods with its path as the method name.
        groups[mapping][&command] = path;
    }

    for (auto const& [key, commands] : groups) {
        if (key.empty()) {
            // Table methods are dispatched even without a port: 0 becomes an empty optional.
            // serve_runtime, in contrast, refuses its commands in that case.
            command_table_.dispatch(commands, port != 0 ? OptionalPort(port) : std::nullopt, subscription);
        } else {
            serve_runtime(key, commands, port, subscription);
        }
        // Marked only once the whole group has returned. If a group throws, on_request fails those
        // of its commands that have no error yet, while the groups finished before keep their
        // answers.
        for (auto const& entry : commands) settled.insert(entry.first);
    }
}

void OrvixPyx::fail_on_symbol_change(CommandTexts const& commands, RuntimeStatus const& status) {
    // A failed check in the status is passed on as it is; the general text below is used only when
    // the check itself went well.
    if (status.check_result.failed()) {
        fail_commands(commands, status.check_result);
        return;
    }
    fail_commands(commands, (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE)
                             << "A change of the symbols info or online change counter was recognized but the symbols "
                                "info wasn't updated, yet")
                                .to_result());
}

// Refuses the commands at the first obstacle, then answers the user symbols and the remaining
// symbols separately, and finally checks whether the runtime changed during the work.
void OrvixPyx::serve_runtime(std::string const& name, CommandTexts const& commands, int32_t port,
                             Subscription* subscription) {
    RuntimeConfigPtr const runtime = state_.get_or_add_runtime(name);
    // Tested before the lock is asked for: a reload holds the writer lock during the whole upload,
    // and the request would wait that long.
    if (runtime->reloading.load()) {
        fail_commands(commands, skipped_while_reloading());
        return;
    }
    // Held until the method returns, so no reload can exchange the symbols while they are being
    // read. A reload can still raise the flag while it waits for this lock, which the later checks
    // notice.
    OrvixSrv::ReaderLock const lock(runtime->symbol_lock());
    if (port == 0) {
        fail_commands(commands, (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_STATE) << kNoRouterPortText).to_result());
        return;
    }
    std::string const key = runtime->key();
    StatusEntry const status = statuses_.get(key);
    // Remembered as the reference for two later comparisons; a different count then means that an
    // online change was noticed while this request was being served.
    int32_t const online_change_count = status.status.online_change_count;
    // Only a runtime with a status entry has its settings examined, in the order missing,
    // disabled, file mode; the first that applies decides the answer.
    if (status.found) {
        RuntimeSettings const settings = runtime->settings();
        if (settings.name.empty()) {
            fail_commands(commands, (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_RUNTIME)
                                     << "Information about configured runtime cannot be found")
                                        .to_result());
            return;
        }
        if (!settings.is_enabled()) {
            ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_DISABLED);
            builder << "Runtime ";
            builder.quoted(settings.name) << " is configured, but disabled";
            fail_commands(commands, builder.to_result());
            return;
        }
        if (settings.use_vmc()) {
            ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_USING_VMC);
            builder << "Runtime ";
            builder.quoted(settings.name)
                << " is configured to use VMC file data. In this mode, no PYX commands can be executed.";
            fail_commands(commands, builder.to_result());
            return;
        }
    } else {
        std::string const runtime_name = runtime->settings().name;
        // Without a status, the runtime is either not configured at all or cannot be reached yet;
        // the list of configured names separates the two.
        std::vector<std::string> const configured = config_listener_.runtime_names();
        if (std::find(configured.begin(), configured.end(), runtime_name) == configured.end()) {
            fail_commands(commands, ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
                                                    "There is no runtime called '" + runtime_name + "'."));
            return;
        }
        UnavailabilityEntry const reason = unavailability_.get(key);
        // No recorded reason means that the first refresh is still to come, so the client is told
        // that rather than None.
        UnavailabilityReason const why = !reason.found || reason.reason == UnavailabilityReason::None
                                             ? UnavailabilityReason::InitialRefreshPending
                                             : reason.reason;
        fail_commands(commands, runtime_unavailable_result(runtime_name, why, status.status));
        return;
    }

    // Looks the reason up anew at each call, because it can change while the request runs. It is
    // asked before the work, between its two parts and after it.
    auto unavailable = [this, &key]() {
        UnavailabilityEntry const reason = unavailability_.get(key);
        return reason.found && reason.reason != UnavailabilityReason::None ? std::optional(reason.reason)
                                                                           : std::nullopt;
    };
    if (std::optional<UnavailabilityReason> const why = unavailable()) {
        fail_commands(commands, runtime_unavailable_result(name, *why, status.status));
        return;
    }

    std::shared_ptr<UserSymbolManager> const manager = state_.user_symbol_manager(name);
    CommandPartition const partition = manager->partition_commands(commands);
    // User symbols are answered first by their manager. That can take time, so the runtime's state
    // is fetched again before the remaining symbols are read.
    if (!partition.user_symbols.empty()) manager->process_commands(partition.user_symbols, runtime, port);
    if (!partition.rest.empty()) {
        std::optional<UnavailabilityReason> const why = unavailable();
        StatusEntry const now = statuses_.get(key);
        // Failed commands keep that result through what follows.
        if (why) fail_commands(partition.rest, runtime_unavailable_result(name, *why, now.status));
        // Both signs are needed: the flag shows a reload under way or waiting for the lock, and
        // the counter shows an online change for which no reload has raised the flag yet.
        if (!runtime->reloading.load() && now.status.online_change_count == online_change_count) {
            read_symbol_values(state_, statuses_, partition.rest, runtime, port, subscription);
        } else {
            fail_on_symbol_change(partition.rest, now.status);
        }
    }

    // The last check covers all commands, user symbols included. Values read while the runtime
    // went away or its symbols changed may rest on outdated symbol information, so commands that
    // were answered without an error are failed too.
    std::optional<UnavailabilityReason> const why = unavailable();
    StatusEntry const after = statuses_.get(key);
    if (why) {
        fail_commands(commands, runtime_unavailable_result(name, *why, after.status));
    } else if (runtime->reloading.load() || after.status.online_change_count != online_change_count) {
        fail_on_symbol_change(commands, after.status);
    }
}

// ---- Subscriptions and shutdown

OrvixSrv::ErrorValue OrvixPyx::on_subscribe(Context const& context) {
    MutexLock lock(subscriptions_mutex_);
    // try_emplace leaves an existing entry alone, so a second subscribe with the same id is
    // refused and the state of the running subscription survives.
    bool const added = subscriptions_.try_emplace(context.subscription_id(), std::make_shared<Subscription>()).second;
    return added ? ErrorValue::SUCCESS : ErrorValue::ID_IN_USE;
}

OrvixSrv::ErrorValue OrvixPyx::on_unsubscribe(Context const& context) {
    MutexLock lock(subscriptions_mutex_);
    return subscriptions_.erase(context.subscription_id()) != 0 ? ErrorValue::SUCCESS : ErrorValue::ID_IN_USE;
}

OrvixSrv::ErrorValue OrvixPyx::on_shutdown(Context const& context) {
    ErrorValue result = ErrorValue::SUCCESS;
    // The two blocks are separate so that an exception in the first does not keep the watcher from
    // being stopped.
    try {
        schema_cache_.shutdown(pool_);
        unregister_listeners(context);
    } catch (...) {
        result = ErrorValue::UNEXPECTED;
    }
    try {
        // The watcher was started with this pool, so its threads end before the pool is
        // invalidated.
        watcher_.stop();
        pool_->invalidate();
    } catch (...) {
        return ErrorValue::UNEXPECTED;
    }
    return result;
}

}  // namespace OrvixPyx
