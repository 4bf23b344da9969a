// The end of a .NET process connection, in one ordered sequence that runs once whoever asks for it first:
// the extension's own shutdown listener, the registrations it made for other domains, the session, the
// requests still waiting, the child process and the pool.

#include <chrono>
#include <string>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "WebSrv/command_host.h"
#include "config/extension_config.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet_host_request.h"
#include "network/remote_server.h"
#include "process/child_process.h"

namespace OrvixSrv {

namespace {

// The pool's stop has this fixed limit of its own, whatever timeout_ms cleanup was given.
constexpr int64_t kPoolStopMs = 5000;

}  // namespace

// timeout_ms goes separately to the session's stop and to the child's exit, so with 5000 both
// waits can use their own 5 s. With zero or less and no force, the child process is neither
// terminated nor waited for.
void ExtensionProcessDotnet::cleanup(int64_t timeout_ms, bool force) {
    // The exchange lets one caller through. A second caller returns at once, possibly while the
    // first is still working, so a return from here does not prove that the teardown has finished.
    if (cleaned_up_.exchange(true)) return;
    log_diagnostics("ExtensionProcessDotnet::decrement extension process count");
    object_count_down();
    // The listener is told first, while the session and the pool have not yet been stopped by this
    // sequence.
    if (std::shared_ptr<ListenerProxy> const shutdown = shutdown_proxy()) {
        log_diagnostics("ExtensionProcessDotnet::call shutdown listener");
        if (auto* const listener = dynamic_cast<IOrvixSrvShutdownListener*>(shutdown->listener()))
            listener->on_shutdown(Context(domain_name_.c_str()));
    }
    log_diagnostics("ExtensionProcessDotnet::unregister listener proxies");
    {
        MutexLock const lock(proxies_mutex_);
        for (std::shared_ptr<ListenerProxy> const& proxy : proxies_) {
            // Registrations for the process's own domain are passed over here, and without a host
            // there is nobody to unregister from.
            if (proxy->domain() == domain_name_ || host_ == nullptr) continue;
            log_diagnostics("ExtensionProcessDotnet::unregister listener proxy of type '" +
                            listener_type_name(static_cast<uint16_t>(proxy->type())) + "' for domain '" +
                            proxy->domain() + "'.");
            host_->unregister_listener(Context(proxy->domain().c_str()), proxy->listener());
        }
    }
    if (std::shared_ptr<s2s::RemoteServerBase> const connection = std::atomic_load(&connection_)) {
        log_diagnostics("ExtensionProcessDotnet::shutdown session");
        connection->disconnect();
        connection->wait_for_stop(timeout_ms > 0 ? timeout_ms : 0);
    }
    log_diagnostics("ExtensionProcessDotnet::complete asynchronous requests");
    {
        MutexLock const lock(pending_mutex_);
        // Set under the same mutex that send_message and register_host_request hold when they
        // check it, so no entry can be added after the map is cleared below.
        requests_completed_ = true;
        for (auto& [id, entry] : pending_) {
            try {
                if (entry.host_request != nullptr && !entry.host_request->finished())
                    entry.host_request->abandon(*this);
                if (entry.completion != nullptr) {
                    log_diagnostics("ExtensionProcessDotnet::complete asynchronous request with ID: " +
                                    std::to_string(id));
                    // Completed directly and not through complete_async, because the pool is about
                    // to stop.
                    entry.completion->complete(ResultPair(ErrorValue::FINISHED), *this, nullptr);
                }
                // False wakes a thread blocked in send_message, which finds no answer and reports
                // the request as aborted. If the promise was already satisfied this throws, and
                // the catch keeps the loop going.
                if (entry.answered != nullptr) entry.answered->set_value(false);
            } catch (std::exception const&) {
                // This entry's end failed; the others still end.
            }
        }
        pending_.clear();
    }
    if (timeout_ms > 0 || force) {
        if (std::shared_ptr<ChildProcess> const child = process()) {
            if (child->running()) {
                log_diagnostics("ExtensionProcessDotnet::terminate child process, PID: " + std::to_string(child->id()));
                child->terminate();
            }
            log_diagnostics("ExtensionProcessDotnet::wait for process exit, PID: " + std::to_string(child->id()));
            child->wait_or_terminate(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
        }
    }
    log_diagnostics("ExtensionProcessDotnet::stop thread pool");
    pool_.stop(kPoolStopMs, false);
    log_diagnostics("ExtensionProcessDotnet::cleanup done");
}

// Waits for the domain's call gate before tearing down. If the gate is not free within
// SHUTDOWNTIMEOUT, the result is SESSION_TIMEOUT and nothing has been cleaned up.
ErrorValue ExtensionProcessDotnet::stop() {
    int64_t limit = 0;
    if (host_ != nullptr) {
        Context const context = command_host_ != nullptr ? command_host_->server_context() : Context();
        Value const setting = host_->get_config_value(context, "SHUTDOWNTIMEOUT");
        limit = setting_milliseconds(ConstValueRef(setting));
    }
    if (domain_ == nullptr) {
        cleanup(request_timeout_ms_.load(), false);
        return ErrorValue::SUCCESS;
    }
    CallGate& gate = domain_->call_gate();
    if (!gate.try_lock_for(std::chrono::milliseconds(limit > 0 ? limit : 0))) return ErrorValue::SESSION_TIMEOUT;
    // Closed while the gate is held and before the teardown, so whoever takes the gate after the
    // unlock finds it already closed.
    gate.set_closed();
    cleanup(request_timeout_ms_.load(), false);
    gate.unlock();
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
