#pragma once

// The live object of one configured runtime, as far as the device connection uses it: what the runtime has
// shown it cannot do. Both flags start true and are only ever cleared (by atomic exchange), so a runtime that
// once refused sum requests or the newer handle write is not asked again. The rest of the runtime object (its
// settings, caches and locks) joins here.

#include <atomic>
#include <memory>

namespace OrvixPyx {

struct RuntimeConfig {
    std::atomic<bool> sum_requests_supported{true};
    std::atomic<bool> extended_handle_writes_supported{true};
};

using RuntimeConfigPtr = std::shared_ptr<RuntimeConfig>;

}  // namespace OrvixPyx
