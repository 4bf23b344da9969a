#pragma once

// How write_values applies the value it is given to the cached configuration: the node at the path is
// copied (or, for a whole configuration the server supplied, exchanged), created below its parent when it is
// new, or removed with the delete option. Nothing here touches a file or takes a lock.

#include <cstdint>
#include <string>

#include "OrvixSrvExt.h"
#include "storage_paths.h"

namespace OrvixTextStorage {

enum class ApplyOutcome {
    Changed,    // the cached value took the change
    Unchanged,  // the node already held the new value: nothing to record or write
    Failed,     // the path cannot be applied; the cached value is as it was
};

// `path` is a symbol path ("::" between members, "[n]" for an element; "" for the whole value); `flags` are
// the write flags. With the exchange flag and the empty path, `given` receives the previous configuration.
ApplyOutcome apply_value(OrvixSrv::Value& current, OrvixSrv::Value& given, std::string const& path, uint32_t flags);

using OrvixSrv::StorageEntry::LastElement;
using OrvixSrv::StorageEntry::split_last_element;

}  // namespace OrvixTextStorage
