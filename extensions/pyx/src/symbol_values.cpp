#include "symbol_values.h"

#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

OrvixSrv::ExtensionResult read_symbol_values(ExtensionState&, RuntimeStatusMap&, OrvixSrv::CommandTexts const& commands,
                                             RuntimeConfigPtr const&, int32_t, Subscription*) {
    return OrvixSrv::fail_commands(commands, (OrvixSrv::ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED)
                                              << "Reading and writing symbol values is not built yet")
                                                 .to_result());
}

}  // namespace OrvixPyx
