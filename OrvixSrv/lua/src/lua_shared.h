#pragma once

// What several files of the Lua page runtime use alike.

#include <cstdint>

#include "OrvixSrv/Views.h"

namespace OrvixLua {

// The extension domain whose texts the runtime reports with.
inline constexpr char kLuaDomain[] = "OrvixLua";
// Script files are sources; a binary chunk from the file system is never run.
inline constexpr char kTextOnly[] = "t";
// Asks the server to render the body inside its own error template.
inline constexpr uint32_t kUseErrorTemplate = 0x80;

inline bool is_string(OrvixSrv::ConstValueRef value) {
    return value.bound() && value.type() == OrvixSrv::ValueType::String;
}

}  // namespace OrvixLua
