// Listener proxies: the objects the host is given in place of the listeners a .NET process registers. Every
// call the host makes on one becomes a request to the process (the SDK interface name as the command's type,
// the slot's name as its method, the proxy's domain, the call's arguments as typed values); most wait for the
// answer and read it in their slot's form, notifications only report whether they went out. Request, HTTP and
// event-localisation listeners are always served asynchronously (dotnet_async_calls.cpp).

#include <algorithm>
#include <utility>
#include <variant>

#include "Helper/error_values.h"
#include "WebSrv/command_host.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/process_answers.h"
#include "dotnet_proxy_support.h"

namespace OrvixSrv {

namespace dotnet_proxies {

// The returned pair reports on the exchange itself, while the process's own verdict lies in
// `answer`. Callers therefore check the result first, then `answer` for null, and only then hand
// it to one of the readers below.
ResultPair send_call(ExtensionProcessDotnet::ListenerProxy const& proxy, char const* interface_name, char const* method,
                     Context const& context, sep::Arguments arguments, bool wait,
                     std::shared_ptr<sep::ProcessResponse>& answer, int32_t timeout_ms, uint32_t extra_flags,
                     std::shared_ptr<IAsyncDataStorage> completion) {
    sep::ProcessCommand command(interface_name, method, proxy.domain(), std::move(arguments));
    sep::ProcessRequest const request(std::move(command), context);
    ResultPair result;
    proxy.process().send_request(result, std::move(completion), request, wait, answer, timeout_ms, extra_flags);
    return result;
}

// An error code in the answer wins, and the return value is read only when that code is SUCCESS. A
// failed call is thus never judged by a return value it may not carry.
ErrorValue error_value_answer(sep::ProcessResponse const& answer) {
    ErrorValue const code = sep::response_error_code(answer);
    return code != ErrorValue::SUCCESS ? code : sep::return_value_as_error_value(answer);
}

ResultPair result_pair_answer(sep::ProcessResponse const& answer) {
    ResultPair result;
    sep::result_then(result, answer, sep::return_value_as_result_pair);
    return result;
}

sep::TypedValue text(char const* value) { return sep::TypedValue(value); }

}  // namespace dotnet_proxies

namespace {

using dotnet_proxies::error_value_answer;
using dotnet_proxies::result_pair_answer;
using dotnet_proxies::send_call;
using dotnet_proxies::text;

// The ErrorValue answer with the out-argument taken first.
template <class T>
ErrorValue error_value_with(sep::ProcessResponse& answer, char const* key, char const* type_name, T& out) {
    // Three stages, each ending the call on failure: the answer's error code, the out-argument,
    // the return value. An error code leaves `out` as the host passed it.
    ErrorValue const code = sep::response_error_code(answer);
    if (code != ErrorValue::SUCCESS) return code;
    // The swap happens before the return value is read, so a return value that reports an error
    // still leaves the process's version in `out`.
    ErrorValue const taken = dotnet_proxies::take_out_argument(answer, key, type_name, out);
    return taken != ErrorValue::SUCCESS ? taken : sep::return_value_as_error_value(answer);
}

// Base of the proxies that are served synchronously. It adds three ways to make a call, all ending
// in send_call: `waited` for slots that return a ResultPair, `waited_code` for those that return
// an ErrorValue, and `notified` for calls whose answer is not read. A slot picks one and supplies
// its names, its arguments and, where the process may change something, a reader.
template <class Interface>
class Proxy : public dotnet_proxies::ProxyOf<Interface> {
public:
    using dotnet_proxies::ProxyOf<Interface>::ProxyOf;
    using dotnet_proxies::ProxyOf<Interface>::process;

protected:
    int32_t timeout() const { return process().request_timeout_ms(); }
    // A waiting call read as a ResultPair answer; `read` replaces the plain reader.
    ResultPair waited(char const* interface_name, char const* method, Context const& context, sep::Arguments arguments,
                      std::function<ResultPair(sep::ProcessResponse&)> const& read = {}) const {
        // Filled by send_call through the reference. The reader gets it as non-const because
        // taking an out-argument swaps content out of it.
        std::shared_ptr<sep::ProcessResponse> answer;
        ResultPair const sent = send_call(*this, interface_name, method, context, std::move(arguments), true, answer,
                                          timeout(), 0, nullptr);
        // When sending or waiting failed, the pair is passed on whole, so a text in it reaches the
        // host.
        if (sent.result() != ErrorValue::SUCCESS) return sent;
        // A successful send can still leave no answer. Without this test the readers would
        // dereference a null pointer.
        if (answer == nullptr) return ResultPair(ErrorValue::UNEXPECTED);
        // A defaulted `read` is an empty std::function, which tests false and selects the plain
        // reader. The reader runs before this method returns, so its lambda may refer to the
        // slot's parameters.
        return read ? read(*answer) : result_pair_answer(*answer);
    }
    // A waiting call read as an ErrorValue answer.
    ErrorValue waited_code(char const* interface_name, char const* method, Context const& context,
                           sep::Arguments arguments, std::function<ErrorValue(sep::ProcessResponse&)> const& read = {},
                           uint32_t extra_flags = 0, int32_t timeout_ms = -1) const {
        std::shared_ptr<sep::ProcessResponse> answer;
        // A negative timeout_ms, the default, means the process's request timeout. Zero counts as
        // given and is passed on as it is.
        ResultPair const sent = send_call(*this, interface_name, method, context, std::move(arguments), true, answer,
                                          timeout_ms >= 0 ? timeout_ms : timeout(), extra_flags, nullptr);
        // These slots return a bare ErrorValue, so a text in the pair is dropped here.
        if (sent.result() != ErrorValue::SUCCESS) return sent.result();
        if (answer == nullptr) return ErrorValue::UNEXPECTED;
        return read ? read(*answer) : error_value_answer(*answer);
    }
    // A notification: only whether it went out.
    ResultPair notified(char const* interface_name, char const* method, Context const& context,
                        sep::Arguments arguments = {}) const {
        // send_call needs somewhere to put an answer. With `wait` false nothing here reads it, so
        // the process's view of the event never reaches the host.
        std::shared_ptr<sep::ProcessResponse> ignored;
        return send_call(*this, interface_name, method, context, std::move(arguments), false, ignored, 0, 0, nullptr);
    }
};

// The same spellings stand in kProxyKinds, where a listener is looked up by name. A renamed
// interface has to change in both places.
constexpr char kConfig[] = "IOrvixSrvConfigListener";
constexpr char kExport[] = "IOrvixSrvExportListener";
constexpr char kEvent[] = "IOrvixSrvEventListener";
constexpr char kAlarmProvider[] = "IOrvixSrvAlarmProviderListener";
constexpr char kAuth[] = "IOrvixSrvAuthListener";
constexpr char kSession[] = "IOrvixSrvSessionListener";
constexpr char kShutdown[] = "IOrvixSrvShutdownListener";
constexpr char kSubscription[] = "IOrvixSrvSubscriptionListener";

// Each slot first asks whether the process is shutting down, a state that
// ShutdownListenerProxy::on_shutdown sets. From then on nothing is sent: the before_ slots answer
// SHUTDOWN, the on_ slots a default ResultPair, so a configuration change made during shutdown
// does not wait for a process that is ending.
class ConfigListenerProxy final : public Proxy<IOrvixSrvConfigListener> {
public:
    using Proxy::Proxy;
    // The value travels both ways when the process uses the newer answer forms: it goes out as an
    // argument and is taken back from the answer's argument of the same name.
    ResultPair before_change(Context const& context, char const* path, ValueRef value, char const* reference) override {
        if (process().shutting_down()) return ResultPair(ErrorValue::SHUTDOWN);
        sep::Arguments arguments{
            {"path", text(path)}, {"value", sep::TypedValue(ConstValueRef(value))}, {"reference", text(reference)}};
        // With the older form the value is still sent, but the answer is read for its error and
        // return value only, and no changed value is looked for.
        if (!process().uses_newer_answer_forms())
            return waited(kConfig, "before_change", context, std::move(arguments));
        // The ValueRef is captured by copy, which gives the reader the same target that the host
        // passed to the slot.
        return waited(kConfig, "before_change", context, std::move(arguments), [value](sep::ProcessResponse& answer) {
            ResultPair result;
            sep::take_value_argument(result, answer, "value", value, sep::response_result,
                                     sep::return_value_as_result_pair);
            return result;
        });
    }
    // The value is sent for information only. It is a ConstValueRef, so the plain reader is enough
    // and nothing is taken back.
    ResultPair before_delete(Context const& context, char const* path, ConstValueRef value,
                             char const* reference) override {
        if (process().shutting_down()) return ResultPair(ErrorValue::SHUTDOWN);
        return waited(kConfig, "before_delete", context,
                      {{"path", text(path)}, {"value", sep::TypedValue(value)}, {"reference", text(reference)}});
    }
    ResultPair before_rename(Context const& context, char const* old_path, char const* new_path,
                             char const* reference) override {
        if (process().shutting_down()) return ResultPair(ErrorValue::SHUTDOWN);
        return waited(kConfig, "before_rename", context,
                      {{"oldPath", text(old_path)}, {"newPath", text(new_path)}, {"reference", text(reference)}});
    }
    // A notification: the host does not wait, and an error the process raises while handling it is
    // not seen here.
    ResultPair on_change(Context const& context, char const* path, char const* reference) override {
        if (process().shutting_down()) return ResultPair();
        return notified(kConfig, "on_change", context, {{"path", text(path)}, {"reference", text(reference)}});
    }
    ResultPair on_delete(Context const& context, char const* path, ConstValueRef value,
                         char const* reference) override {
        if (process().shutting_down()) return ResultPair();
        return notified(kConfig, "on_delete", context,
                        {{"path", text(path)}, {"value", sep::TypedValue(value)}, {"reference", text(reference)}});
    }
    // Unlike on_change and on_delete this slot waits, so the host blocks for up to the request
    // timeout and receives the process's own answer.
    ResultPair on_rename(Context const& context, char const* old_path, char const* new_path,
                         char const* reference) override {
        if (process().shutting_down()) return ResultPair();
        return waited(kConfig, "on_rename", context,
                      {{"oldPath", text(old_path)}, {"newPath", text(new_path)}, {"reference", text(reference)}});
    }
};

// Both slots have the same arguments and answer, so they differ only in the method name they hand
// to `exchange`.
class ExportListenerProxy final : public Proxy<IOrvixSrvExportListener> {
public:
    using Proxy::Proxy;
    ResultPair before_export(Context const& context, char const* path, ValueRef value, ConstValueRef root,
                             char const* reference) override {
        return exchange("before_export", context, path, value, root, reference);
    }
    ResultPair before_import(Context const& context, char const* path, ValueRef value, ConstValueRef root,
                             char const* reference) override {
        return exchange("before_import", context, path, value, root, reference);
    }

private:
    // What is sent depends on the answer form. An older process gets path, root and reference; a
    // newer one also gets the value and may send back a changed one.
    ResultPair exchange(char const* method, Context const& context, char const* path, ValueRef value,
                        ConstValueRef root, char const* reference) const {
        sep::Arguments arguments{{"path", text(path)}, {"root", sep::TypedValue(root)}, {"reference", text(reference)}};
        if (!process().uses_newer_answer_forms()) return waited(kExport, method, context, std::move(arguments));
        // Added before the arguments are moved into the call below, and only on this branch, so an
        // older process never receives a "value" key.
        arguments.emplace("value", sep::TypedValue(ConstValueRef(value)));
        // Reads the answer as before_change does: the returned "value" goes into the host's value,
        // and the pair tells how the call ended.
        return waited(kExport, method, context, std::move(arguments), [value](sep::ProcessResponse& answer) {
            ResultPair result;
            sep::take_value_argument(result, answer, "value", value, sep::response_result,
                                     sep::return_value_as_result_pair);
            return result;
        });
    }
};

// All slots wait for an answer, except that on_remove_event may be answered without a request.
// Only on_list_events takes data back; the others read just the error code and the return value.
class EventListenerProxy final : public Proxy<IOrvixSrvEventListener> {
public:
    using Proxy::Proxy;
    ErrorValue on_change(Context const& context, Event event, String extension_session_id) override {
        // `event` is the slot's own copy, so it can be moved into the argument. The session id is
        // sent as plain text.
        return waited_code(
            kEvent, "on_change", context,
            {{"event", sep::TypedValue(std::move(event))}, {"extensionSessionId", text(extension_session_id.name())}});
    }
    ErrorValue on_remove_event(Context const& context, Event event, String extension_session_id) override {
        // A process for which own_sdk() holds is not sent this call. The host gets SUCCESS at
        // once, as if the process had agreed.
        if (process().own_sdk()) return ErrorValue::SUCCESS;
        return waited_code(
            kEvent, "on_remove_event", context,
            {{"event", sep::TypedValue(std::move(event))}, {"extensionSessionId", text(extension_session_id.name())}});
    }
    ErrorValue on_receive(Context const& context, String extension_session_id, Value const& events) override {
        return waited_code(kEvent, "on_receive", context,
                           {{"events", sep::TypedValue(ConstValueRef(events))},
                            {"extensionSessionId", text(extension_session_id.name())}});
    }
    ErrorValue on_list_events(Context const& context, Command& command) override {
        // The command is both input and output. kWithReadValue goes along as an extra flag, as it
        // does in on_initial_list_events; no other slot here sets one.
        return waited_code(
            kEvent, "on_list_events", context, {{"command", sep::TypedValue(command)}},
            [&command](sep::ProcessResponse& answer) {
                // The key and the type name must both match what the process returns. A missing
                // key gives KEY_MISSING, another type TYPE_MISMATCH, and the host's command is
                // then unchanged.
                return error_value_with(answer, "command", "Command", command);
            },
            sep::kWithReadValue);
    }
};

// Both slots send a record and take it back under the same key, so the process can edit what the
// host passed in.
class AlarmProviderListenerProxy final : public Proxy<IOrvixSrvAlarmProviderListener> {
public:
    using Proxy::Proxy;
    ErrorValue on_confirm(Context const& context, Alarm* alarm) override {
        // Tested before anything is built, because the pointer is dereferenced for the argument
        // and again in the reader.
        if (alarm == nullptr) return ErrorValue::INVALID_PARAMETER;
        return waited_code(
            kAlarmProvider, "on_confirm", context, {{"alarm", sep::TypedValue(*alarm)}},
            [alarm](sep::ProcessResponse& answer) { return error_value_with(answer, "alarm", "Alarm", *alarm); });
    }
    ErrorValue on_initial_list_events(Context const& context, Value& events) override {
        // The host's events go out as the starting list. On success they are swapped for the
        // process's list, so the process has to return the entries it wants kept.
        return waited_code(
            kAlarmProvider, "on_initial_list_events", context, {{"events", sep::TypedValue(ConstValueRef(events))}},
            [&events](sep::ProcessResponse& answer) { return error_value_with(answer, "events", "Value", events); },
            sep::kWithReadValue);
    }
};

class AuthListenerProxy final : public Proxy<IOrvixSrvAuthListener> {
public:
    using Proxy::Proxy;
    // The process may rewrite the credentials, and the host's value is replaced by its version.
    // That happens even when the return value then refuses the login; only an error code or an
    // unusable "value" argument leaves them untouched.
    ErrorValue on_login(Context const& context, Value& credentials) override {
        return waited_code(kAuth, "on_login", context, {{"value", sep::TypedValue(ConstValueRef(credentials))}},
                           [&credentials](sep::ProcessResponse& answer) {
                               return error_value_with(answer, "value", "Value", credentials);
                           });
    }
    // SUCCESS means no more than that the notification went out.
    ErrorValue on_logout(Context const& context) override { return notified(kAuth, "on_logout", context).result(); }
};

// Every slot is a notification, so a slow process does not hold up the host's session handling by
// its answer, and it cannot refuse a session through these calls.
class SessionListenerProxy final : public Proxy<IOrvixSrvSessionListener> {
public:
    using Proxy::Proxy;
    ErrorValue on_login(Context const& context) override { return notified(kSession, "on_login", context).result(); }
    ErrorValue on_logout(Context const& context) override { return notified(kSession, "on_logout", context).result(); }
    ErrorValue on_create_websocket(Context const& context) override {
        return notified(kSession, "on_create_websocket", context).result();
    }
    ErrorValue on_close_websocket(Context const& context) override {
        return notified(kSession, "on_close_websocket", context).result();
    }
    ErrorValue on_create_session(Context const& context) override {
        // As with on_remove_event, own_sdk() processes are not told, and the host gets SUCCESS.
        // on_close_session has the same test, so such a process sees neither end of a session.
        if (process().own_sdk()) return ErrorValue::SUCCESS;
        return notified(kSession, "on_create_session", context).result();
    }
    ErrorValue on_close_session(Context const& context) override {
        if (process().own_sdk()) return ErrorValue::SUCCESS;
        return notified(kSession, "on_close_session", context).result();
    }
};

class ShutdownListenerProxy final : public Proxy<IOrvixSrvShutdownListener> {
public:
    using Proxy::Proxy;
    // The order matters: the flag is set before the request goes out, so configuration calls that
    // arrive while this one waits are already answered locally.
    ErrorValue on_shutdown(Context const& context) override {
        // From now on configuration calls answer without the process.
        process().set_shutting_down();
        // After this, shutdown_proxy() returns null. The entry in proxies_ is not touched and
        // keeps owning this object while it is registered.
        process().drop_shutdown_proxy();
        ICommandHost* const host = process().command_host();
        // The host's shutdown limit replaces the usual request timeout; without a command host the
        // usual one applies.
        int32_t const limit = host != nullptr ? static_cast<int32_t>(host->shutdown_timeout().count()) : timeout();
        // The two empty braces mean no arguments and the plain reader. The 0 stands for no extra
        // flags and is spelled out only to reach the timeout parameter.
        return waited_code(kShutdown, "on_shutdown", context, {}, {}, 0, limit);
    }
};

// Both slots are plain notifications, sent whatever kind of process is behind the proxy.
class SubscriptionListenerProxy final : public Proxy<IOrvixSrvSubscriptionListener> {
public:
    using Proxy::Proxy;
    ErrorValue on_subscribe(Context const& context) override {
        return notified(kSubscription, "on_subscribe", context).result();
    }
    ErrorValue on_unsubscribe(Context const& context) override {
        return notified(kSubscription, "on_unsubscribe", context).result();
    }
};

using ProxyMaker = std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> (*)(ExtensionProcessDotnet*, std::string);

// Each instantiation is an ordinary function with the ProxyMaker signature, so its address can
// stand in the table beside the makers of the asynchronous proxies.
template <class T>
std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> make_proxy(ExtensionProcessDotnet* process, std::string domain) {
    return std::make_shared<T>(process, std::move(domain));
}

// Ties an interface name to its listener type and its maker. With the type stored here,
// listener_type_of can answer without building a proxy.
struct ProxyKind {
    char const* name;
    ListenerType type;
    ProxyMaker make;
};

// In the order the names are compared.
ProxyKind const kProxyKinds[] = {
    {"IOrvixSrvAlarmProviderListener", ListenerType::AlarmProvider, make_proxy<AlarmProviderListenerProxy>},
    {"IOrvixSrvAuthListener", ListenerType::Auth, make_proxy<AuthListenerProxy>},
    {"IOrvixSrvConfigListener", ListenerType::Config, make_proxy<ConfigListenerProxy>},
    {"IOrvixSrvEventListener", ListenerType::Event, make_proxy<EventListenerProxy>},
    {"IOrvixSrvExportListener", ListenerType::Export, make_proxy<ExportListenerProxy>},
    {"IOrvixSrvRequestListener", ListenerType::AsyncRequest, dotnet_proxies::make_async_request_proxy},
    {"IOrvixSrvAsyncRequestListener", ListenerType::AsyncRequest, dotnet_proxies::make_async_request_proxy},
    {"IOrvixSrvEventLocalizationListener", ListenerType::AsyncEventLocalization,
     dotnet_proxies::make_async_localization_proxy},
    {"IOrvixSrvAsyncEventLocalizationListener", ListenerType::AsyncEventLocalization,
     dotnet_proxies::make_async_localization_proxy},
    {"IOrvixSrvHttpListener", ListenerType::AsyncHttp, dotnet_proxies::make_async_http_proxy},
    {"IOrvixSrvAsyncHttpListener", ListenerType::AsyncHttp, dotnet_proxies::make_async_http_proxy},
    {"IOrvixSrvSessionListener", ListenerType::Session, make_proxy<SessionListenerProxy>},
    {"IOrvixSrvShutdownListener", ListenerType::Shutdown, make_proxy<ShutdownListenerProxy>},
    {"IOrvixSrvSubscriptionListener", ListenerType::Subscription, make_proxy<SubscriptionListenerProxy>},
};

// An exact, case-sensitive comparison. Two names may share a type: "IOrvixSrvHttpListener" and
// "IOrvixSrvAsyncHttpListener" both give AsyncHttp. The pointer refers to the static table, so it
// stays valid; an unknown name gives null.
ProxyKind const* find_kind(std::string const& name) {
    for (ProxyKind const& kind : kProxyKinds) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

}  // namespace

// Only builds the proxy; it is neither listed nor registered with the host. The proxy is handed
// `this` as a raw pointer, and an unknown name yields null.
std::shared_ptr<ExtensionProcessDotnet::ListenerProxy>
ExtensionProcessDotnet::create_listener_proxy(std::string const& name, std::string domain) {
    ProxyKind const* const kind = find_kind(name);
    return kind != nullptr ? kind->make(this, std::move(domain)) : nullptr;
}

// For an unknown name `type` keeps its old content, so the caller has to look at the return value
// first.
bool ExtensionProcessDotnet::listener_type_of(std::string const& name, ListenerType& type) {
    ProxyKind const* const kind = find_kind(name);
    if (kind == nullptr) return false;
    type = kind->type;
    return true;
}

// nullopt means that the name is not a known listener interface and nothing was changed. A present
// value is the host's own answer to the registration.
std::optional<ErrorValue> ExtensionProcessDotnet::register_listener_proxy(Context const& context,
                                                                          std::string const& name,
                                                                          std::string const& domain,
                                                                          Value const* settings) {
    std::shared_ptr<ListenerProxy> const proxy = create_listener_proxy(name, domain);
    if (proxy == nullptr) return std::nullopt;
    // Held until the host has answered, so the list and the host's registrations change together
    // as seen by other threads that use these methods.
    MutexLock const lock(proxies_mutex_);
    proxies_.push_back(proxy);
    // A context without a domain counts as the empty one. Comparing a std::string with a null
    // pointer would be undefined behaviour.
    char const* const caller = context.domain() != nullptr ? context.domain() : "";
    // Only a shutdown listener registered from the process's own domain is remembered for
    // shutdown_proxy(). One registered from another domain is just listed in proxies_.
    if (proxy->type() == ListenerType::Shutdown && domain_name_ == caller) shutdown_proxy_ = proxy;
    // Stands in for absent settings, so the host gets a valid pointer. It is a local and lives
    // only until this call returns.
    Value const none;
    return host_->register_listener(context, proxy->listener(), domain.c_str(), settings != nullptr ? settings : &none);
}

bool ExtensionProcessDotnet::unregister_listener_proxy(Context const& context, ListenerType type,
                                                       std::string const& domain) {
    // Declared before the lock and therefore destroyed after it: if this is the last reference,
    // the proxy's destructor runs with the mutex released.
    std::shared_ptr<ListenerProxy> removed;
    MutexLock const lock(proxies_mutex_);
    // Takes the first match in registration order. With two proxies of equal type and domain, one
    // call removes the older and a second call the other.
    auto const found = std::find_if(proxies_.begin(), proxies_.end(), [&](auto const& proxy) {
        return proxy->type() == type && proxy->domain() == domain;
    });
    if (found == proxies_.end()) return false;
    removed = *found;
    proxies_.erase(found);
    char const* const caller = context.domain() != nullptr ? context.domain() : "";
    if (removed == shutdown_proxy_ && domain_name_ == caller) shutdown_proxy_.reset();
    // The entry has already left the list, so `removed` is what keeps the listener alive while the
    // host lets go of it.
    host_->unregister_listener(context, removed->listener());
    return true;
}

// Returns a copy, so callers can walk it without the lock. Its pointers keep the proxies alive
// even if they are unregistered meanwhile.
std::vector<std::shared_ptr<ExtensionProcessDotnet::ListenerProxy>> ExtensionProcessDotnet::listener_proxies() const {
    MutexLock const lock(proxies_mutex_);
    return proxies_;
}

// Null before a shutdown listener was registered from the process's own domain, and again once
// on_shutdown has started.
std::shared_ptr<ExtensionProcessDotnet::ListenerProxy> ExtensionProcessDotnet::shutdown_proxy() const {
    MutexLock const lock(proxies_mutex_);
    return shutdown_proxy_;
}

void ExtensionProcessDotnet::drop_shutdown_proxy() {
    std::shared_ptr<ListenerProxy> dropped;
    {
        // The inner scope ends the lock before `dropped` is destroyed, so a proxy that dies here
        // does not do so under the mutex.
        MutexLock const lock(proxies_mutex_);
        dropped.swap(shutdown_proxy_);
    }
}

// Decides whether before_change and the export slots exchange a value. A first version part of 2
// or more qualifies, 1 does not, and own_sdk() rules it out whatever the version.
bool ExtensionProcessDotnet::uses_newer_answer_forms() const { return !own_sdk() && sdk_version_part(0) >= 2; }

}  // namespace OrvixSrv
