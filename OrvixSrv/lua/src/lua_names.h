#pragma once

// The configuration and schema namespace names that the module's functions share (the server's domain name
// is the helper library's kServerDomain).

#include "Helper/server_names.h"

namespace OrvixSrv::LuaNames {

using OrvixSrv::kDefaultConfiguration;
inline constexpr char kServerNamespace[] = "orvix:server";
inline constexpr char kGeneralNamespace[] = "orvix:general";

}  // namespace OrvixSrv::LuaNames
