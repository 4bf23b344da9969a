#pragma once

// The extension-process side of a domain: what the host needs of a Node.js, Python or .NET container's
// process whatever the kind. The containers implement it.

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/String.h"
#include "config/change_set.h"

namespace OrvixSrv {

class ExtensionConfig;

class IExtensionProcess {
public:
    IExtensionProcess() = default;
    IExtensionProcess(IExtensionProcess const&) = delete;
    IExtensionProcess& operator=(IExtensionProcess const&) = delete;
    virtual ~IExtensionProcess() = default;

    // The configuration object of the domain the process serves.
    virtual ExtensionConfig* domain() = 0;
    // Forgets the failed starts counted so far, so the next failure starts the retries afresh.
    virtual void reset_retry() = 0;
    // Ends the process and waits for it.
    virtual ErrorValue shutdown(Context const& context) = 0;
    // Hands the changes of the domain's initialisation to the process; NOT_IMPLEMENTED when the host is to
    // commit them itself.
    virtual ResultPair commit_config(Context const& /*context*/, ChangeSet const& /*changes*/) {
        return ResultPair(ErrorValue::NOT_IMPLEMENTED);
    }
    // The process's own text for one of its status codes; empty when it has none.
    virtual String status_text(int32_t /*code*/) const { return {}; }
};

}  // namespace OrvixSrv
