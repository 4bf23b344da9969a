/*
 * Ties the lifecycle to its host and passes creator mode to start flags and connected sessions
 * alike.
 */
#include "host/lifecycle.h"

#include "host/ext_host.h"
#include "network/discovery_provider.h"

namespace OrvixSrv {

Lifecycle::Lifecycle(ExtHost& host) noexcept : host_(host) {}

Lifecycle::~Lifecycle() = default;

void Lifecycle::set_creator_mode(bool on) {
    start_flags_.set_creator_mode(on);
    host_.connected_sessions_.set_creator_mode(on);
}

}  // namespace OrvixSrv
