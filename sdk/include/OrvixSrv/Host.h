#pragma once

// The host side of the contract between the server and its extensions: the host interface that extensions
// call, the extension object an extension's entry point creates, the interfaces through which asynchronous
// work is answered, the process-wide host pointer and the entry points of a native extension. As in
// Listeners.h, the order of the virtual functions is part of the library's interface.

#include <cstdint>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// The version a native extension reports from ext_get_api_version: the major version in the low 16 bits,
// the minor version in the high 16 bits. The server loads only extensions built for this one.
constexpr int32_t kApiVersion = 25;

// How long an event outlives the extension that raised it.
enum class EventLifetime : uint16_t {
    Persistent = 0,
    // Belongs to the current run of the raising domain; removed with remove_temporary_event or
    // reset_temporary_events. The host treats every value other than 0 alike.
    Temporary = 1,
};

enum class AlarmChangeType : uint16_t {
    Raise = 0,
    Change = 1,
    Dispose = 2,
};

// When exec_async calls its callback.
enum class AsyncExecCompletionMode : int32_t {
    // When the commands have been answered.
    CommandsAnswered = 0,
    // When the commands have been answered and the configuration work of the request has finished.
    ConfigurationApplied = 1,
};

// The empty base of the response interfaces. A response is never deleted through its interface (they have
// no virtual destructor), so their destructors are protected.
class IAsyncRequest {
public:
    IAsyncRequest() = default;
    IAsyncRequest(IAsyncRequest const&) = default;
    IAsyncRequest(IAsyncRequest&&) = default;
    IAsyncRequest& operator=(IAsyncRequest const&) = default;
    IAsyncRequest& operator=(IAsyncRequest&&) = default;

protected:
    ~IAsyncRequest() = default;
};

// Handed to an asynchronous request listener with each group: the listener answers through it, either per
// command or once per group (IOrvixSrvAsyncRequestListener::answers_per_command).
class IAsyncRequestResponse : public IAsyncRequest {
public:
    IAsyncRequestResponse() = default;
    IAsyncRequestResponse(IAsyncRequestResponse const&) = default;
    IAsyncRequestResponse(IAsyncRequestResponse&&) = default;
    IAsyncRequestResponse& operator=(IAsyncRequestResponse const&) = default;
    IAsyncRequestResponse& operator=(IAsyncRequestResponse&&) = default;

    virtual ResultPair command_done(Context const& context, CommandGroup* group, Command* command) = 0;
    virtual ResultPair done(Context const& context, CommandGroup* group) = 0;

protected:
    ~IAsyncRequestResponse() = default;
};

class IAsyncEventLocalizationResponse : public IAsyncRequest {
public:
    IAsyncEventLocalizationResponse() = default;
    IAsyncEventLocalizationResponse(IAsyncEventLocalizationResponse const&) = default;
    IAsyncEventLocalizationResponse(IAsyncEventLocalizationResponse&&) = default;
    IAsyncEventLocalizationResponse& operator=(IAsyncEventLocalizationResponse const&) = default;
    IAsyncEventLocalizationResponse& operator=(IAsyncEventLocalizationResponse&&) = default;

    // The listener's result, the locale it answered for, the localisable and its localised text.
    virtual ResultPair done(ErrorValue result, Context const& context, char const* locale,
                            IWritableLocalizable* localizable, String* text) = 0;

protected:
    ~IAsyncEventLocalizationResponse() = default;
};

class IAsyncHttpResponse : public IAsyncRequest {
public:
    IAsyncHttpResponse() = default;
    IAsyncHttpResponse(IAsyncHttpResponse const&) = default;
    IAsyncHttpResponse(IAsyncHttpResponse&&) = default;
    IAsyncHttpResponse& operator=(IAsyncHttpResponse const&) = default;
    IAsyncHttpResponse& operator=(IAsyncHttpResponse&&) = default;

    virtual ResultPair done(ResultPair result, Context const& context, Value const& request, Value& response) = 0;

protected:
    ~IAsyncHttpResponse() = default;
};

// The completion of exec_async. Unlike the responses, the host may own and delete one of these.
class ORVIX_SDK_API IAsyncExecCallback {
public:
    IAsyncExecCallback() = default;
    IAsyncExecCallback(IAsyncExecCallback const&) = default;
    IAsyncExecCallback(IAsyncExecCallback&&) = default;
    IAsyncExecCallback& operator=(IAsyncExecCallback const&) = default;
    IAsyncExecCallback& operator=(IAsyncExecCallback&&) = default;

    virtual void on_done(ErrorValue result) = 0;
    virtual ~IAsyncExecCallback();
};

// The host interface. Its one implementation is the server's host object, which every module reaches
// through host().
class ORVIX_SDK_API IOrvixSrvExtHost {
public:
    IOrvixSrvExtHost() = default;
    IOrvixSrvExtHost(IOrvixSrvExtHost const&) = default;
    IOrvixSrvExtHost(IOrvixSrvExtHost&&) = default;
    IOrvixSrvExtHost& operator=(IOrvixSrvExtHost const&) = default;
    IOrvixSrvExtHost& operator=(IOrvixSrvExtHost&&) = default;

    virtual ErrorValue send(Context const& context, ConstEventView event, EventLifetime lifetime) = 0;
    virtual ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) = 0;
    virtual ErrorValue exec(Context const& context, Command* command) = 0;
    // On return the context holds the context of the run, with the caller's domain put back.
    virtual ErrorValue exec(Context& context, CommandGroup* group) = 0;
    virtual String try_localize(Context const& context, ILocalizable* localizable) = 0;
    virtual String localize(Context const& context, ILocalizable* localizable) = 0;
    // A null name registers under the context's domain; null settings stand for no settings (a Null value).
    virtual ErrorValue register_listener(Context const& context, IOrvixSrvListener* listener, char const* name,
                                         Value const* settings) = 0;
    virtual void unregister_listener(Context const& context, IOrvixSrvListener* listener) = 0;
    virtual ErrorValue notify_listener(Context const& context, AlarmChangeType change, ConstAlarmView alarm) = 0;
    virtual ErrorValue remove_temporary_event(Context const& context, Event event) = 0;
    virtual ErrorValue set_config_value(Context const& context, char const* path, ConstValueRef value) = 0;
    // A null value deletes the entry.
    virtual ErrorValue set_config_value(Context const& context, char const* path, Value const* value) = 0;
    virtual Value get_config_value(Context const& context, char const* name) = 0;
    virtual ErrorValue reset_temporary_events(Context const& context) = 0;
    virtual ErrorValue set_friendly_name(Context const& context, char const* name) = 0;
    // A host that distinguishes no completion modes overrides only the form without the mode; this one
    // then forwards to it.
    virtual void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback, char const* name,
                            AsyncExecCompletionMode mode);
    virtual void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                            char const* name) = 0;
    virtual ~IOrvixSrvExtHost();

    ErrorValue register_listener(Context const& context, IOrvixSrvListener* listener) {
        return register_listener(context, listener, nullptr, nullptr);
    }
    ErrorValue register_listener(Context const& context, IOrvixSrvListener* listener, char const* name) {
        return register_listener(context, listener, name, nullptr);
    }
};

// The extension object that a native extension's ext_create makes. The server destroys it through its
// virtual destructor, so its memory goes back to the module that allocated it, before the library is freed.
class ORVIX_SDK_API IOrvixSrvExt {
public:
    IOrvixSrvExt() = default;
    IOrvixSrvExt(IOrvixSrvExt const&) = default;
    IOrvixSrvExt(IOrvixSrvExt&&) = default;
    IOrvixSrvExt& operator=(IOrvixSrvExt const&) = default;
    IOrvixSrvExt& operator=(IOrvixSrvExt&&) = default;

    // init_data is what the server hands the extension to start with; an extension that needs none ignores it.
    virtual ResultPair init(Context const& context, Value const& init_data) = 0;
    // The text of one of the extension's own result codes.
    virtual String error_string(ErrorValue code) = 0;
    virtual ~IOrvixSrvExt();
};

// Sets the one host pointer of the process. The server calls it with its host object before it loads any
// extension, and every extension's entry point again with the host it is given; a null host is ignored, so
// the pointer, once set, is never cleared. Safe to call from any thread.
ORVIX_SDK_API void initialize_api(IOrvixSrvExtHost* host) noexcept;

// The host set by initialize_api, or null before the first call with a host. Lock-free, from any thread.
ORVIX_SDK_API IOrvixSrvExtHost* host() noexcept;

// The entry points every native extension exports, and the names the server looks them up by.
// ext_get_api_version writes kApiVersion to *version; ext_create hands host to initialize_api and stores a
// new extension object in *extension. Both answer SUCCESS or the reason they failed.
using ExtGetApiVersionFunction = ErrorValue (*)(int32_t* version);
using ExtCreateFunction = ErrorValue (*)(IOrvixSrvExtHost* host, IOrvixSrvExt** extension);
inline constexpr char kExtGetApiVersionEntry[] = "ext_get_api_version";
inline constexpr char kExtCreateEntry[] = "ext_create";

}  // namespace OrvixSrv

// Declared here so that an extension's definitions are checked against these types and exported: an
// extension defines both, and no other module does.
#define ORVIX_EXTENSION_ENTRY extern "C" __attribute__((visibility("default")))

ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_get_api_version(int32_t* version);
ORVIX_EXTENSION_ENTRY OrvixSrv::ErrorValue ext_create(OrvixSrv::IOrvixSrvExtHost* host,
                                                      OrvixSrv::IOrvixSrvExt** extension);
