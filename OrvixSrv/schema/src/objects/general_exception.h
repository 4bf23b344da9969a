#pragma once

// The schema side's exception and the rule by which an engine error becomes a result. Inside the schema
// wrappers a failure travels as a GeneralException; where a call crosses an interface its code and message
// become a ResultPair. The engine itself never throws: it answers an error kind, a location and a detail.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/ValueType.h"

namespace OrvixSrv {

// The ErrorValue of an engine error kind: the same table for compilation and validation. Kinds without a
// row (0, 1, anything above 16, and the engine's negative answers read as a kind) give SCHEMA.
ErrorValue schema_error_value(int64_t kind) noexcept;

class GeneralException : public std::exception {
public:
    // The pair's text (empty when it has none) and its code.
    explicit GeneralException(ResultPair const& pair);
    // The message of a schema error: "Schema error", " at '<location>': " or ": ", the code's upper-case
    // name, and " (<detail>)" when there is a detail.
    GeneralException(std::string_view location, ErrorValue result, std::string_view detail);
    GeneralException(GeneralException const&) = default;
    GeneralException& operator=(GeneralException const&) = default;
    ~GeneralException() override;

    char const* what() const noexcept override;

    ErrorValue result() const noexcept { return result_; }
    std::string const& message() const noexcept { return message_; }
    ResultPair to_result_pair() const;

private:
    std::string message_;
    ErrorValue result_;
};

// Where an engine error happened: the caller's prefix, then the engine's path, joined by "::" unless the
// path starts with an index ("[") or the prefix is empty.
std::string schema_error_location(std::string_view prefix, std::string_view engine_path);

// The engine's (kind, path, detail) as the exception that reports it, with the caller's location prefix.
GeneralException schema_error_exception(std::string_view prefix, int64_t kind, std::string_view engine_path,
                                        std::string_view detail);
// The same as a result: the kind's code and the exception's message.
ResultPair schema_error_result(std::string_view prefix, int64_t kind, std::string_view engine_path,
                               std::string_view detail);

// A value of type `given` that does not take the type `expected` of its schema, worded as the validation's
// own type errors: "Schema error at '<location>': TYPE_MISMATCH (Expected timespan, got bool)". A client
// that only saw the location could not tell what to send instead.
ResultPair schema_type_mismatch(std::string_view location, ValueType expected, ValueType given);

}  // namespace OrvixSrv
