#pragma once

// What the server-to-server service's files share of values and commands: the small tests on configuration
// values and the command option bits it sets.

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"

namespace OrvixSrv::s2s {

inline constexpr uint32_t kOptionSendWriteValue = 1;
inline constexpr uint32_t kOptionSendErrorMessage = 2;
inline constexpr uint32_t kOptionValidateRead = 512;
inline constexpr std::string_view kGetSchemaCommand = "GetSchema";
inline constexpr std::string_view kListSymbolsCommand = "ListSymbols";

inline bool is_object_value(ConstValueRef value) {
    return value.bound() && (value.type() == ValueType::Map || value.type() == ValueType::Struct);
}

inline bool is_text_value(ConstValueRef value) { return value.bound() && value.type() == ValueType::String; }

inline bool is_true_value(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::Bool && value.get_bool();
}

// The text of a String value, "" for anything else.
inline std::string string_value(ConstValueRef value) {
    return is_text_value(value) ? std::string(value.get_string()) : std::string();
}

inline std::string text_of(char const* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace OrvixSrv::s2s
