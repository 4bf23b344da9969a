#pragma once

// The error record of the extension-process protocol, as extension processes send and receive it.

#include <string>
#include <vector>

#include "OrvixSrv/ErrorValue.h"

namespace sep {

// JSON keys of the record.
inline constexpr char const kErrorCodeKey[] = "code";
inline constexpr char const kErrorMessageKey[] = "message";
inline constexpr char const kErrorReasonKey[] = "reason";
inline constexpr char const kErrorDomainKey[] = "domain";
inline constexpr char const kErrorPositionKey[] = "position";
inline constexpr char const kErrorErrorsKey[] = "errors";

struct ErrorInfo {
    OrvixSrv::ErrorValue code = OrvixSrv::ErrorValue::SUCCESS;
    std::string message;
    std::string reason;
    std::string domain;
    std::string position;
    std::vector<ErrorInfo> errors;
    // Which optional members the JSON form carries.
    bool has_message = false;
    bool has_reason = false;
    bool has_domain = false;
    bool has_position = false;
    bool has_errors = false;

    ErrorInfo() = default;
    explicit ErrorInfo(OrvixSrv::ErrorValue error_code);
    // `has_message` is set exactly when the message is not empty.
    ErrorInfo(OrvixSrv::ErrorValue error_code, std::string error_message);

    // Each sets its presence flag exactly when the new part is not empty.
    void set_message(std::string text);
    void set_reason(std::string text);
    void set_domain(std::string text);
    void set_position(std::string text);
    void set_errors(std::vector<ErrorInfo> nested);
};

}  // namespace sep
