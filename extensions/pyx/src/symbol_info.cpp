/*
 * Turns a record's fetch state into a result code for its handle.
 */
#include "symbol_info.h"

#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

uint32_t SymbolInfo::handle_result() const {
    switch (handle_state) {
    case HandleState::Valid: return 0;
    case HandleState::HandleFailed:
    case HandleState::HandleFailedMapped: return status;
    // `status` is not passed on here, since for InfoTooLong it holds a length, not a code.
    default: return OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_HANDLE;
    }
}

}  // namespace OrvixPyx
