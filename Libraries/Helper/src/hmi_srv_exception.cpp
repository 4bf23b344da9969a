#include "Helper/hmi_srv_exception.h"

#include <utility>

#include "Helper/error_values.h"

namespace OrvixSrv {

HmiSrvException::HmiSrvException(ErrorValue result, std::string text) : result_(result), text_(std::move(text)) {}

HmiSrvException::~HmiSrvException() = default;

char const* HmiSrvException::what() const noexcept { return text_.c_str(); }

std::string HmiSrvException::result_name() const { return error_value_name(result_); }

std::string HmiSrvException::result_message(bool with_name) const { return error_value_message(result_, with_name); }

}  // namespace OrvixSrv
