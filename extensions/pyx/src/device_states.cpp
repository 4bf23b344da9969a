/*
 * Translates raw numbers from the client library into result codes, state names and readable
 * status texts. Each text of a runtime state or failure is paired with an availability flag, which
 * callers can test without parsing the text. The functions keep no state of their own, but the
 * normalisation of a return value reads errno and so depends on when it is called.
 */
#include "device_states.h"

#include <cerrno>

#include "Helper/numbers.h"
#include "pyx/pyx_result_codes.h"
#include "pyx/pyx_result_names.h"

namespace OrvixPyx {

namespace {

std::string hex_of(uint32_t code) { return OrvixSrv::Strings::to_hex_string(code, true, false, true); }

}  // namespace

uint32_t read_u32(uint8_t const* bytes) {
    if (bytes == nullptr) return 0;
    // Each byte is widened before its shift, because a plain byte would be promoted to a signed
    // int and a high bit could reach the sign. The bytes 01 02 00 00 give 513.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void write_u32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t normalize_pyx_result(int32_t value, bool keep_low_16_bits) {
    // Call this directly after the failing library call: another call in between may change errno
    // and with it the code chosen here.
    if (value == -1) return errno == ECONNABORTED ? OrvixSrv::HMI_PYX_E_CONFIGDIR : OrvixSrv::HMI_PYX_E_UNEXPECTED;
    uint32_t const code = static_cast<uint32_t>(value);
    // Other negative values wrap to unsigned first, so -2 becomes 0xFFFFFFFE, or 0xFFFE when cut.
    return keep_low_16_bits ? code & 0xFFFFu : code;
}

std::string device_state_name(uint16_t state) {
    static char const* const kNames[] = {
        "Invalid",      "Idle",      "Reset", "init",     "Start",   "Run",    "Stop",   "SaveConfig", "LoadConfig",
        "PowerFailure", "PowerGood", "Error", "Shutdown", "Suspend", "Resume", "Config", "Reconfig",   "Stopping",
    };
    // The state is the index into the table, so the order of the names must not change. Indexes 0
    // to 17 are covered; 18, 19 and everything above 20 end as "Error".
    if (state < std::size(kNames)) return kNames[state];
    if (state == 20) return "Max states";
    return "Error";
}

// 5 and 6 are the table positions of "Run" and "Stop".
RuntimeStateText runtime_state_text(uint16_t state) { return {device_state_name(state), state == 5 || state == 6}; }

RuntimeStateText pyx_status_text(uint32_t code, std::string_view detail) {
    using namespace OrvixSrv;
    std::string const number = hex_of(code);
    switch (code) {
    case ERR_TARGETPORTNOTFOUND: return {"Target Port Not Found (" + number + ")", false};
    case ERR_TARGETMACHINENOTFOUND: return {"Target Machine Not Found (" + number + ")", false};
    case ERR_PORTDISABLED: return {"Stop (" + number + ")", false};
    case ERR_HOSTUNREACHABLE: return {"Host Unreachable (" + number + ")", false};
    case PYXERR_DEVICE_SRVNOTSUPP:
    case PYXERR_DEVICE_INVALIDGRP:
    case PYXERR_DEVICE_SYMBOLNOTFOUND: return {"No Symbol Information (" + number + ")", false};
    case PYXERR_CLIENT_SYNCTIMEOUT: return {"Timeout (" + number + ")", false};
    case HMI_PYX_E_UPLOAD_DATA:
        // The detail replaces the number in the parentheses; without a detail the number is shown.
        // The other cases ignore the detail.
        return {"No Symbol Information (" + (detail.empty() ? number : std::string(detail)) + ")", true};
    default: break;
    }
    // Tested after the switch, so a code with its own case keeps that text even if it has this
    // bit.
    if ((code & 0x100000u) != 0) return {pyx_result_text(static_cast<int32_t>(code)), false};
    return {"PYX Error (" + number + ")", false};
}

std::string version_text(PyxVersion const& version) {
    return std::to_string(version.version) + "." + std::to_string(version.revision) + "." +
           std::to_string(version.build);
}

OrvixSrv::ExtensionResult runtime_unavailable_result(std::string const& runtime_name, UnavailabilityReason reason,
                                                     RuntimeStatus const& status) {
    using OrvixSrv::ExtensionResultBuilder;
    // A code from the last check takes precedence over the general code of the two pending
    // reasons; the timeout and the reasons below them do not use it.
    uint32_t const last_code = status.check_result.code;
    switch (reason) {
    case UnavailabilityReason::Timeout:
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_SYNC_TIMEOUT)
                << "Symbol information is out of date and currently cannot be updated because the connection timed "
                   "out")
            .to_result();
    case UnavailabilityReason::InitialRefreshPending: {
        ExtensionResultBuilder builder(last_code != 0 ? last_code : OrvixSrv::HMI_PYX_E_UPLOAD_DATA, runtime_name);
        builder << "Initial refresh of symbol information hasn't finished, yet";
        if (last_code != 0) builder << ". " << status.check_result.text;
        return builder.to_result();
    }
    case UnavailabilityReason::OnlineChangePending:
        return (ExtensionResultBuilder(last_code != 0 ? last_code : OrvixSrv::HMI_PYX_E_PENDING_ONLINE_CHANGE,
                                       runtime_name)
                << "Refresh of symbol information hasn't finished, yet")
            .to_result();
    case UnavailabilityReason::None:
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UNEXPECTED, runtime_name)
                << "Runtime is unavailable but no explicit reason is known")
            .to_result();
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UNEXPECTED, runtime_name)
            << "Runtime unavailable for an unknown reason")
        .to_result();
}

}  // namespace OrvixPyx
