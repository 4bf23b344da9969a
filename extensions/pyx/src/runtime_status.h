#pragma once

// What the state watcher last found out about one runtime, which request handling and the diagnostics read:
// a value record, copied whole.

#include <cstdint>
#include <optional>
#include <string>

#include "OrvixSrv/Time.h"
#include "extension_result.h"

namespace OrvixPyx {

// A state name or status text, and whether the runtime answers device-protocol requests in that state.
struct RuntimeStateText {
    std::string text;
    bool available = false;

    bool operator==(RuntimeStateText const&) const = default;
};

// Why requests to a runtime are refused.
enum class UnavailabilityReason : int32_t {
    // The runtime's check timed out at the longest check timeout.
    Timeout = 0,
    // The first upload of the runtime's symbol information has not finished.
    InitialRefreshPending = 1,
    // A renewed upload after a change of the controller's symbols has not finished.
    OnlineChangePending = 2,
    // No reason recorded (never stored).
    None = 3,
};

struct RuntimeStatus {
    // The one-byte symbol version; -1 while none was read.
    int32_t symbol_version = -1;
    // -1 while none was read; 0x7FFFFFFF when the runtime offers none.
    int32_t online_change_count = -1;
    int32_t upload_info_result = -1;
    // Seconds since 1970 of the last check.
    int64_t checked_at = 0;
    OrvixSrv::ExtensionResult check_result;
    // The request timeout of this runtime's checks.
    int32_t check_timeout_ms = 100;
    // A (re)load of the runtime's symbols was asked for since the record was made.
    bool loaded_once = false;
    RuntimeStateText pyx_state_text;
    // The status text of a failure, "Disabled", or "VMC".
    std::string state_detail;
    uint16_t device_state = 0;
    std::string application_name;
    std::string project_name;
    OrvixSrv::Timestamp compiled_at;
    // Of the device's system service.
    std::string version_text;
    std::string device_name;
    // Meaningful only when user_mode_known.
    bool user_mode_runtime = false;
    bool user_mode_known = false;
    // Meaningful only when build_known.
    uint16_t version_build = 0;
    bool build_known = false;
    RuntimeStateText system_state_text;
    // The text of the last reload that ended with HMI_PYX_E_UPLOAD_DATA.
    std::optional<std::string> upload_error_text;
    int32_t symbol_version_result = 0;

    bool operator==(RuntimeStatus const& other) const;
};

}  // namespace OrvixPyx
