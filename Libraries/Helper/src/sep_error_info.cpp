/*
 * Fills an error record whose texts and nested errors are each paired with a flag that is true
 * when the part is non-empty, so setting an empty value clears its flag.
 */
#include "Helper/sep_error_info.h"

#include <utility>

namespace sep {

ErrorInfo::ErrorInfo(OrvixSrv::ErrorValue error_code) : code(error_code) {}

// The flag reads the member because the parameter has been moved from, so message must be declared
// before has_message in the class.
ErrorInfo::ErrorInfo(OrvixSrv::ErrorValue error_code, std::string error_message)
    : code(error_code), message(std::move(error_message)), has_message(!message.empty()) {}

void ErrorInfo::set_message(std::string text) {
    message = std::move(text);
    has_message = !message.empty();
}

void ErrorInfo::set_reason(std::string text) {
    reason = std::move(text);
    has_reason = !reason.empty();
}

void ErrorInfo::set_domain(std::string text) {
    domain = std::move(text);
    has_domain = !domain.empty();
}

void ErrorInfo::set_position(std::string text) {
    position = std::move(text);
    has_position = !position.empty();
}

void ErrorInfo::set_errors(std::vector<ErrorInfo> nested) {
    errors = std::move(nested);
    has_errors = !errors.empty();
}

}  // namespace sep
