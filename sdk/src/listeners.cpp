/*
 * Supplies the neutral behavior that a listener falls back on when it does not override a
 * callback. Each type() reports a fixed ListenerType constant, and the callbacks defined here
 * ignore their arguments and answer at once with an empty ResultPair, ErrorValue::SUCCESS or
 * nothing. No body keeps state, calls another or writes through a reference or pointer it
 * receives, so the order of calls does not matter to these defaults. A derived listener therefore
 * has to override just the callbacks it wants to act on.
 */
#include "OrvixSrv/Listeners.h"

// The default bodies. They live in the library, not inline in the header, so that every interface has one
// vtable and one type_info in the process, which the host's casts across modules rely on.

namespace OrvixSrv {

// The destructor of a derived class ends by running its base's destructor, so this one needs a
// body even if the class is abstract.
IOrvixSrvListener::~IOrvixSrvListener() = default;

ListenerType IOrvixSrvConfigListener::type() const { return ListenerType::Config; }
IOrvixSrvConfigListener::~IOrvixSrvConfigListener() = default;
// The parameters stay unnamed because nothing reads them. The value arrives as a ValueRef and is
// left as it came, so the default alters no pending change.
ResultPair IOrvixSrvConfigListener::before_change(Context const&, char const*, ValueRef, char const*) { return {}; }
// Takes a ConstValueRef where before_change takes a ValueRef. An override must repeat the exact
// parameter types, or it declares a separate function and this default still runs.
ResultPair IOrvixSrvConfigListener::before_delete(Context const&, char const*, ConstValueRef, char const*) {
    return {};
}
ResultPair IOrvixSrvConfigListener::before_rename(Context const&, char const*, char const*, char const*) { return {}; }
ResultPair IOrvixSrvConfigListener::on_change(Context const&, char const*, char const*) { return {}; }
ResultPair IOrvixSrvConfigListener::on_delete(Context const&, char const*, ConstValueRef, char const*) { return {}; }
ResultPair IOrvixSrvConfigListener::on_rename(Context const&, char const*, char const*, char const*) { return {}; }

ListenerType IOrvixSrvEventLocalizationListener::type() const { return ListenerType::EventLocalization; }
IOrvixSrvEventLocalizationListener::~IOrvixSrvEventLocalizationListener() = default;
// Reports SUCCESS without touching the localizable or the String, so a caller cannot take SUCCESS
// as a sign that a text was written.
ErrorValue IOrvixSrvEventLocalizationListener::on_request(Context const&, char const*, IWritableLocalizable*, String*) {
    return ErrorValue::SUCCESS;
}

ListenerType IOrvixSrvAlarmProviderListener::type() const { return ListenerType::AlarmProvider; }
IOrvixSrvAlarmProviderListener::~IOrvixSrvAlarmProviderListener() = default;
ErrorValue IOrvixSrvAlarmProviderListener::on_confirm(Context const&, Alarm*) { return ErrorValue::SUCCESS; }
// The Value is left exactly as the caller passed it: the default adds no events and still returns
// SUCCESS.
ErrorValue IOrvixSrvAlarmProviderListener::on_initial_list_events(Context const&, Value&) {
    return ErrorValue::SUCCESS;
}

ListenerType IOrvixSrvRequestListener::type() const { return ListenerType::Request; }
IOrvixSrvRequestListener::~IOrvixSrvRequestListener() = default;
// There is no result to return, and the command group is left unchanged, so the default answers
// none of its commands.
void IOrvixSrvRequestListener::on_request(Context const&, CommandGroup*) {}

ListenerType IOrvixSrvSubscriptionListener::type() const { return ListenerType::Subscription; }
IOrvixSrvSubscriptionListener::~IOrvixSrvSubscriptionListener() = default;
ErrorValue IOrvixSrvSubscriptionListener::on_subscribe(Context const&) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvSubscriptionListener::on_unsubscribe(Context const&) { return ErrorValue::SUCCESS; }

ListenerType IOrvixSrvSessionListener::type() const { return ListenerType::Session; }
IOrvixSrvSessionListener::~IOrvixSrvSessionListener() = default;
// The six session callbacks are independent of each other: overriding on_login, for example,
// leaves on_logout at its SUCCESS default.
ErrorValue IOrvixSrvSessionListener::on_login(Context const&) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvSessionListener::on_logout(Context const&) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvSessionListener::on_create_websocket(Context const&) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvSessionListener::on_close_websocket(Context const&) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvSessionListener::on_create_session(Context const&) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvSessionListener::on_close_session(Context const&) { return ErrorValue::SUCCESS; }

ListenerType IOrvixSrvShutdownListener::type() const { return ListenerType::Shutdown; }
IOrvixSrvShutdownListener::~IOrvixSrvShutdownListener() = default;
ErrorValue IOrvixSrvShutdownListener::on_shutdown(Context const&) { return ErrorValue::SUCCESS; }

// Just the kind and the destructor are defined for this interface here; no callback gets a neutral
// answer, unlike the session listener above.
ListenerType IOrvixSrvAuthListener::type() const { return ListenerType::Auth; }
IOrvixSrvAuthListener::~IOrvixSrvAuthListener() = default;

ListenerType IOrvixSrvExportListener::type() const { return ListenerType::Export; }
IOrvixSrvExportListener::~IOrvixSrvExportListener() = default;
// Neither the ValueRef nor the ConstValueRef is looked at, so an export passes through this
// default with its data unmodified. before_import behaves the same way.
ResultPair IOrvixSrvExportListener::before_export(Context const&, char const*, ValueRef, ConstValueRef, char const*) {
    return {};
}
ResultPair IOrvixSrvExportListener::before_import(Context const&, char const*, ValueRef, ConstValueRef, char const*) {
    return {};
}

ListenerType IOrvixSrvEventListener::type() const { return ListenerType::Event; }
IOrvixSrvEventListener::~IOrvixSrvEventListener() = default;
ErrorValue IOrvixSrvEventListener::on_change(Context const&, Event, String) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvEventListener::on_remove_event(Context const&, Event, String) { return ErrorValue::SUCCESS; }
ErrorValue IOrvixSrvEventListener::on_receive(Context const&, String, Value const&) { return ErrorValue::SUCCESS; }
// The Command is taken by non-const reference, but the default puts nothing into it; SUCCESS here
// does not mean that events were listed.
ErrorValue IOrvixSrvEventListener::on_list_events(Context const&, Command&) { return ErrorValue::SUCCESS; }

// The asynchronous interfaces report kinds of their own, so AsyncRequest and Request stay distinct
// values to any code that selects by type().
ListenerType IOrvixSrvAsyncRequestListener::type() const { return ListenerType::AsyncRequest; }
IOrvixSrvAsyncRequestListener::~IOrvixSrvAsyncRequestListener() = default;

ListenerType IOrvixSrvAsyncEventLocalizationListener::type() const { return ListenerType::AsyncEventLocalization; }
IOrvixSrvAsyncEventLocalizationListener::~IOrvixSrvAsyncEventLocalizationListener() = default;

ListenerType IOrvixSrvHttpListener::type() const { return ListenerType::Http; }
IOrvixSrvHttpListener::~IOrvixSrvHttpListener() = default;
// The first Value is read-only and the second is writable; the default leaves the second untouched
// and returns an empty pair.
ResultPair IOrvixSrvHttpListener::on_http_request(Context const&, Value const&, Value&) { return {}; }

ListenerType IOrvixSrvAsyncHttpListener::type() const { return ListenerType::AsyncHttp; }
IOrvixSrvAsyncHttpListener::~IOrvixSrvAsyncHttpListener() = default;

ListenerType IOrvixSrvGlobalRequestListener::type() const { return ListenerType::GlobalRequest; }
IOrvixSrvGlobalRequestListener::~IOrvixSrvGlobalRequestListener() = default;
// Context is non-const in this pair, unlike in the other callbacks here. An override written with
// Context const& would not replace this body.
void IOrvixSrvGlobalRequestListener::before_command_group(Context&, uint32_t, CommandGroup&) {}
void IOrvixSrvGlobalRequestListener::after_command_group(Context&, uint32_t, CommandGroup&) {}

ListenerType IOrvixSrvScriptListener::type() const { return ListenerType::Script; }
IOrvixSrvScriptListener::~IOrvixSrvScriptListener() = default;

}  // namespace OrvixSrv
