#pragma once

// Reading and writing the values of a runtime's symbols for the commands of one request.
//
// Stand-in until the value access is built: every command fails with HMI_PYX_E_NOT_IMPLEMENTED.

#include <cstdint>

#include "extension_result.h"
#include "extension_state.h"
#include "runtime_maps.h"
#include "subscription.h"

namespace OrvixPyx {

// Sets the read value and result of every command (Command address -> symbol path within the runtime). The
// result is that of the request as a whole; every command carries its own.
OrvixSrv::ExtensionResult read_symbol_values(ExtensionState& state, RuntimeStatusMap& statuses,
                                             OrvixSrv::CommandTexts const& commands, RuntimeConfigPtr const& runtime,
                                             int32_t port, Subscription* subscription);

}  // namespace OrvixPyx
