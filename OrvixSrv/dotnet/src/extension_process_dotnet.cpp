/*
 * Holds the connection to one .NET child process and matches the messages that cross it. A sent
 * request is entered in the pending map under its ID before it goes out, and the incoming answer
 * looks the entry up and wakes the waiting thread or completes the asynchronous call. Requests
 * that the process makes to the host share the same map. Incoming messages and asynchronous
 * completions run as jobs on the pool, which hold the process only weakly. Once cleanup has marked
 * the requests as completed, the map takes no new entries. The debugger state decides whether a
 * timed-out request goes on waiting.
 */
#include "dotnet/extension_process_dotnet.h"

#include <chrono>
#include <utility>
#include <vector>

#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/server_names.h"
#include "WebSrv/command_host.h"
#include "WebSrv/web_server_settings.h"
#include "config/extension_config.h"
#include "dotnet_host_request.h"
#include "network/remote_server.h"
#include "process/child_process.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

// Goes up in the constructor and down at the start of cleanup, not in the destructor, so it counts
// the processes whose teardown has not begun.
std::atomic<int64_t> g_object_count{0};

// What one WebSocket message of a process may hold at most, when the configuration gives no limit.
constexpr int32_t kDefaultMessageLimit = 64 * 1024 * 1024;

ResultPair connect_error(std::string text) { return ResultPair(ErrorValue::EXTENSION_CONNECT, text); }

}  // namespace

ExtensionProcessDotnet::ExtensionProcessDotnet(ExtensionConfig* domain, IOrvixSrvExtHost* host)
    : domain_(domain), host_(host), command_host_(dynamic_cast<ICommandHost*>(host)) {
    g_object_count.fetch_add(1);
    if (domain_ != nullptr) {
        // The manifest is kept in a local because the reference below points into it.
        Value const manifest = domain_->manifest();
        ConstValueRef const configuration = ConstValueRef(manifest)["dotNetConfiguration"];
        if (configuration.type() == ValueType::String) runtime_configuration_ = configuration.get_string();
        domain_name_ = domain_->domain_name();
    }
    if (host_ != nullptr) {
        Context const context = command_host_ != nullptr ? command_host_->server_context() : Context();
        Value const timeout = host_->get_config_value(context, "SOCKET_TIMEOUT");
        // This one value limits the session's stop and the child's exit in cleanup and the grace
        // time after a debugger detaches. If the setting gives no time span it is 0, and the
        // cleanup calls made with it leave the child process alone.
        request_timeout_ms_.store(static_cast<int32_t>(setting_milliseconds(timeout)));
    }
}

std::string ExtensionProcessDotnet::locked_dotnet_target_framework() const {
    if (domain_ == nullptr) return {};
    Value const manifest = domain_->manifest();
    ConstValueRef const framework = ConstValueRef(manifest)["dotNetTargetFramework"];
    return framework.type() == ValueType::String ? std::string(framework.get_string()) : std::string();
}

ExtensionProcessDotnet::~ExtensionProcessDotnet() {
    // Does nothing if shutdown or stop came first. While the destructor runs, weak references to
    // this object no longer lock, so callbacks that still arrive return without touching it.
    cleanup(request_timeout_ms_.load(), false);
    file_log_.reset();
}

int64_t ExtensionProcessDotnet::object_count() noexcept { return g_object_count.load(); }

void ExtensionProcessDotnet::object_count_down() noexcept { g_object_count.fetch_sub(1); }

// Accepts a time span or its text, so a span of 30 s gives 30000. Anything else, a plain number
// included, gives 0, and callers treat that as no waiting time.
int64_t setting_milliseconds(ConstValueRef value) {
    if (value.type() == ValueType::Timespan) return value.get_timespan().milliseconds();
    if (value.type() == ValueType::String) {
        Timespan span;
        ResultPair out;
        parse_timespan_value(out, value, span, 0, "");
        return out.result() == ErrorValue::SUCCESS ? span.milliseconds() : 0;
    }
    return 0;
}

// ---- Sending

template <class Message>
void ExtensionProcessDotnet::send_message(ResultPair& result, std::shared_ptr<IAsyncDataStorage> completion,
                                          Message const& message, bool wait,
                                          std::shared_ptr<sep::ProcessResponse>& answer, int32_t timeout_ms,
                                          uint32_t extra_flags) {
    // The local copy keeps the connection alive through the send, even if set_connection replaces
    // it meanwhile.
    std::shared_ptr<s2s::RemoteServerBase> const connection = std::atomic_load(&connection_);
    if (connection == nullptr || !connection->is_connected()) {
        result = connect_error(kRemoteSessionText + domain_name_);
        return;
    }
    Value written;
    // Requests and responses differ only in how they are written; the flags, the encoding and the
    // waiting are shared.
    if constexpr (std::is_same_v<Message, sep::ProcessResponse>) {
        sep::write_response(message, written, extra_flags | message_flags_.load());
    } else {
        sep::write_request(message, written, extra_flags | message_flags_.load());
    }
    std::string text;
    if (Json::encode(written, text, false).result() != ErrorValue::SUCCESS) {
        result = ResultPair(ErrorValue::ENCODE);
        return;
    }
    uint32_t const id = message.id;
    // Without waiting the result says only whether the send worked. No entry is made, so an answer
    // to this message would find nobody, and the completion is not used.
    if (!wait) {
        result = ResultPair(connection->send(text));
        return;
    }
    auto const answered = std::make_shared<boost::promise<bool>>();
    boost::unique_future<bool> future = answered->get_future();
    {
        // The entry must exist before the text is sent, because the answer can arrive on another
        // thread before send returns. The check under the lock keeps an entry from slipping in
        // after cleanup has emptied the map.
        MutexLock const lock(pending_mutex_);
        if (requests_completed_) {
            result = connect_error(kRequestsCompletedText);
            return;
        }
        pending_[id] = PendingRequest{answered, completion, nullptr, nullptr};
    }
    ErrorValue const sent = connection->send(text);
    // An asynchronous call ends here with the result of the send alone, and the answer later
    // reaches the completion through complete_answer. After a failed send the entry is removed,
    // since no answer will come for it.
    if (completion != nullptr) {
        if (sent != ErrorValue::SUCCESS) {
            MutexLock const lock(pending_mutex_);
            pending_.erase(id);
        }
        result = ResultPair(sent);
        return;
    }
    if (sent != ErrorValue::SUCCESS) {
        result = ResultPair(sent);
    } else {
        for (;;) {
            // A time-out is final unless the connection still stands and a debugger holds the
            // process, in which case another full period begins. With 30000 ms and a debugger
            // attached, an answer after 70 s is taken in the third round.
            if (!future.timed_wait(boost::posix_time::milliseconds(timeout_ms > 0 ? timeout_ms : 0))) {
                result = connect_error(kRequestTimeoutText);
                if (is_connected() && keep_waiting()) continue;
                break;
            }
            bool arrived = false;
            try {
                // True means that an answer was stored in the entry. False comes from cleanup,
                // which ends the request without one.
                arrived = future.get();
            } catch (boost::broken_promise const&) {
                arrived = false;
            }
            if (arrived) {
                // The response is read under the lock because complete_answer writes it there.
                // Success also overwrites a time-out text left over from an earlier round.
                MutexLock const lock(pending_mutex_);
                auto const entry = pending_.find(id);
                if (entry != pending_.end()) answer = entry->second.response;
                result = ResultPair();
            }
            // Relies on the caller handing in an empty answer; a pointer left from an earlier call
            // would hide the abort.
            if (answer == nullptr) result = connect_error(kRequestAbortedText);
            break;
        }
    }
    try {
        answered->set_value(false);
    } catch (boost::promise_already_satisfied const&) {}
    // The waiting thread removes its own entry, after a time-out as well. An answer that comes
    // later finds no entry, and complete_answer returns false for it.
    MutexLock const lock(pending_mutex_);
    pending_.erase(id);
}

// The template is defined in this source file, so this method and send_response are the plain
// entry points that instantiate it for the two message types.
void ExtensionProcessDotnet::send_request(ResultPair& result, std::shared_ptr<IAsyncDataStorage> completion,
                                          sep::ProcessRequest const& request, bool wait,
                                          std::shared_ptr<sep::ProcessResponse>& answer, int32_t timeout_ms,
                                          uint32_t extra_flags) {
    send_message(result, std::move(completion), request, wait, answer, timeout_ms, extra_flags);
}

void ExtensionProcessDotnet::send_response(ResultPair& result, std::shared_ptr<IAsyncDataStorage> completion,
                                           sep::ProcessResponse const& response, bool wait,
                                           std::shared_ptr<sep::ProcessResponse>& answer, int32_t timeout_ms,
                                           uint32_t extra_flags) {
    send_message(result, std::move(completion), response, wait, answer, timeout_ms, extra_flags);
}

// ---- The connection

ResultPair ExtensionProcessDotnet::connect(std::string const& url, int64_t timeout_ms) {
    // Starts from the host's web server settings and fills in what an outgoing session needs. The
    // fallbacks below apply only where the configuration gives no usable value.
    OrvixWebSrv::WebServerSettings settings(host_);
    settings.outgoing = true;
    settings.session_started = true;
    settings.address = "0.0.0.0";
    settings.port = 0;
    if (settings.max_request_size <= 0) settings.max_request_size = kDefaultMessageLimit;
    if (settings.max_http_header_size <= 0) settings.max_http_header_size = 65536;
    if (settings.max_sessions == 0) settings.max_sessions = -1;
    // One hour in nanoseconds, 3600 times 1,000,000,000. The product does not fit into 32 bits,
    // hence the int64_t.
    if (settings.keep_alive.nanoseconds() <= 0) settings.keep_alive = Timespan(int64_t{3600} * 1'000'000'000);
    if (settings.socket_timeout.nanoseconds() <= 0) settings.socket_timeout = Timespan(int64_t{3600} * 1'000'000'000);
    std::shared_ptr<s2s::RemoteServerBase> client;
    try {
        client = s2s::make_plain_remote_server(domain_name_, false, host_, url, std::move(settings), pool_);
    } catch (std::exception const& error) {
        return ResultPair(ErrorValue::EXTENSION_CONNECT, error.what());
    }
    // Stored before the connect call, so that a message arriving early can already be answered
    // through connection_.
    set_connection(client);
    // This object owns the connection and the connection owns the callback. A strong reference in
    // it would close a circle, and neither would be freed.
    std::weak_ptr<ExtensionProcessDotnet> const weak = weak_from_this();
    client->connect(
        s2s::StatusCallback(), s2s::RequestCallback(),
        [weak](std::string const& text, ErrorValue code) {
            std::shared_ptr<ExtensionProcessDotnet> const self = weak.lock();
            if (self == nullptr) return;
            // Each message is its own job, so that a slow one holds up no other; once the pool has stopped a
            // transport failure still ends the asynchronous calls.
            if (self->pool_.is_stopped()) {
                if (code != ErrorValue::SUCCESS) self->fail_pending_requests(ResultPair(code));
                return;
            }
            self->pool_.post([weak, text, code] {
                if (auto const owner = weak.lock()) owner->on_message(text, ResultPair(code));
            });
        },
        Timespan(timeout_ms * 1'000'000));
    // No value means that the upgrade did not finish in time or that its promise ended without a
    // result, and both are reported as a time-out. The connection stays in connection_ until
    // cleanup disconnects it.
    std::optional<ResultPair> const upgraded = wait_for_result(*client->upgrade_promise(), timeout_ms);
    if (!upgraded) return ResultPair(ErrorValue::REMOTE_TIMEOUT);
    return *upgraded;
}

bool ExtensionProcessDotnet::is_connected() const {
    std::shared_ptr<s2s::RemoteServerBase> const connection = std::atomic_load(&connection_);
    return connection != nullptr && connection->is_connected();
}

// Paired with the atomic_load calls elsewhere. connection_ is read from several threads without a
// mutex, so it must not be assigned directly.
void ExtensionProcessDotnet::set_connection(std::shared_ptr<s2s::RemoteServerBase> connection) {
    std::atomic_store(&connection_, std::move(connection));
}

// Hands a response to whoever waits for its ID and returns false if nobody does. An asynchronous
// entry is completed and removed here, while the entry of a blocked thread stays, because
// send_message still has to read the response from it.
bool ExtensionProcessDotnet::complete_answer(std::shared_ptr<sep::ProcessResponse> const& response) {
    MutexLock const lock(pending_mutex_);
    auto const entry = pending_.find(response->id);
    if (entry == pending_.end()) return false;
    entry->second.response = response;
    if (entry->second.completion != nullptr) {
        complete_async(entry->second.completion, ResultPair(), response);
        try {
            // The promise may already have been satisfied by another path, and the exception for
            // that is harmless here.
            entry->second.answered->set_value(true);
        } catch (boost::promise_already_satisfied const&) {}
        pending_.erase(entry);
        return true;
    }
    // An entry of a command run has no waiter: the message is only taken as its answer.
    if (entry->second.answered == nullptr) return true;
    try {
        entry->second.answered->set_value(true);
    } catch (boost::promise_already_satisfied const&) {}
    return true;
}

// Ends the asynchronous calls and abandons unfinished host requests. Threads blocked in
// send_message are not woken: they run into their own time-out, and a lost connection keeps them
// from extending it.
void ExtensionProcessDotnet::fail_pending_requests(ResultPair const& error) {
    MutexLock const lock(pending_mutex_);
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (entry->second.host_request != nullptr && !entry->second.host_request->finished())
            entry->second.host_request->abandon(*this);
        if (entry->second.completion == nullptr) {
            // Entries without a completion stay in the map. Their owners remove them, through
            // send_message or end_host_request.
            ++entry;
            continue;
        }
        complete_async(entry->second.completion, error, nullptr);
        try {
            entry->second.answered->set_value(false);
        } catch (boost::promise_already_satisfied const&) {}
        // erase returns the next entry, which is why the loop header does not advance.
        entry = pending_.erase(entry);
    }
}

// Runs the completion as a pool job or, if the pool has stopped, on the calling thread. The direct
// way reports FINISHED without an answer, whatever result was passed in.
void ExtensionProcessDotnet::complete_async(std::shared_ptr<IAsyncDataStorage> const& completion,
                                            ResultPair const& result, std::shared_ptr<sep::ProcessResponse> answer) {
    if (completion == nullptr) return;
    // The job and the end here race only when the pool stops right after the post; one of them completes.
    auto const claimed = std::make_shared<std::atomic<bool>>(false);
    if (!pool_.is_stopped()) {
        std::weak_ptr<ExtensionProcessDotnet> const weak = weak_from_this();
        try {
            pool_.post([weak, completion, result, answer, claimed] {
                std::shared_ptr<ExtensionProcessDotnet> const self = weak.lock();
                // The claim is taken only when the process still exists. Whichever side exchanges
                // the flag first completes, so the completion is not called twice.
                if (self != nullptr && !claimed->exchange(true)) completion->complete(result, *self, answer);
            });
        } catch (std::exception const&) {
            // Not posted: it ends below.
        }
        // Only a pool still running after the post is trusted to run the job. Otherwise control
        // falls through and the claim decides.
        if (!pool_.is_stopped()) return;
    }
    // The pool no longer runs jobs: a completion posted now would never run, so it ends here.
    if (!claimed->exchange(true)) completion->complete(ResultPair(ErrorValue::FINISHED), *this, nullptr);
}

// ---- Debugger state

void ExtensionProcessDotnet::set_debugger_status(int32_t status) {
    // Handles a status reported by the process. A new status cancels a running grace period first,
    // so an old timer cannot clear the new value.
    MutexLock const lock(debugger_mutex_);
    if (debugger_timer_ != 0) {
        pool_.cancel_timer(debugger_timer_);
        debugger_timer_ = 0;
    }
    if (status != 0) {
        debugger_status_ = status;
        return;
    }
    // Only a debugger that was there detaches: a process that reports none from the start (as every one does
    // when it connects) does not suspend the time-outs.
    if (debugger_status_ == 0) return;
    // Status 3 marks the time just after a detach. If 2 is followed by 0 with a time-out of 30000
    // ms, keep_waiting stays true for 30 s more, so that requests held up by the debugger can
    // still finish.
    debugger_status_ = 3;
    std::weak_ptr<ExtensionProcessDotnet> const weak = weak_from_this();
    debugger_timer_ = pool_.post_delayed(request_timeout_ms_.load(), [weak](TimerError error) {
        // A cancelled timer returns before it takes the mutex, which set_debugger_status holds
        // while it cancels.
        if (error != TimerError::Expired) return;
        std::shared_ptr<ExtensionProcessDotnet> const self = weak.lock();
        if (self == nullptr) return;
        // The timer is created under this mutex, so even a very short one waits here until its ID
        // has been stored. Otherwise the ID would be written after the reset and stay behind.
        MutexLock const relock(self->debugger_mutex_);
        self->debugger_status_ = 0;
        self->debugger_timer_ = 0;
    });
    // No timer was scheduled, so nothing would end the grace period; it is skipped.
    if (debugger_timer_ == 0) debugger_status_ = 0;
}

// Status 3 counts here but not in debugger_attached, which accepts 1 and 2 only. Requests thus go
// on waiting for a while after a detach, although no debugger is reported any more.
bool ExtensionProcessDotnet::keep_waiting() const {
    MutexLock const lock(debugger_mutex_);
    return debugger_status_ != 0;
}

int32_t ExtensionProcessDotnet::debugger_status() const {
    MutexLock const lock(debugger_mutex_);
    return debugger_status_;
}

bool ExtensionProcessDotnet::debugger_attached() const {
    MutexLock const lock(debugger_mutex_);
    return debugger_status_ == 1 || debugger_status_ == 2;
}

// Only status 1 is released. With 2 or 3 the call changes nothing.
void ExtensionProcessDotnet::release_debugger_wait() {
    MutexLock const lock(debugger_mutex_);
    if (debugger_status_ == 1) debugger_status_ = 0;
}

// ---- Waits and state

std::optional<ResultPair> ExtensionProcessDotnet::wait_for_result(boost::promise<ResultPair>& promise,
                                                                  int64_t timeout_ms) {
    // A promise gives out its future once, so this can be called only once for each promise. The
    // call stands outside the try block, and a second one would throw to the caller.
    boost::unique_future<ResultPair> future = promise.get_future();
    if (!future.timed_wait(boost::posix_time::milliseconds(timeout_ms > 0 ? timeout_ms : 0))) return std::nullopt;
    try {
        return future.get();
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

// Only Initialized depends on the connection. Other states pass unchanged, so a domain that is
// still loading is not reported as NotRunning.
DomainState ExtensionProcessDotnet::domain_state(DomainState state) const {
    if (state == DomainState::Initialized && !is_connected()) return DomainState::NotRunning;
    return state;
}

uint32_t ExtensionProcessDotnet::sdk_version_part(uint32_t index) const {
    MutexLock const lock(version_mutex_);
    // The version has four parts, and an index beyond them gives 0 instead of reading past the
    // array.
    return index < 4 ? sdk_version_[index] : 0;
}

void ExtensionProcessDotnet::set_sdk_version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) {
    MutexLock const lock(version_mutex_);
    sdk_version_[0] = major;
    sdk_version_[1] = minor;
    sdk_version_[2] = build;
    sdk_version_[3] = revision;
}

void ExtensionProcessDotnet::log_diagnostics(std::string const& label, std::optional<ResultPair> result) const {
    // Writes nothing without a command host or while its process diagnostics are off. Callers need
    // no check of their own, but they build the label text in either case.
    if (command_host_ == nullptr || !command_host_->extension_process_diagnostics()) return;
    Log entry(Severity::Diagnostics, "EXTENSION_PROCESS_DIAG", kServerDomain);
    entry << domain_name_ << label;
    if (result) {
        entry << static_cast<int32_t>(result->result());
        if (*result->text() != '\0') entry << std::string(result->text());
    }
}

void ExtensionProcessDotnet::set_process(std::shared_ptr<ChildProcess> process) {
    MutexLock const lock(process_mutex_);
    process_ = std::move(process);
}

// Hands out a shared copy, so cleanup can wait for the child without holding the mutex.
std::shared_ptr<ChildProcess> ExtensionProcessDotnet::process() const {
    MutexLock const lock(process_mutex_);
    return process_;
}

void ExtensionProcessDotnet::set_status(ResultPair status) {
    MutexLock const lock(status_mutex_);
    status_ = std::move(status);
}

ResultPair ExtensionProcessDotnet::status() const {
    MutexLock const lock(status_mutex_);
    return status_;
}

// Enters a request that the process made to the host. It is refused after cleanup has completed
// the requests and when the ID is in use, since sent requests and host requests share one map and
// an overwritten entry would lose its waiter.
bool ExtensionProcessDotnet::register_host_request(uint32_t id, std::shared_ptr<HostRequest> const& request) {
    MutexLock const lock(pending_mutex_);
    if (requests_completed_ || pending_.count(id) != 0) return false;
    pending_[id] = PendingRequest{nullptr, nullptr, nullptr, request};
    return true;
}

void ExtensionProcessDotnet::end_host_request(uint32_t id) {
    MutexLock const lock(pending_mutex_);
    auto const entry = pending_.find(id);
    // The check for host_request protects a sent request that has the same ID from being removed
    // here.
    if (entry != pending_.end() && entry->second.host_request != nullptr) pending_.erase(entry);
}

std::size_t ExtensionProcessDotnet::pending_count() const {
    MutexLock const lock(pending_mutex_);
    return pending_.size();
}

// Tears down without taking the call gate, which is the difference from stop. After an earlier
// cleanup it returns success at once.
ErrorValue ExtensionProcessDotnet::shutdown(Context const&) {
    cleanup(request_timeout_ms_.load(), false);
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
