#pragma once

// The listener through which the configuration part hands committed change sets to the host. It is one of
// the server's own listener types, so it is registered and found like the extensions' listeners.

#include <optional>
#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config/change_set.h"

namespace OrvixSrv {

class IConfigCommitter : public IOrvixSrvListener {
public:
    IConfigCommitter() = default;
    IConfigCommitter(IConfigCommitter const&) = delete;
    IConfigCommitter& operator=(IConfigCommitter const&) = delete;
    ~IConfigCommitter() override = default;

    ListenerType type() const override { return ListenerType::ConfigCommitter; }

    // Persists a domain's change set and tells the domain's on_* listeners. `values` holds, per removed key,
    // the value it had before; `mapping` is the mapping text of the command behind the change (may be
    // empty); `request_id` is the client-given id of the request behind it. The configuration part counts
    // the request's pending commits itself, before it hands over a commit and once the commit has returned.
    virtual ResultPair commit(Context const& context, ChangeSet const& changes, Value const& values,
                              std::string const& mapping, std::optional<double> request_id) = 0;
};

}  // namespace OrvixSrv
