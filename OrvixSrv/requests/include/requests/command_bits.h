#pragma once

// The command option bits the SDK's CommandOption does not name, and small tests on command words shared by
// the request code.

#include <cstdint>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/ResultPair.h"
#include "values/json_enum_form.h"

namespace OrvixSrv::CommandBits {

constexpr uint32_t kOptionSendWriteValue = 1;
constexpr uint32_t kOptionSendErrorMessage = 2;
constexpr uint32_t kOptionPoll = 4;
constexpr uint32_t kOptionUniqueHash = 32;
constexpr uint32_t kOptionValidateRead = 512;
constexpr uint32_t kOptionPagingHandled = 2048;
constexpr uint32_t kOptionProcessTimingAsTimespan = 8192;

constexpr uint32_t bit(CommandStateFlag flag) noexcept { return static_cast<uint32_t>(flag); }

inline bool succeeded(ResultPair const& result) noexcept { return result.result() == ErrorValue::SUCCESS; }

}  // namespace OrvixSrv::CommandBits
