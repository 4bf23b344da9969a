#pragma once

// The outcome of the configuration listener's last question to the local router: a result and the local
// address as text (its first four numbers). Never asked, it holds HMI_PYX_E_UNEXPECTED and an empty text.

#include <cstdint>
#include <string>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "extension_result.h"

namespace OrvixPyx {

class ConfigStatus {
public:
    ConfigStatus();

    OrvixSrv::ExtensionResult result() const EXCLUDES(mutex_);
    std::string text() const EXCLUDES(mutex_);
    // Asks the local router for its address over the port (0: none could be opened).
    void refresh(int32_t port) EXCLUDES(mutex_);

private:
    mutable OrvixSrv::Mutex mutex_;
    OrvixSrv::ExtensionResult result_ GUARDED_BY(mutex_);
    std::string text_ GUARDED_BY(mutex_);
};

}  // namespace OrvixPyx
