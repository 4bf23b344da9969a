/*
 * Carries an error value and its text through a throw, and converts from and to a ResultPair so
 * that the same error can also travel as a return value.
 */
#include "Helper/hmi_srv_exception.h"

#include <utility>

#include "Helper/error_values.h"

namespace OrvixSrv {

HmiSrvException::HmiSrvException(ErrorValue result, std::string text) : result_(result), text_(std::move(text)) {}

HmiSrvException::HmiSrvException(ResultPair pair) : result_(pair.result()), text_(pair.text()) {}

HmiSrvException::~HmiSrvException() = default;

ResultPair HmiSrvException::to_result_pair() const { return ResultPair(result_, text_); }

// The pointer refers to the exception's own text and dies with it.
char const* HmiSrvException::what() const noexcept { return text_.c_str(); }

std::string HmiSrvException::result_name() const { return error_value_name(result_); }

std::string HmiSrvException::result_message(bool with_name) const { return error_value_message(result_, with_name); }

}  // namespace OrvixSrv
