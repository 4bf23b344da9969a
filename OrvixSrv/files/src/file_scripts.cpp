// Pages run through the script listener of their file extension, each with the listener's time limit, and
// stopped through it when the limit passes, when the connection asks for another page, or when its domain
// goes.

#include <utility>

#include "Helper/server_names.h"
#include "Helper/threading.h"
#include "file_paths.h"
#include "files/file_handler.h"

namespace OrvixSrv {

namespace {

constexpr char kCancelScriptLog[] = "CANCEL_SCRIPT_ERROR";

}  // namespace

ErrorValue FileHandler::run_script(std::string const& extension, int32_t page_id, Context const& context,
                                   IOrvixSrvHost* connection, Value* variables, BinaryData* exchange) {
    uint32_t const socket = context.session().socket_id();
    std::string const key = files_detail::script_key(extension);
    std::optional<ScriptListener> listener;
    {
        MutexLock const lock(page_mutex_);
        auto const found = script_listeners_.find(key);
        if (found == script_listeners_.end()) return ErrorValue::UNEXPECTED;
        listener = found->second;
    }
    // The limit is asked outside the page mutex: no extension code runs under the file handler's locks.
    Timespan limit{0};
    host_->call_listener(listener->listener, [&limit](IOrvixSrvListener& called) {
        auto* const script = dynamic_cast<IOrvixSrvScriptListener*>(&called);
        if (script == nullptr) return ErrorValue::TYPE_MISMATCH;
        limit = script->timeout();
        return ErrorValue::SUCCESS;
    });

    Threading& pool = host_->threading();
    {
        MutexLock const lock(page_mutex_);
        auto const earlier = running_scripts_.find(socket);
        if (earlier != running_scripts_.end()) {
            // A second page on the same connection takes the record over; the first one runs on.
            Log(Severity::Info, kCancelScriptLog, kServerDomain) << "second call";
            if (earlier->second.timer != 0) pool.remove_timer(earlier->second.timer);
        }
        std::weak_ptr<FileHandler> const owner = weak_from_this();
        // A listener without a limit (0 or less) lets its pages run until they end.
        uint64_t const timer =
            limit.milliseconds() <= 0
                ? 0
                : pool.post_delayed(limit.milliseconds(), [owner, key, page_id, context](TimerError outcome) {
                      if (std::shared_ptr<FileHandler> const files = owner.lock()) {
                          files->on_script_timeout(outcome, key, page_id, context);
                      }
                  });
        running_scripts_.insert_or_assign(socket, RunningScript{timer, page_id, key, context});
    }

    ErrorValue ran = ErrorValue::UNEXPECTED;
    try {
        ran = host_->call_listener(listener->listener, [&](IOrvixSrvListener& called) {
            auto* const script = dynamic_cast<IOrvixSrvScriptListener*>(&called);
            if (script == nullptr) return ErrorValue::TYPE_MISMATCH;
            Value none;
            ValueRef const page_variables = variables != nullptr ? ValueRef(*variables) : ValueRef(none);
            return script->execute(context, connection, page_variables, exchange);
        });
    } catch (...) {
        // The record below is dropped whatever the page did.
        ran = ErrorValue::UNEXPECTED;
    }

    MutexLock const lock(page_mutex_);
    auto const record = running_scripts_.find(socket);
    if (record != running_scripts_.end()) {
        if (record->second.timer != 0) pool.remove_timer(record->second.timer);
        running_scripts_.erase(record);
    }
    return ran;
}

void FileHandler::on_script_timeout(TimerError result, std::string extension, int32_t page_id, Context context) {
    if (result != TimerError::Expired) return;
    Log(Severity::Info, kCancelScriptLog, kServerDomain) << "timeout";
    MutexLock const lock(page_mutex_);
    cancel_script(extension.c_str(), page_id, &context);
}

ErrorValue FileHandler::cancel_script(char const* extension, int32_t page_id, Context const* context) {
    if (extension == nullptr || *extension == '\0' || context == nullptr) return ErrorValue::FAIL;
    auto const listener = script_listeners_.find(files_detail::script_key(extension));
    if (listener == script_listeners_.end()) return ErrorValue::FAIL;
    auto const record = running_scripts_.find(context->session().socket_id());
    if (record == running_scripts_.end() || record->second.page_id != page_id) return ErrorValue::SUCCESS;
    // Posted, not waited for: the page mutex is held here, and no extension code runs under it.
    std::shared_ptr<FileHandler> const self = weak_from_this().lock();
    if (!self) return ErrorValue::SUCCESS;
    Listener const target = listener->second.listener;
    Context const caller = *context;
    host_->threading().post([self, target, caller] {
        self->host().call_listener(target, [&caller](IOrvixSrvListener& called) {
            auto* const script = dynamic_cast<IOrvixSrvScriptListener*>(&called);
            return script != nullptr ? script->cancel(caller) : ErrorValue::TYPE_MISMATCH;
        });
    });
    return ErrorValue::SUCCESS;
}

void FileHandler::cancel_domain_scripts(std::string const& domain) {
    MutexLock const lock(page_mutex_);
    for (auto const& [socket, record] : running_scripts_) {
        auto const listener = script_listeners_.find(record.extension);
        if (listener == script_listeners_.end() || listener->second.domain != domain) continue;
        cancel_script(record.extension.c_str(), record.page_id, &record.context);
    }
}

}  // namespace OrvixSrv
