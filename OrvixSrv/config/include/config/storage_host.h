#pragma once

// The questions the configuration part asks before it changes, deletes, renames or imports a configuration
// value. The host turns each into calls of the config listeners (and, for an import, the export listeners)
// of the domain being changed; a failure refuses the change.

#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IStorageHost {
public:
    IStorageHost() = default;
    IStorageHost(IStorageHost const&) = delete;
    IStorageHost& operator=(IStorageHost const&) = delete;

    // The slot order is the listeners' calling convention; keep it.
    virtual ResultPair before_delete(Context const& context, std::string const& path, ConstValueRef value,
                                     std::string const& reference) = 0;
    // IGNORE (9) asks the caller to keep the committed value instead of the new one.
    virtual ResultPair before_change(Context const& context, std::string const& path, ValueRef value,
                                     std::string const& reference) = 0;
    virtual ResultPair before_rename(Context const& context, std::string const& old_path, std::string const& new_path,
                                     std::string const& reference) = 0;
    // `root` is the whole value being imported, so an export listener can see the context of the path.
    virtual ResultPair before_import(Context const& context, std::string const& path, ValueRef value,
                                     ConstValueRef root, std::string const& reference) = 0;
    virtual ~IStorageHost() = default;
};

}  // namespace OrvixSrv
