#pragma once

// The upper-case names of every result code the device-protocol side meets: the device extension's own
// results (0 and the block from 0x100010) and the client library's router, device and client errors, and the
// text form that logs and result texts show ("PYXERR_DEVICE_SRVNOTSUPP (0x701)"). The server program and the
// device extension both link this one copy. The names are static texts; nothing here allocates but
// pyx_result_text, keeps state or takes a lock.

#include <cstdint>
#include <string>

namespace OrvixSrv {

// Every code outside the device error table, negative ones included.
inline constexpr char kPyxUnknownReturnCode[] = "PYX_API_UNKNOWN_RETURN_CODE";
// A code with bit 20 set that the extension result table does not list.
inline constexpr char kPyxUnregisteredErrorCode[] = "HMI_PYX_IMPL_UNREGISTERED_ERROR_CODE";

// The name in the device error table, or kPyxUnknownReturnCode.
char const* pyx_error_name(int32_t code) noexcept;
// The extension result's name; a device error in the client library's COM error form (0x9811xxxx) by its
// low 16 bits; an unlisted code with bit 20 set as kPyxUnregisteredErrorCode; otherwise pyx_error_name.
char const* pyx_result_name(int32_t code) noexcept;
// pyx_result_name, a blank and the code as "(0x..)", lower-case and at least two digits.
std::string pyx_result_text(int32_t code);

}  // namespace OrvixSrv
