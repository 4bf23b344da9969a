// A library built like the extension that tells what the extension's cast of its host to the server-internal
// face gives, from the plug-in's side of the boundary.

#include "lua_extension.h"

extern "C" __attribute__((visibility("default"))) OrvixSrv::IInternalHost*
orvix_lua_probe_internal_host(OrvixSrv::IOrvixSrvExtHost* host) {
    return OrvixLua::internal_host_of(host);
}
