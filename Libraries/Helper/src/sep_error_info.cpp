#include "Helper/sep_error_info.h"

#include <utility>

namespace sep {

ErrorInfo::ErrorInfo(OrvixSrv::ErrorValue error_code) : code(error_code) {}

ErrorInfo::ErrorInfo(OrvixSrv::ErrorValue error_code, std::string error_message)
    : code(error_code), message(std::move(error_message)), has_message(!message.empty()) {}

}  // namespace sep
