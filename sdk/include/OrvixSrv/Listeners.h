#pragma once

// The listener interfaces that extensions implement and register with the host. The order of the virtual
// functions is part of the library's interface: the server and every extension are built against this
// header, so a function is never inserted between others or reordered. Every callback takes the caller's
// Context first. The default bodies are defined inside the library, which therefore also owns the run-time
// type information of every interface: the host tells the interfaces apart across modules.

#include <cstdint>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IAsyncRequestResponse;
class IAsyncEventLocalizationResponse;
class IAsyncHttpResponse;
class IBinaryData;
class IOrvixSrvHost;

// The numbers are shared with the server and the extension processes and never change.
enum class ListenerType : int32_t {
    Config = 0,
    EventLocalization = 1,
    AlarmProvider = 2,
    Request = 3,
    Subscription = 4,
    Session = 5,
    Shutdown = 6,
    // 7 is not used.
    Auth = 8,
    // 9 to 12 are the server's own listeners; their interfaces are not part of the SDK.
    File = 9,
    Command = 10,
    Script = 11,
    ConfigCommitter = 12,
    Export = 13,
    Event = 14,
    AsyncRequest = 15,
    AsyncEventLocalization = 16,
    Http = 17,
    AsyncHttp = 18,
    GlobalRequest = 19,
};

// The base of every listener: the host keeps listeners by this pointer and reads type() to learn which
// interface the object implements.
class ORVIX_SDK_API IOrvixSrvListener {
public:
    IOrvixSrvListener() = default;
    IOrvixSrvListener(IOrvixSrvListener const&) = default;
    IOrvixSrvListener(IOrvixSrvListener&&) = default;
    IOrvixSrvListener& operator=(IOrvixSrvListener const&) = default;
    IOrvixSrvListener& operator=(IOrvixSrvListener&&) = default;

    virtual ListenerType type() const = 0;
    virtual ~IOrvixSrvListener();
};

// Asked before and told after every change of the domain's configuration; a failure before a change
// refuses the change with the result's text.
class ORVIX_SDK_API IOrvixSrvConfigListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvConfigListener() override;

    virtual ResultPair before_change(Context const& context, char const* path, ValueRef value, char const* reference);
    virtual ResultPair before_delete(Context const& context, char const* path, ConstValueRef value,
                                     char const* reference);
    virtual ResultPair before_rename(Context const& context, char const* old_path, char const* new_path,
                                     char const* reference);
    virtual ResultPair on_change(Context const& context, char const* path, char const* reference);
    virtual ResultPair on_delete(Context const& context, char const* path, ConstValueRef value, char const* reference);
    virtual ResultPair on_rename(Context const& context, char const* old_path, char const* new_path,
                                 char const* reference);
};

// Fills in the localised text of a message or alarm of the domain, synchronously.
class ORVIX_SDK_API IOrvixSrvEventLocalizationListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvEventLocalizationListener() override;

    virtual ErrorValue on_request(Context const& context, char const* locale, IWritableLocalizable* localizable,
                                  String* text);
};

class ORVIX_SDK_API IOrvixSrvAlarmProviderListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvAlarmProviderListener() override;

    virtual ErrorValue on_confirm(Context const& context, Alarm* alarm);
    // Appends the domain's current alarms to events.
    virtual ErrorValue on_initial_list_events(Context const& context, Value& events);
};

// Answers the commands of the domain in place: read values and results go into the group's commands.
class ORVIX_SDK_API IOrvixSrvRequestListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvRequestListener() override;

    virtual void on_request(Context const& context, CommandGroup* group);
};

class ORVIX_SDK_API IOrvixSrvSubscriptionListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvSubscriptionListener() override;

    virtual ErrorValue on_subscribe(Context const& context);
    virtual ErrorValue on_unsubscribe(Context const& context);
};

class ORVIX_SDK_API IOrvixSrvSessionListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvSessionListener() override;

    virtual ErrorValue on_login(Context const& context);
    virtual ErrorValue on_logout(Context const& context);
    virtual ErrorValue on_create_websocket(Context const& context);
    virtual ErrorValue on_close_websocket(Context const& context);
    virtual ErrorValue on_create_session(Context const& context);
    virtual ErrorValue on_close_session(Context const& context);
};

class ORVIX_SDK_API IOrvixSrvShutdownListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvShutdownListener() override;

    virtual ErrorValue on_shutdown(Context const& context);
};

// An authentication extension has no sensible default: it must decide every login itself.
class ORVIX_SDK_API IOrvixSrvAuthListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvAuthListener() override;

    virtual ErrorValue on_login(Context const& context, Value& credentials) = 0;
    virtual ErrorValue on_logout(Context const& context) = 0;
};

class ORVIX_SDK_API IOrvixSrvExportListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvExportListener() override;

    virtual ResultPair before_export(Context const& context, char const* path, ValueRef value, ConstValueRef root,
                                     char const* reference);
    virtual ResultPair before_import(Context const& context, char const* path, ValueRef value, ConstValueRef root,
                                     char const* reference);
};

// Receives the events the host distributes. The Event and String taken by value are the listener's copies;
// the text is the extension session id of a temporary event (empty for a persistent one).
class ORVIX_SDK_API IOrvixSrvEventListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvEventListener() override;

    virtual ErrorValue on_change(Context const& context, Event event, String extension_session_id);
    virtual ErrorValue on_remove_event(Context const& context, Event event, String extension_session_id);
    virtual ErrorValue on_receive(Context const& context, String extension_session_id, Value const& events);
    virtual ErrorValue on_list_events(Context const& context, Command& command);
};

// Answers the commands of the domain later, through the response it is handed with the group; the host
// keeps the group alive until the answer is in.
class ORVIX_SDK_API IOrvixSrvAsyncRequestListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvAsyncRequestListener() override;

    virtual ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) = 0;
    // True: the host waits for one IAsyncRequestResponse::command_done per command of the group; false: for
    // one IAsyncRequestResponse::done for the whole group.
    virtual bool answers_per_command() const = 0;
};

class ORVIX_SDK_API IOrvixSrvAsyncEventLocalizationListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvAsyncEventLocalizationListener() override;

    // SUCCESS promises an answer through response, later or at once; after any other result none comes.
    virtual ResultPair on_request(Context const& context, IAsyncEventLocalizationResponse* response, char const* locale,
                                  ILocalizable const* localizable) = 0;
};

class ORVIX_SDK_API IOrvixSrvHttpListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvHttpListener() override;

    virtual ResultPair on_http_request(Context const& context, Value const& request, Value& response);
};

class ORVIX_SDK_API IOrvixSrvAsyncHttpListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvAsyncHttpListener() override;

    // Answers later or at once through response.
    virtual ResultPair on_http_request(Context const& context, IAsyncHttpResponse* response, Value& request) = 0;
};

// Sees every command group of every request before and after its domain runs it. The context is mutable:
// a global listener may change on whose behalf the group runs.
class ORVIX_SDK_API IOrvixSrvGlobalRequestListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvGlobalRequestListener() override;

    virtual void before_command_group(Context& context, uint32_t request_hash, CommandGroup& group);
    virtual void after_command_group(Context& context, uint32_t request_hash, CommandGroup& group);
};

// The listener of a script language. The server's file handler hands it each request for a file whose
// extension the domain's manifest lists under "fileExtensions", and it answers on the connection itself.
class ORVIX_SDK_API IOrvixSrvScriptListener : public IOrvixSrvListener {
public:
    ListenerType type() const override;
    ~IOrvixSrvScriptListener() override;

    // Stops the script that runs for the caller's connection and session; the file handler calls it without
    // waiting, on a time-out or when the same connection asks again.
    virtual ErrorValue cancel(Context const& context) = 0;
    // Runs the script or page that `response` names with the request's variables (to which it may add) and
    // answers it through `connection`.
    virtual ErrorValue execute(Context const& context, IOrvixSrvHost* connection, ValueRef variables,
                               IBinaryData* response) = 0;
    // How long a script may run before the file handler cancels it; read before each execute.
    virtual Timespan timeout() = 0;
};

}  // namespace OrvixSrv
