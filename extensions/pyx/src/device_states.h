#pragma once

// Device states and their names, the texts in which the extension says why a runtime is not available, and
// the normalisation that every return value of the client library goes through before it is looked at.

#include <cstdint>
#include <string>
#include <string_view>

#include "ZtPyxDll.h"
#include "extension_result.h"
#include "runtime_status.h"

namespace OrvixPyx {

// Why a command could not reach a device: no port of the client library could be opened.
inline constexpr char kNoRouterPortText[] =
    "Couldn't establish a connection (communication port) to the Velmar message router";

// True for every result but 0.
inline bool pyx_failed(uint32_t code) { return code != 0; }
// The little-endian value of four bytes anywhere (no alignment needed); 0 for a null pointer.
uint32_t read_u32(uint8_t const* bytes);
// Writes the four little-endian bytes of a value.
void write_u32(uint8_t* bytes, uint32_t value);

// A return value of the client library as a result code: -1 (a failure at socket level) becomes
// HMI_PYX_E_CONFIGDIR when the connection was aborted (errno ECONNABORTED), HMI_PYX_E_UNEXPECTED otherwise;
// any other value is kept, cut to its low 16 bits when asked.
uint32_t normalize_pyx_result(int32_t value, bool keep_low_16_bits);

// The name of a 16-bit device state ("Run", "Stop", ...; "Error" for states without a name).
std::string device_state_name(uint16_t state);
// The name, available for Run and Stop.
RuntimeStateText runtime_state_text(uint16_t state);
// The status text of a failed result code; available only for HMI_PYX_E_UPLOAD_DATA.
RuntimeStateText pyx_status_text(uint32_t code, std::string_view detail);
// "version.revision.build".
std::string version_text(PyxVersion const& version);
// Why requests to a runtime are refused, as a result for its commands.
OrvixSrv::ExtensionResult runtime_unavailable_result(std::string const& runtime_name, UnavailabilityReason reason,
                                                     RuntimeStatus const& status);

}  // namespace OrvixPyx
