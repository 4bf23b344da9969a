#pragma once

// The change and group flags that several files of the request engine test, as the words they are stored in.

#include <cstdint>

#include "values/json_enum_form.h"

namespace OrvixSrv {

inline constexpr uint32_t kChangeUnchanged = static_cast<uint32_t>(ChangeState::UNCHANGED);
inline constexpr uint32_t kGroupServerError = static_cast<uint32_t>(CommandGroupFlag::ServerError);

}  // namespace OrvixSrv
