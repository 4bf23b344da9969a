#pragma once

// How the user management reads settings and request members: a wrong type reads as the fallback.

#include <cstdint>
#include <string>

#include "OrvixSrv/Views.h"
#include "account_record.h"

namespace OrvixUserManagement {

inline uint32_t integer_or(OrvixSrv::ConstValueRef value, uint32_t fallback) {
    return is_integer_value(value) ? value.get_uint32() : fallback;
}

inline std::string text_of(OrvixSrv::ConstValueRef value) {
    char const* const text = value.type() == OrvixSrv::ValueType::String ? value.get_string() : nullptr;
    return text != nullptr ? text : "";
}

}  // namespace OrvixUserManagement
