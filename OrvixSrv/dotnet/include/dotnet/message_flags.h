#pragma once

// The conversion-flags word that every reader and writer of the .NET channel takes. The readers and writers
// here use the bits below; every bit, these included, is passed on unchanged to the converters of the values
// and records inside a message, which read bits of their own.

#include <cstdint>

namespace sep {

// Members marked required must be present, else REQUIRED_FIELD.
inline constexpr uint32_t kRequireFields = 0x1;
// A nested read starts its error path with the member key ("command", "context", "error").
inline constexpr uint32_t kNamePaths = 0x400;
// write_command writes only "type" and "method".
inline constexpr uint32_t kHeaderOnly = 0x800;
// The typed-value name "string" is matched without regard to case.
inline constexpr uint32_t kIgnoreStringCase = 0x1000;

// Records inside a message carry each command's "readValue".
inline constexpr uint32_t kWithReadValue = 0x20;
// The forms of a process built against an SDK older than major version 3, and in addition older than 2.
inline constexpr uint32_t kSdkBefore3Forms = 0x80000;
inline constexpr uint32_t kSdkBefore2Forms = 0x40000;

// The word a connection starts with, and the fixed word of the Context reader inside a message.
inline constexpr uint32_t kDefaultMessageFlags = 0x243;

}  // namespace sep
