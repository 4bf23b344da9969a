#pragma once

// The compiled FILESREGEX patterns of the configuration, by their text as written. A pattern is compiled
// once and shared by every evaluation that meets it; one that does not compile is kept as such, so it is not
// compiled again on every request. The cache holds at most the patterns met since it was last cleared, and
// the check before a FILESREGEX change clears it.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "WebSrv/file_rules.h"

namespace OrvixSrv {

class FileRuleCache {
public:
    // The compiled pattern; null when it does not compile. Matched outside the lock.
    std::shared_ptr<OrvixWebSrv::FileRules const> rule(std::string_view pattern) EXCLUDES(mutex_);
    void clear() EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::map<std::string, std::shared_ptr<OrvixWebSrv::FileRules const>, std::less<>> rules_ GUARDED_BY(mutex_);
};

}  // namespace OrvixSrv
