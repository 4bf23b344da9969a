/*
 * Turns an engine error, given as a kind, a path and a detail, into a code and a one-line message.
 * schema_error_result builds the same GeneralException that schema_error_exception hands to
 * throwing callers and converts it, so a returned failure and a thrown one read alike. On the way
 * schema_error_location joins the two paths, schema_error_value picks the code and
 * schema_error_message lays out the text. No state is kept between calls.
 */
#include "objects/general_exception.h"

#include "Helper/error_values.h"
#include "OrvixSrv/raw/value_node.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kSchemaError = "Schema error";
constexpr std::string_view kLocationOpen = " at '";
constexpr std::string_view kLocationClose = "': ";
constexpr std::string_view kNoLocation = ": ";
constexpr std::string_view kExpected = "Expected ";
constexpr std::string_view kGot = ", got ";

std::string schema_error_message(std::string_view location, ErrorValue result, std::string_view detail) {
    std::string_view const name = error_value_name(result);
    std::string message;
    // The 12 spare characters cover the fixed pieces: 5 for the opening " at '", 3 for the closing
    // "': " and 3 for the brackets and blank around the detail make 11, so the appends need no
    // second allocation.
    message.reserve(kSchemaError.size() + location.size() + name.size() + detail.size() + 12);
    message.append(kSchemaError);
    if (location.empty()) {
        message.append(kNoLocation);
    } else {
        message.append(kLocationOpen).append(location).append(kLocationClose);
    }
    message.append(name);
    if (!detail.empty()) {
        message.append(" (").append(detail).append(")");
    }
    return message;
}

}  // namespace

ErrorValue schema_error_value(int64_t kind) noexcept {
    switch (kind) {
    case 2: return ErrorValue::TYPE_MISMATCH;
    case 3: return ErrorValue::RANGE_MISMATCH;
    case 4: return ErrorValue::REQUIRED_FIELD;
    case 5: return ErrorValue::UNEXPECTED_FIELD;
    case 6: return ErrorValue::ENUM_VALUE_MISMATCH;
    case 7: return ErrorValue::STRING_LENGTH_MISMATCH;
    case 8: return ErrorValue::MULTIPLE_MATCHES;
    case 9: return ErrorValue::NO_MATCHES;
    case 10: return ErrorValue::UNIQUE;
    case 11: return ErrorValue::FORMAT;
    case 12: return ErrorValue::RECURSION;
    case 13: return ErrorValue::REGEX;
    case 14: return ErrorValue::INVALID_TYPE;
    case 15: return ErrorValue::INVALID_PATH;
    case 16: return ErrorValue::SYNTAX;
    default: return ErrorValue::SCHEMA;
    }
}

GeneralException::GeneralException(ResultPair const& pair) : message_(pair.text()), result_(pair.result()) {}

GeneralException::GeneralException(std::string_view location, ErrorValue result, std::string_view detail)
    : message_(schema_error_message(location, result, detail)), result_(result) {}

GeneralException::~GeneralException() = default;

// The pointer leads into message_, so it is good while this exception lives and is not assigned
// to.
char const* GeneralException::what() const noexcept { return message_.c_str(); }

ResultPair GeneralException::to_result_pair() const { return ResultPair(result_, message_); }

std::string schema_error_location(std::string_view prefix, std::string_view engine_path) {
    std::string location(prefix);
    if (!engine_path.empty()) {
        // Prefix "A" with path "b" gives "A::b", with path "[2]" it gives "A[2]". An empty path
        // adds nothing, so no "::" is left dangling, and front() is read after that test.
        if (!prefix.empty() && engine_path.front() != '[') {
            location.append("::");
        }
        location.append(engine_path);
    }
    return location;
}

GeneralException schema_error_exception(std::string_view prefix, int64_t kind, std::string_view engine_path,
                                        std::string_view detail) {
    return GeneralException(schema_error_location(prefix, engine_path), schema_error_value(kind), detail);
}

ResultPair schema_error_result(std::string_view prefix, int64_t kind, std::string_view engine_path,
                               std::string_view detail) {
    return schema_error_exception(prefix, kind, engine_path, detail).to_result_pair();
}

ResultPair schema_type_mismatch(std::string_view location, ValueType expected, ValueType given) {
    // The engine's names, which its validation messages use too.
    auto const name = [](ValueType type) {
        uint8_t code = 0;
        // A type without an engine code is written as "?", so the message can still name the other
        // type.
        return Detail::value_type_to_code(type, code) ? Schema::schema_type_name(code) : std::string_view("?");
    };
    std::string detail(kExpected);
    detail.append(name(expected)).append(kGot).append(name(given));
    // The exception is built for its message layout and converted at once; nothing is thrown.
    return GeneralException(location, ErrorValue::TYPE_MISMATCH, detail).to_result_pair();
}

}  // namespace OrvixSrv
