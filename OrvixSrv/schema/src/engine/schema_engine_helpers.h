#pragma once

// The small operations that the compiler, the validator, the conversion passes, the defaults and the type
// inference share: reading keyword values, numbers and equality across the numeric types, format names,
// the value that a "$data" reference names, and the value paths and records of validation errors.
//
// None of these reports an error of its own: an absent or malformed member gives nothing, and a conversion
// that fails gives false or the empty text.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

// Wide enough for every Int, Int64, UInt64 and UInt32, so integers of different types compare exactly.
__extension__ typedef __int128 Int128;

// ---- Member readers. The member is looked up directly in a Map or Struct: no references, no branches.

// Int, Int64, UInt64, UInt32: the value; a UInt64 beyond the signed range reads as INT64_MAX, so a huge
// bound stays huge instead of turning negative. Double: the value when it is integral and its magnitude is
// below 2^53. Anything else: none.
std::optional<int64_t> member_as_integer(ValueNode const* schema, std::string_view keyword) noexcept;
// The text of a String or Any member in text storage, without its stored NUL; none when it is not UTF-8.
std::optional<std::string_view> member_as_text(ValueNode const* schema, std::string_view keyword) noexcept;
// The elements of a Vector member, in order.
std::optional<std::span<ValueNode const>> member_elements(ValueNode const* schema, std::string_view keyword) noexcept;
// A copy of a String member converted to `type_code` (a DateTime or Timespan bound, as a rule), as its
// 64-bit count; none when the member is no String or does not convert.
std::optional<int64_t> member_as_converted_scalar(ValueNode const* schema, std::string_view keyword,
                                                  uint8_t type_code) noexcept;

struct FunctionInfo {
    // The "writeValue" schema (a Map or Struct) of the last "allOf" element that has one, else the schema's
    // own; null when there is none.
    ValueNode const* write_value = nullptr;
    bool is_function = false;
    // An "allOf" element declared the function and no element gave a "writeValue".
    bool void_only = false;
};
FunctionInfo function_info(ValueNode const* schema) noexcept;

// The known JSON types that "type" names: one for a name, the known string elements of an array in order.
std::vector<JsonType> type_list(ValueNode const* schema);

// Event, Message or Alarm for the pointer of the definition of that record; none for any other text.
std::optional<Detail::TypeCode> record_type_of_definition(std::string_view pointer) noexcept;

// ---- Numbers and equality.

// The number held by a value: an integer, or a double when `is_double`.
struct NumericValue {
    bool is_double = false;
    double real = 0.0;
    Int128 integer = 0;
};

// Numeric types (by declared type code, whatever the any flag) give their number; a node whose storage does
// not match its type counts as 0. A text is read as an integer, else as a floating-point number. Anything
// else gives none.
std::optional<NumericValue> number_of(ValueNode const* value) noexcept;

// Numbers of any two numeric types by value (as doubles when either is a Double; NaN equals nothing), every
// other pair by node equality (a Map and a Struct with equal members are equal).
bool values_equal(ValueNode const* a, ValueNode const* b) noexcept;

// The first element that equals an earlier one, trying each element against all later ones in turn; null
// for a Vector without duplicates or a node that is no Vector. Quadratic in the element count.
ValueNode const* find_duplicate(ValueNode const* vector) noexcept;

// Whether the value converts to a double and back unchanged: always for Int, Double and UInt32; for Int64
// and UInt64 when the value survives the round trip within the type's range.
bool exact_as_double(ValueNode const* value) noexcept;

// ---- Formats.

// The value type that a format name stands for: Int64, UInt64, Binary, DateTime or Timespan; none otherwise.
std::optional<Detail::TypeCode> format_value_type(std::string_view format) noexcept;
// The formats whose failures are validity errors rather than format errors.
bool builtin_format_class(std::string_view format) noexcept;
// A copy of the value converts to Binary, of exactly 8 bytes for the 64-bit integer formats.
bool binary_format_ok(ValueNode const* value, std::string_view format) noexcept;
// Whether `text` begins with the address prefix of the published draft meta-schemas.
bool is_draft_uri(std::string_view text) noexcept;

// ---- Value paths.

// One step of the path from the root of a validated value to the current value. The validator keeps the
// steps on its stack, each pointing to the one above it; the root is the empty chain (a null pointer).
// Member names point into the value tree and are valid while it is.
struct ValuePath {
    ValuePath const* parent = nullptr;
    std::string_view key;
    uint64_t index = 0;
    bool is_index = false;

    static ValuePath member(ValuePath const* parent, std::string_view key) noexcept { return {parent, key, 0, false}; }
    static ValuePath element(ValuePath const* parent, uint64_t index) noexcept { return {parent, {}, index, true}; }
};

// The steps from the root as texts: member names with ill-formed UTF-8 replaced, indices in decimal.
std::vector<std::string> value_path_segments(ValuePath const* path);
// Member names joined with "::", indices as "[n]" without a separator: a, [3], b gives a[3]::b.
std::string value_path_text(ValuePath const* path);

// ---- Data references.

// The value that the "$data" location names, as a copy; none when a step leads nowhere. The location is a
// schema location: "properties" steps are dropped and "items" and "additionalProperties" become "*",
// which names no member, so each piece that fails as a member or index takes the segment of `path` at the
// same depth instead: the bound follows the item or key being validated.
std::optional<OwnedNode> data_target(ValueNode const* root, std::string_view location, ValuePath const* path);

// ---- Error records.

struct ValidationError {
    std::string path;
    std::string message;
    uint32_t kind = 0;
};

ValidationError make_validation_error(ValuePath const* path, uint32_t kind, std::string_view message);
// The same, taking over a message that was built for it.
ValidationError make_validation_error(ValuePath const* path, uint32_t kind, std::string&& message);
inline ValidationError make_validation_error(ValuePath const* path, uint32_t kind, char const* message) {
    return make_validation_error(path, kind, std::string_view(message));
}
// The parts one after the other, in one allocation.
std::string joined(std::initializer_list<std::string_view> parts);
// A copy of the value converted to String; the empty text when it does not convert.
std::string value_text(ValueNode const* value);
// A range error (kind 3) whose message is the value's text, the operator and the text of the bound: a
// DateTime for `bound_type` DateTime, a Timespan otherwise, of `bound_count` ticks.
ValidationError format_bound_error(ValuePath const* path, ValueNode const* value, std::string_view operator_text,
                                   int64_t bound_count, uint8_t bound_type);

}  // namespace OrvixSrv::Schema
