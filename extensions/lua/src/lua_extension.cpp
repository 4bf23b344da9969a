#include "lua_extension.h"

#include "internal_host.h"
#include "script_runtime.h"

namespace OrvixLua {

using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;

namespace {

constexpr char kFriendlyName[] = "Lua";
constexpr char kScriptTimeoutKey[] = "SCRIPT_TIMEOUT";

}  // namespace

OrvixSrv::IInternalHost* internal_host_of(OrvixSrv::IOrvixSrvExtHost* host) {
    return dynamic_cast<OrvixSrv::IInternalHost*>(host);
}

OrvixLua::OrvixLua(OrvixSrv::IOrvixSrvExtHost* host) : host_(host) {}

OrvixLua::~OrvixLua() = default;

ResultPair OrvixLua::init(Context const& context, OrvixSrv::Value const&) {
    context_ = context;
    // A refused display name leaves the domain's own name in place; the extension works all the same.
    host_->set_friendly_name(context, kFriendlyName);
    // Without the registration the file handler never calls the extension, so its refusal is the result.
    return ResultPair(
        host_->register_listener(context, static_cast<OrvixSrv::IOrvixSrvScriptListener*>(this), nullptr, nullptr));
}

OrvixSrv::String OrvixLua::error_string(ErrorValue) { return OrvixSrv::String(); }

OrvixSrv::ListenerType OrvixLua::type() const { return OrvixSrv::ListenerType::Script; }

ErrorValue OrvixLua::cancel(Context const& context) {
    OrvixSrv::Session const& session = context.session();
    cancel_script_request(session.socket_id(), session.id());
    return ErrorValue::SUCCESS;
}

ErrorValue OrvixLua::execute(Context const&, OrvixSrv::IOrvixSrvHost*, OrvixSrv::ValueRef, OrvixSrv::IBinaryData*) {
    return ErrorValue::NOT_IMPLEMENTED;
}

OrvixSrv::Timespan OrvixLua::timeout() { return host_->get_config_value(context_, kScriptTimeoutKey).get_timespan(); }

}  // namespace OrvixLua
