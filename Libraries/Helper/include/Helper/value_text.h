#pragma once

// A value written for people to read, in the locale of the caller's session: the parameters of localised
// messages and similar display texts. Nothing here parses these texts back.

#include <cstdint>
#include <string>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class Context;

// Option bits of value_text.
inline constexpr uint32_t kValueTextHex = 1;          // integers as "0x" and lower-case hex digits
inline constexpr uint32_t kValueTextTwoDecimals = 2;  // wins over kValueTextFourDecimals
inline constexpr uint32_t kValueTextFourDecimals = 4;
inline constexpr uint32_t kValueTextScientific = 8;  // instead of fixed notation

// Floating-point numbers use the session locale's decimal separator, in fixed notation with six decimals
// unless the options say otherwise; a locale that cannot be built leaves the default one. Containers and
// binaries are written as a frame with their element or byte count, records as their name, times as
// ISO 8601.
std::string value_text(Context const& context, ConstValueRef value, uint32_t options);
// value_text with two decimals.
std::string value_display_text(Context const& context, ConstValueRef value);

}  // namespace OrvixSrv
