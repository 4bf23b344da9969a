// The extension reaches the host's server-internal face by a cast of the host it was given. The cast runs in
// a plug-in, against the plug-in's own copy of the interface, on a host object made in another module.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "lua_test_host.h"

namespace OrvixLua::Testing {
namespace {

using ProbeFunction = OrvixSrv::IInternalHost* (*)(OrvixSrv::IOrvixSrvExtHost*);

TEST(LuaInternalHost, a_plugin_casts_the_host_to_its_internal_face_and_another_host_to_null) {
    void* const probe = dlopen(ORVIX_LUA_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto const cast = reinterpret_cast<ProbeFunction>(dlsym(probe, "orvix_lua_probe_internal_host"));
    ASSERT_NE(cast, nullptr);

    LuaTestHost host;
    EXPECT_EQ(cast(&host), static_cast<OrvixSrv::IInternalHost*>(&host));
    OrvixSrv::Testing::NullHost plain;
    EXPECT_EQ(cast(&plain), nullptr);
    EXPECT_EQ(cast(nullptr), nullptr);
    dlclose(probe);
}

}  // namespace
}  // namespace OrvixLua::Testing
