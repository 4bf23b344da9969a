#pragma once

// What the extension remembers of one subscription between its runs: per subscribed command, the last
// answer's generation (the listing commands), the last result, and what the value reads need to tell an
// unchanged value (its checksum, how many runs it stayed unchanged, its type text).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Command.h"
#include "extension_result.h"

namespace OrvixPyx {

struct SubscriptionCommandState {
    // Written by the listing commands to recognise an unchanged answer.
    uint64_t answer_generation = 0;
    bool answer_generation_valid = false;
    // The command's result after the last run.
    std::optional<OrvixSrv::ExtensionResult> last_result;
    // Written by the value reads, which count a run up when the bytes (and their checksum), the runtime's key
    // and the type text equal the last ones; only then the value is not decoded again.
    uint32_t value_checksum = 0;
    bool value_checksum_valid = false;
    uint64_t unchanged_runs = 0;
    std::string last_type_text;
    // The runtime's key at the last decode: a rebuilt runtime decodes again.
    std::string runtime_key;
    // The bytes last decoded: a checksum alone could match different bytes.
    std::vector<uint8_t> last_bytes;
};

// What a value read of a subscription keeps between runs is the same record.
using ReadCacheEntry = SubscriptionCommandState;

class Subscription {
public:
    // The command's state, created zero-filled on first use. The reference stays valid as long as the
    // subscription; one run of the subscription uses it at a time.
    SubscriptionCommandState& state_of(OrvixSrv::Command const* command) EXCLUDES(mutex_) {
        OrvixSrv::MutexLock lock(mutex_);
        return states_[command];
    }

private:
    OrvixSrv::Mutex mutex_;
    std::map<OrvixSrv::Command const*, SubscriptionCommandState> states_ GUARDED_BY(mutex_);
};

}  // namespace OrvixPyx
