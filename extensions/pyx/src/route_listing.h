#pragma once

// The routes a device router knows, as the choice entries of ListRoutes.

#include <cstdint>

#include "OrvixSrv/Value.h"
#include "device_addresses.h"
#include "extension_result.h"

namespace OrvixPyx {

// One route record of the router's table.
inline constexpr uint32_t kRouteRecordSize = 58;

// Asks the router at `router` (port 1; a net id whose first four bytes are zero asks the local router) for its
// routes and appends one Struct {"label": "NAME (NETID)", "name", "value": NETID} per route to `out`, which
// becomes an empty Vector first. A short table yields its complete records only.
OrvixSrv::ExtensionResult list_routes(int32_t port, NetId const& router, OrvixSrv::ValueRef out);

}  // namespace OrvixPyx
