// What the container process reports about itself ("IExtensionContainer": the SDK assembly and version the
// extension was built against, the debugger state) and the two calls of the extension object ("init" and
// "error_string"). The assembly report picks the message forms of the process and releases "init".

#include <string>
#include <variant>

#include "Helper/request_helpers.h"
#include "WebSrv/command_host.h"
#include "config/extension_config.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/process_answers.h"

namespace OrvixSrv {

namespace {

// Two threads of control meet here. The container's report sets message flags, SDK ownership and
// version and then fulfils a one-time promise, while `init` blocks on the matching future before
// it sends its own call. The report therefore has to be handled on another thread than the one
// waiting in `init`. Any failure in `init` ends in one place that records the status, invalidates
// the domain and cleans up.
constexpr char kOwnSdkAssembly[] = "OrvixSrvExtNet";
constexpr char kInvalidArgument[] = "ERROR_EXTENSION_CONTAINER_REQUEST_FAILED_WITH_INVALID_ARGUMENT";

// The argument `key` when it is there with the type `type_name`, else null.
sep::TypedValue const* typed_argument(sep::ProcessCommand const& command, char const* key, char const* type_name) {
    // The result points into `command` and is valid only as long as that is. Callers rely on the
    // exact type match when they use `std::get` on the value.
    if (!command.has_arguments) return nullptr;
    auto const found = command.arguments.find(key);
    if (found == command.arguments.end() || found->second.type() != type_name) return nullptr;
    return &found->second;
}

}  // namespace

// Each way out of "set_assembly_info" gives the signal, bad input included, so `init` learns of a
// bad report at once instead of waiting out its limit.
void ExtensionProcessDotnet::on_container_request(sep::ProcessCommand const& command) {
    auto signal = [this](bool valid) {
        {
            MutexLock const lock(version_mutex_);
            // The signal can be given once; a later report changes the flags but not what "init" heard.
            if (assembly_info_given_) return;
            // Test and set happen under one lock, so of two simultaneous reports only one goes on
            // to the promise; fulfilling a promise twice would throw.
            assembly_info_given_ = true;
        }
        // Done after the lock is released, so a woken waiter does not run into `version_mutex_`.
        assembly_info_.set_value(valid);
    };
    if (command.method == "set_assembly_info") {
        sep::TypedValue const* const assembly = typed_argument(command, "assembly", "string");
        if (assembly == nullptr) {
            log_request_error(Severity::Error, kInvalidArgument, command, {"assembly", "string"});
            return signal(false);
        }
        sep::TypedValue const* const version = typed_argument(command, "version", "string");
        if (version == nullptr) {
            log_request_error(Severity::Error, kInvalidArgument, command, {"version", "string"});
            return signal(false);
        }
        // Applied before the version is parsed, so these two settings stay even when the version
        // turns out to be unreadable.
        if (std::get<std::string>(assembly->value()) == kOwnSdkAssembly) {
            add_message_flags(sep::kIgnoreStringCase);
            set_own_sdk(true);
        }
        uint32_t parts[4] = {0, 0, 0, 0};
        // `parts` is used only after a successful parse; a malformed version is logged like a
        // missing one.
        if (!parse_version_quad(std::get<std::string>(version->value()).c_str(), parts)) {
            log_request_error(Severity::Error, kInvalidArgument, command, {"version", "string"});
            return signal(false);
        }
        set_sdk_version(parts[0], parts[1], parts[2], parts[3]);
        // The two tests add up: major version 1 gets both flags, 2 gets only the first and 3 gets
        // neither.
        if (parts[0] < 3) add_message_flags(sep::kSdkBefore3Forms);
        if (parts[0] < 2) add_message_flags(sep::kSdkBefore2Forms);
        // Has to come after all the setters, because `init` reads `own_sdk()` as soon as the
        // future is ready.
        return signal(true);
    }
    if (command.method == "set_debugger_status") {
        sep::TypedValue const* const status = typed_argument(command, "debuggerStatus", "int");
        // Only logged, without a signal, since `init` does not wait for this report.
        if (status == nullptr) {
            log_request_error(Severity::Error, kInvalidArgument, command, {"debuggerStatus", "int"});
            return;
        }
        set_debugger_status(std::get<int32_t>(status->value()));
    }
    // Any other container call is ignored.
}

// Stores the context that `trusted_context` falls back on for host calls without a recorded
// session; the lock is needed because those calls can arrive meanwhile.
void ExtensionProcessDotnet::set_init_context(Context context) {
    MutexLock const lock(status_mutex_);
    init_context_ = std::move(context);
}

Context ExtensionProcessDotnet::init_context() const {
    // The returned copy is made while the lock is still held.
    MutexLock const lock(status_mutex_);
    return init_context_;
}

ResultPair ExtensionProcessDotnet::init(Context const* context, Value const& settings) {
    log_diagnostics("ExtensionProcessDotnet::init");
    // Used twice, for the wait and again for the request. With 10000, a report that arrives after
    // 9 seconds still leaves "init" its full 10 seconds.
    int64_t const limit = command_host_ != nullptr ? command_host_->init_timeout().count() : 10000;
    ResultPair result;
    ValueType const settings_type = ConstValueRef(settings).type();
    // The checks run from the connection to the arguments, and each text starts with the step that
    // failed, followed by the domain name.
    if (!is_connected()) {
        result = ResultPair(ErrorValue::EXTENSION_CONNECT, "init_remote_session: " + domain_name_);
    } else if (context == nullptr) {
        result = ResultPair(ErrorValue::INVALID_POINTER, "init_invalid_context: " + domain_name_);
    } else if (settings_type != ValueType::Map && settings_type != ValueType::Struct) {
        result = ResultPair(ErrorValue::INVALID_POINTER, "init_invalid_settings: " + domain_name_);
    } else {
        // Set before waiting, because the process may already make host calls that need this
        // context.
        set_init_context(*context);
        boost::shared_future<bool> const reported = assembly_info_future();
        // Both failures carry the same text and differ in the code: UNEXPECTED for a report that
        // never came, INVALID_PARAMETER for one that was refused.
        if (!reported.timed_wait(boost::posix_time::milliseconds(limit))) {
            result = ResultPair(ErrorValue::UNEXPECTED, "set_assembly_info: " + domain_name_);
        } else if (!reported.get()) {
            result = ResultPair(ErrorValue::INVALID_PARAMETER, "set_assembly_info: " + domain_name_);
        } else {
            sep::ProcessCommand call("IOrvixSrvExt", "init", std::string());
            // A process with the server's own SDK assembly gets "init" without the settings
            // argument.
            if (!own_sdk()) call.set_arguments({{"settings", sep::TypedValue(settings)}});
            sep::ProcessRequest const request(std::move(call), *context);
            std::shared_ptr<sep::ProcessResponse> answer;
            send_request(result, nullptr, request, true, answer, static_cast<int32_t>(limit), 0);
            // An answer that arrived is not yet a success: the extension's own return value
            // decides the result.
            if (result.result() == ErrorValue::SUCCESS && answer != nullptr) {
                result_then(result, *answer, [](sep::ProcessResponse const& reply) {
                    return ResultPair(sep::return_value_as_error_value(reply));
                });
            }
        }
    }
    // Common exit for every failure above, from a missing connection to an error returned by the
    // extension.
    if (result.result() != ErrorValue::SUCCESS) {
        set_status(result);
        if (domain_ != nullptr) domain_->set_state(DomainState::Invalid);
        cleanup(request_timeout_ms_.load(), false);
    } else if (domain_ != nullptr) {
        domain_->set_state(DomainState::Initialized);
    }
    log_diagnostics("ExtensionProcessDotnet::init", result);
    return result;
}

String ExtensionProcessDotnet::status_text(int32_t code) const {
    sep::ProcessCommand call("IOrvixSrvExt", "error_string", std::string());
    // The code travels as unsigned, so -1 is sent as 4294967295.
    call.set_arguments({{"errorCode", sep::TypedValue(static_cast<uint32_t>(code))}});
    sep::ProcessRequest const request(std::move(call));
    ResultPair result;
    std::shared_ptr<sep::ProcessResponse> answer;
    // Sending changes only the pending table, which is guarded on its own.
    auto& self = const_cast<ExtensionProcessDotnet&>(*this);
    // Blocks the caller for up to the request timeout, although the method looks like a plain
    // getter.
    self.send_request(result, nullptr, request, true, answer, request_timeout_ms_.load(), 0);
    if (result.result() == ErrorValue::SUCCESS && answer != nullptr) {
        result = sep::response_result(*answer);
        if (result.result() == ErrorValue::SUCCESS) {
            // `get_if` gives null for another alternative instead of throwing, so an unexpected
            // return value ends in the fallback below.
            auto const* text = std::get_if<std::string>(&answer->command.return_value.value());
            if (answer->command.has_return_value && answer->command.return_value.type() == "string" && text != nullptr)
                return String(text->c_str());
        }
    }
    // Without a usable string from the extension the caller gets the text of `result`, such as the
    // reason why sending failed.
    return String(result.text());
}

}  // namespace OrvixSrv
