#pragma once

// The upload of a runtime's symbol and data-type information, the body of the symbol reload that the state
// watcher asks for when a runtime's symbols changed.
//
// Stand-in until the upload is built: `upload` rebuilds the runtime and releases the old generation's variable
// handles as the real upload does first, and then answers HMI_PYX_E_UPLOAD_DATA "Symbol upload is not built
// yet." (a reload that asks for no upload, `SymbolsChanged::Unknown`, succeeds).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "extension_result.h"
#include "extension_state.h"
#include "port_pool.h"

namespace OrvixPyx {

// Why the state watcher asks for a reload.
enum class SymbolsChanged : int32_t {
    // The symbol version or the online change counter changed (also the first check of a served runtime).
    Changed = 0,
    // The runtime cannot tell: its symbol version cannot be read. Nothing is uploaded.
    Unknown = 2,
    // The first check of a runtime on VMC data: the data comes from its settings.
    VmcData = 3,
};

using UploadOutcome = std::pair<OrvixSrv::ExtensionResult, RuntimeConfigPtr>;

class UploadInfoParser {
public:
    UploadInfoParser(ExtensionState& state, std::shared_ptr<PortPool> pool) : state_(state), pool_(std::move(pool)) {}
    UploadInfoParser(UploadInfoParser const&) = delete;
    UploadInfoParser& operator=(UploadInfoParser const&) = delete;

    // Leaves `runtime` on the generation that replaced it, which the outcome also holds, success or not.
    UploadOutcome upload(RuntimeConfigPtr& runtime, SymbolsChanged reason);
    // Releases the handles on the runtime's device over a pooled port (five times TIMEOUT as its timeout); the
    // device's answer is not looked at. Fails only without a port.
    OrvixSrv::ExtensionResult release_old_handles(RuntimeConfigPtr const& runtime,
                                                  std::vector<uint32_t> const& handles);

private:
    ExtensionState& state_;
    std::shared_ptr<PortPool> pool_;
};

}  // namespace OrvixPyx
