#pragma once

// Readers of a .NET process's answer: its error part as a result with a multi-line text, its return value
// as a ResultPair or an ErrorValue, and its named out-arguments moved into the caller's objects. They are
// plain functions of the answer, so that callers can hold them in function objects.

#include <functional>
#include <string>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "dotnet/process_response.h"

namespace sep {

using ResultReader = std::function<OrvixSrv::ResultPair(ProcessResponse const&)>;
using ErrorReader = std::function<OrvixSrv::ErrorValue(ProcessResponse const&)>;

// Appends the rendering of `error` to `text`: the message (or "Unknown error.", or with `with_code`
// "Error '<code>': <message>"), its reason, domain and position as " ---> " lines, and its nested errors
// between " --- Inner exceptions ---" and " --- End of inner exception stack trace ---", each level two
// spaces deeper. A rendering appended to a non-empty text starts on a new line.
void format_error_text(ErrorInfo const& error, std::string& text, bool with_code, unsigned indent);

// SUCCESS, or the error part's code with its rendered text.
OrvixSrv::ResultPair response_result(ProcessResponse const& answer);
// SUCCESS, or the error part's code; a message is also written to the standard error stream.
OrvixSrv::ErrorValue response_error_code(ProcessResponse const& answer);
// REQUIRED_FIELD without a return value, TYPE_MISMATCH for another type name, else the carried value.
OrvixSrv::ResultPair return_value_as_result_pair(ProcessResponse const& answer);
OrvixSrv::ErrorValue return_value_as_error_value(ProcessResponse const& answer);
// response_result, then `then` when that is SUCCESS.
void result_then(OrvixSrv::ResultPair& result, ProcessResponse const& answer, ResultReader const& then);

// Moves the out-argument `key` of type `type_name` into `out` (swapped: the answer keeps what `out` held),
// once `check` gave SUCCESS; REQUIRED_FIELD without arguments, KEY_MISSING without that argument,
// TYPE_MISMATCH for another type. Then `then`, when given. On a failure `out` keeps its content.
void take_argument(OrvixSrv::ResultPair& result, ProcessResponse& answer, std::string const& key,
                   std::string const& type_name, OrvixSrv::Value& out, ResultReader const& check,
                   ResultReader const& then);
OrvixSrv::ErrorValue take_argument(ProcessResponse& answer, std::string const& key, std::string const& type_name,
                                   OrvixSrv::Value& out, ErrorReader const& check, ErrorReader const& then);
// take_argument of type "Value" into the node `out` refers to.
void take_value_argument(OrvixSrv::ResultPair& result, ProcessResponse& answer, std::string const& key,
                         OrvixSrv::ValueRef out, ResultReader const& check, ResultReader const& then);

}  // namespace sep
