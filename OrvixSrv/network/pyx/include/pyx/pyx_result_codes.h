#pragma once

// The device-protocol result codes that code of this system gives or tests by number; their names are
// pyx_result_name's (pyx_result_names.h).

#include <cstdint>

namespace OrvixSrv::PyxResult {

inline constexpr uint32_t kSuccess = 0x0;
inline constexpr uint32_t kDeviceSrvNotSupp = 0x701;
inline constexpr uint32_t kDeviceInvalidOffset = 0x703;
inline constexpr uint32_t kDeviceInvalidAccess = 0x704;
inline constexpr uint32_t kDeviceInvalidSize = 0x705;
inline constexpr uint32_t kDeviceNoMemory = 0x70A;
inline constexpr uint32_t kDeviceInvalidParm = 0x70B;
inline constexpr uint32_t kDeviceNotFound = 0x70C;
inline constexpr uint32_t kDeviceInvalidState = 0x712;
inline constexpr uint32_t kDeviceNoInterface = 0x71A;

// A device error in the client library's COM error form: 0x9811 in the high half, the error in the low one.
// Such codes are what the device-server interfaces return, never an answer to a client.
inline constexpr int32_t com_form(uint32_t device_error) {
    return static_cast<int32_t>(0x98110000u | (device_error & 0xFFFFu));
}

}  // namespace OrvixSrv::PyxResult
