/*
 * Asks the local router for its address and keeps the outcome behind one mutex; readers get copies
 * of the result and the text, taken one at a time.
 */
#include "config_status.h"

#include "ZtPyxDll.h"
#include "device_addresses.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::MutexLock;

ConfigStatus::ConfigStatus() : result_(OrvixSrv::HMI_PYX_E_UNEXPECTED) {}

OrvixSrv::ExtensionResult ConfigStatus::result() const {
    MutexLock lock(mutex_);
    return result_;
}

std::string ConfigStatus::text() const {
    MutexLock lock(mutex_);
    return text_;
}

void ConfigStatus::refresh(int32_t port) {
    if (port == 0) {
        OrvixSrv::ExtensionResult const failed =
            (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UNEXPECTED) << kNoRouterPortText).to_result();
        MutexLock lock(mutex_);
        result_ = failed;
        return;
    }
    QelAddr address{};
    // The router is asked before the mutex is taken, so a slow answer does not block readers.
    uint32_t const code = normalize_pyx_result(PyxGetLocalAddressEx(port, &address), true);
    MutexLock lock(mutex_);
    // A failure replaces only the result; the text from the last success stays.
    if (pyx_failed(code)) {
        result_ = (ExtensionResultBuilder(code) << "PyxGetLocalAddressEx failed.").to_result();
        return;
    }
    result_ = {};
    text_ = qel_addr_text(address, true);
}

}  // namespace OrvixPyx
