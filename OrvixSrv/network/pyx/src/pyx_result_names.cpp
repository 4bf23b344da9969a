#include "pyx/pyx_result_names.h"

#include "Helper/numbers.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixSrv {

namespace {

#define ORVIX_PYX_COUNT_ROW(name, code) +1
static_assert(0 ORVIX_PYX_EXTENSION_RESULTS(ORVIX_PYX_COUNT_ROW) == 37);
static_assert(0 ORVIX_PYX_DEVICE_ERRORS(ORVIX_PYX_COUNT_ROW) == 107);
#undef ORVIX_PYX_COUNT_ROW

// A device error in the client library's COM error form: 0x9811 in the high half, the error in the low one.
constexpr uint32_t kComErrorForm = 0x98110000u;
constexpr uint32_t kExtensionBlockBit = 0x100000u;

#define ORVIX_PYX_NAME_CASE(name, code)                                                                                \
    case code: return #name;

char const* extension_result_name(uint32_t code) noexcept {
    switch (code) { ORVIX_PYX_EXTENSION_RESULTS(ORVIX_PYX_NAME_CASE) }
    return nullptr;
}

}  // namespace

char const* pyx_error_name(int32_t code) noexcept {
    switch (static_cast<uint32_t>(code)) { ORVIX_PYX_DEVICE_ERRORS(ORVIX_PYX_NAME_CASE) }
    return kPyxUnknownReturnCode;
}

#undef ORVIX_PYX_NAME_CASE

char const* pyx_result_name(int32_t code) noexcept {
    uint32_t const bits = static_cast<uint32_t>(code);
    if (char const* const name = extension_result_name(bits)) return name;
    // Tried before the extension block: the COM error form has bit 20 set as well.
    if ((bits & kComErrorForm) == kComErrorForm) return pyx_error_name(static_cast<int32_t>(bits & 0xFFFFu));
    if ((bits & kExtensionBlockBit) != 0) return kPyxUnregisteredErrorCode;
    return pyx_error_name(code);
}

std::string pyx_result_text(int32_t code) {
    std::string text = pyx_result_name(code);
    text += " (";
    text += Strings::to_hex_string(static_cast<uint32_t>(code), true, false, true);
    text += ')';
    return text;
}

}  // namespace OrvixSrv
