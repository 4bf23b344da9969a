#pragma once

// What the listener proxies of dotnet_proxies.cpp and the asynchronous ones of dotnet_async_calls.cpp share:
// the sending of one proxied call and the two answer forms.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "dotnet/extension_process_dotnet.h"

namespace OrvixSrv::dotnet_proxies {

// A proxy that implements the SDK listener interface `Interface` and reports its type.
template <class Interface>
class ProxyOf : public ExtensionProcessDotnet::ListenerProxy, public Interface {
public:
    ProxyOf(ExtensionProcessDotnet* process, std::string domain) : ListenerProxy(process, std::move(domain)) {}
    ListenerType type() const override { return Interface::type(); }
    IOrvixSrvListener* listener() override { return static_cast<Interface*>(this); }
};

// Sends the call (the proxy's domain, the caller's context, a new id); with `wait` the answer is handed back.
ResultPair send_call(ExtensionProcessDotnet::ListenerProxy const& proxy, char const* interface_name, char const* method,
                     Context const& context, sep::Arguments arguments, bool wait,
                     std::shared_ptr<sep::ProcessResponse>& answer, int32_t timeout_ms, uint32_t extra_flags,
                     std::shared_ptr<IAsyncDataStorage> completion);
// The answer's error code, else its return value as an ErrorValue.
ErrorValue error_value_answer(sep::ProcessResponse const& answer);
// The answer's error with its text, else its return value as a ResultPair.
ResultPair result_pair_answer(sep::ProcessResponse const& answer);
// A text argument; a null pointer is sent as the empty string.
sep::TypedValue text(char const* value);

// Moves the out-argument `key` of the record type `T` into `out` (swapped): REQUIRED_FIELD without
// arguments, KEY_MISSING without the key, TYPE_MISMATCH for another type; `out` is untouched then.
template <class T>
ErrorValue take_out_argument(sep::ProcessResponse& answer, char const* key, char const* type_name, T& out) {
    if (!answer.command.has_arguments) return ErrorValue::REQUIRED_FIELD;
    auto const found = answer.command.arguments.find(key);
    if (found == answer.command.arguments.end()) return ErrorValue::KEY_MISSING;
    T* const taken = std::get_if<T>(&found->second.value());
    if (found->second.type() != type_name || taken == nullptr) return ErrorValue::TYPE_MISMATCH;
    if constexpr (std::is_same_v<T, CommandGroup> || std::is_same_v<T, Command>) {
        out.swap(*taken);
    } else {
        std::swap(out, *taken);
    }
    return ErrorValue::SUCCESS;
}

std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_async_request_proxy(ExtensionProcessDotnet* process,
                                                                                std::string domain);
std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_async_http_proxy(ExtensionProcessDotnet* process,
                                                                             std::string domain);
std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_async_localization_proxy(ExtensionProcessDotnet* process,
                                                                                     std::string domain);

}  // namespace OrvixSrv::dotnet_proxies
