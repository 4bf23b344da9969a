#include "upload_info_parser.h"

#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"

namespace OrvixPyx {

OrvixSrv::ExtensionResult UploadInfoParser::release_old_handles(RuntimeConfigPtr const& runtime,
                                                                std::vector<uint32_t> const& handles) {
    if (handles.empty()) return {};
    PooledPort port(pool_, static_cast<uint32_t>(state_.timeout().milliseconds() * 5));
    if (port.port() == 0)
        return (OrvixSrv::ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_STATE) << kNoRouterPortText).to_result();
    PyxConnection connection(port.port(), runtime->settings().address, state_.request_limits(), false, runtime);
    connection.release_handles(handles);
    return {};
}

UploadOutcome UploadInfoParser::upload(RuntimeConfigPtr& runtime, SymbolsChanged reason) {
    RuntimeReplacement replacement = state_.refresh_runtime(runtime, true, true);
    runtime = replacement.runtime;
    OrvixSrv::ExtensionResult released = release_old_handles(runtime, replacement.handles);
    if (released.failed()) return {std::move(released), runtime};
    if (reason == SymbolsChanged::Unknown) return {{}, runtime};
    return {(OrvixSrv::ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA) << "Symbol upload is not built yet")
                .to_result(),
            runtime};
}

}  // namespace OrvixPyx
