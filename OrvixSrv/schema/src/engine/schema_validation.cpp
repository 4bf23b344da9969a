/*
 * Checks a value tree against a table of compiled schema nodes and returns the first error, or
 * none when the value fits. validate enters one node, refuses cycles and runs the checks its shape
 * calls for, the value's own rules before its contents. References lead back into validate with
 * the same value, while validate_child takes the step down to a child value. WalkGuard carries the
 * nodes entered for the current value and the value and reference depths; ValidationScope carries
 * the options, the root for data references and a count of reads that depend on more than the
 * value and its node. Trial conversions run on clones, so the checked value stays unchanged.
 */
#include "engine/schema_validation.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_references.h"
#include "regex/format_patterns.h"

namespace OrvixSrv::Schema {
namespace {

namespace Text = ValidationText;

// Largest distance from a whole number at which a quotient still counts as whole. It is needed
// because 0.3 / 0.1 gives 2.9999999999999996 in double arithmetic.
constexpr double kMultipleTolerance = 1e-9;
constexpr std::string_view kJsonMediaType = "application/json";
constexpr std::string_view kJsonMediaSuffix = "+json";

constexpr std::string_view kConvertNumber = "number";
constexpr std::string_view kConvertString = "string";
constexpr std::string_view kConvertBoolean = "boolean";
constexpr std::string_view kConvertBigint64 = "bigint64";
constexpr std::string_view kConvertUnsignedBigint64 = "unsignedbigint64";
constexpr std::string_view kConvertBigint = "bigint";

using Detail::reported_code;

// Uses reported_code, the code that check_types and check_scalar test for Any, rather than the
// bare type code.
std::string_view actual_type_name(ValueNode const* value) noexcept { return schema_type_name(reported_code(value)); }

// These codes match the JSON type object, but check_containers does not descend into them, as it
// opens only Map and Struct.
bool is_record_code(uint8_t code) noexcept {
    return code == Detail::kCodeEvent || code == Detail::kCodeMessage || code == Detail::kCodeAlarm;
}

// ---- Types

bool json_type_matches(JsonType type, ValueNode const* value) noexcept {
    // Reads the stored type code. A value reported as Any does not get this far through
    // check_types, which lets it pass beforehand.
    uint8_t const code = value->type_code;
    switch (type) {
    case JsonType::Object: return code == Detail::kCodeMap || code == Detail::kCodeStruct || is_record_code(code);
    case JsonType::Array: return code == Detail::kCodeVector;
    case JsonType::String: return code == Detail::kCodeString;
    case JsonType::Integer:
        // A whole Double counts as an integer: 2.0 matches and 2.5 does not. The finite test is
        // needed because trunc leaves an infinity equal to itself.
        if (code == Detail::kCodeDouble) {
            double const real = Detail::value_get_double(value);
            return std::isfinite(real) && std::trunc(real) == real;
        }
        return code == Detail::kCodeInt || code == Detail::kCodeInt64 || code == Detail::kCodeUInt64 ||
               code == Detail::kCodeUInt32;
    case JsonType::Number: return is_numeric_code(code);
    case JsonType::Boolean: return code == Detail::kCodeBool;
    case JsonType::Null: return code == Detail::kCodeNull;
    case JsonType::Unknown: break;
    }
    return false;
}

// Messages speak in value types, not JSON names: integer is shown under the name of Int, number
// under that of Double and object under that of Struct.
std::string_view json_type_label(JsonType type) noexcept {
    switch (type) {
    case JsonType::Object: return schema_type_name(Detail::kCodeStruct);
    case JsonType::Array: return schema_type_name(Detail::kCodeVector);
    case JsonType::String: return schema_type_name(Detail::kCodeString);
    case JsonType::Integer: return schema_type_name(Detail::kCodeInt);
    case JsonType::Number: return schema_type_name(Detail::kCodeDouble);
    case JsonType::Boolean: return schema_type_name(Detail::kCodeBool);
    case JsonType::Null: return schema_type_name(Detail::kCodeNull);
    case JsonType::Unknown: break;
    }
    // Reached for Unknown, which gives an empty label.
    return {};
}

bool has_string_type(SchemaNode const& node) noexcept {
    for (JsonType type : node.types) {
        if (type == JsonType::String) return true;
    }
    return false;
}

// The value type that a string type stands for through its format: DateTime, Timespan, Int64, UInt64 or
// Binary; none for other formats.
std::optional<uint8_t> string_format_type(SchemaNode const& node) noexcept {
    // A node without scalar rules has no format, and a format counts only when string is among the
    // node's types.
    if (!node.scalar || !has_string_type(node)) return std::nullopt;
    FormatRule const& format = node.scalar->format;
    if (format.tag == FormatTag::DateTime || format.tag == FormatTag::Timespan) return format.value_type;
    if (format.tag == FormatTag::BinaryCoded) {
        // The format's name selects the type. A name without a value type falls through to none.
        if (std::optional<Detail::TypeCode> type = format_value_type(format.name)) return *type;
    }
    return std::nullopt;
}

// Lets a value that is not a String satisfy a string type when its code is the one the format
// stands for, such as a DateTime under a date-time format. check_types asks this only after the
// listed types have all failed.
bool format_type_matches(SchemaNode const& node, ValueNode const* value, uint32_t options) noexcept {
    if (!node.scalar || !has_string_type(node)) return false;
    FormatRule const& format = node.scalar->format;
    uint8_t const code = value->type_code;
    if (format.tag == FormatTag::DateTime || format.tag == FormatTag::Timespan) return code == format.value_type;
    if (format.tag != FormatTag::BinaryCoded) return false;
    // The option replaces the lookup by name: both 64-bit integer codes match whatever the format
    // is called, and no other code does.
    if ((options & kValidatePlainFunctions) != 0) return code == Detail::kCodeInt64 || code == Detail::kCodeUInt64;
    std::optional<Detail::TypeCode> const type = format_value_type(format.name);
    return type && code == *type;
}

// Finds the wording in order of precedence: a record type first, then a lone object type, then the
// type a string format stands for, and last the list of JSON types.
std::string expected_type_text(SchemaNode const& node) {
    if (node.record_type != kNoTypeCode) return std::string(schema_type_name(node.record_type));
    if (node.types.size() == 1 && node.types.front() == JsonType::Object) {
        // A lone object type is called Map when the schema admits names beyond its listed
        // properties, through patterns, a schema for additional ones or a plain true; otherwise it
        // is called Struct.
        bool open_map = false;
        if (node.object) {
            AdditionalRule const& additional = node.object->additional_properties;
            open_map = !node.object->pattern_properties.empty() || additional.kind == AdditionalKind::Schema ||
                       (additional.kind == AdditionalKind::Boolean && additional.boolean);
        }
        return std::string(schema_type_name(open_map ? Detail::kCodeMap : Detail::kCodeStruct));
    }
    // A format with a value type of its own takes the place of the whole list of types.
    if (std::optional<uint8_t> type = string_format_type(node)) return std::string(schema_type_name(*type));
    std::string text;
    std::vector<JsonType> named;
    for (JsonType type : node.types) {
        // Repeated types are printed once: integer, integer, string gives two names joined by one
        // kTypeOr.
        bool seen = false;
        for (JsonType earlier : named) seen = seen || earlier == type;
        if (seen) continue;
        named.push_back(type);
        if (!text.empty()) text += Text::kTypeOr;
        text += json_type_label(type);
    }
    return text;
}

// ---- Numbers

struct Bound {
    NumericValue number;
    OwnedNode node;  // for the message
};

double number_as_double(NumericValue const& number) noexcept {
    return number.is_double ? number.real : static_cast<double>(number.integer);
}

// Picks the narrowest type that holds the number: 5 becomes an Int, 3000000000 an Int64 and 2^63 a
// UInt64. The last branch keeps the low 64 bits, so it is exact from 2^63 up to 2^64 - 1.
OwnedNode number_node(NumericValue const& number) noexcept {
    OwnedNode node;
    if (number.is_double) {
        Detail::value_set_double(node.get(), number.real);
    } else if (number.integer >= std::numeric_limits<int32_t>::min() &&
               number.integer <= std::numeric_limits<int32_t>::max()) {
        Detail::value_set_int32(node.get(), static_cast<int32_t>(number.integer));
    } else if (number.integer >= std::numeric_limits<int64_t>::min() &&
               number.integer <= std::numeric_limits<int64_t>::max()) {
        Detail::value_set_int64(node.get(), static_cast<int64_t>(number.integer));
    } else {
        Detail::value_set_uint64(node.get(), static_cast<uint64_t>(number.integer));
    }
    return node;
}

// The bound's number, resolving a "$data" reference; none when the bound is absent or names no number.
std::optional<NumericValue> bound_number(NumberBound const& bound, ValuePath const* path,
                                         ValidationScope const& scope) {
    switch (bound.tag) {
    case BoundTag::Integer: return NumericValue{false, 0.0, bound.integer};
    case BoundTag::Double: return NumericValue{true, bound.real, 0};
    case BoundTag::DataReference: {
        // From here on the result depends on the document around the value and not on the value
        // alone. The read is counted before the lookup, so a reference that finds nothing counts
        // as well.
        ++scope.context_reads;
        std::optional<OwnedNode> target = data_target(scope.root, bound.data_reference, path);
        if (!target) return std::nullopt;
        return number_of(target->get());
    }
    case BoundTag::Absent: break;
    }
    return std::nullopt;
}

// The sign of value - bound; none when a NaN is involved.
std::optional<int> compare_numbers(NumericValue const& value, NumericValue const& bound) noexcept {
    // One Double is enough to compare both as double, where an integer above 2^53 may be rounded.
    // Two integers are compared exactly.
    if (value.is_double || bound.is_double) {
        double const a = number_as_double(value);
        double const b = number_as_double(bound);
        // A NaN has no order against anything, so neither "less" nor "equal" would be true of it.
        if (std::isnan(a) || std::isnan(b)) return std::nullopt;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    return value.integer < bound.integer ? -1 : (value.integer > bound.integer ? 1 : 0);
}

enum class BoundSide : uint8_t { LowerInclusive, LowerExclusive, UpperInclusive, UpperExclusive };

std::optional<ValidationError> check_bound(NumberBound const& rule, BoundSide side, ValueNode const* value,
                                           NumericValue const& number, ValuePath const* path,
                                           ValidationScope const& scope) {
    std::optional<NumericValue> const bound = bound_number(rule, path, scope);
    // An absent bound and a data reference that yields no number both count as no restriction.
    if (!bound) return std::nullopt;
    // An empty result, from a NaN on either side, fails all four sides, because each test below
    // asks for c before it reads the sign.
    std::optional<int> const c = compare_numbers(number, *bound);
    std::string_view operator_text;
    bool passes = false;
    switch (side) {
    case BoundSide::LowerInclusive:
        operator_text = Text::kAtLeast;
        passes = c && *c >= 0;
        break;
    case BoundSide::LowerExclusive:
        operator_text = Text::kAbove;
        passes = c && *c > 0;
        break;
    case BoundSide::UpperInclusive:
        operator_text = Text::kAtMost;
        passes = c && *c <= 0;
        break;
    case BoundSide::UpperExclusive:
        operator_text = Text::kBelow;
        passes = c && *c < 0;
        break;
    }
    if (passes) return std::nullopt;
    // The bound is turned back into a node so that value_text prints it in the same way as the
    // value.
    OwnedNode const bound_node = number_node(*bound);
    return make_validation_error(path, kErrorKindRangeMismatch,
                                 joined({value_text(value), operator_text, value_text(bound_node.get())}));
}

bool is_multiple(NumericValue const& value, NumericValue const& divisor) noexcept {
    if (value.is_double || divisor.is_double) {
        double const d = number_as_double(divisor);
        // A divisor that is zero or not finite has no multiples here, so the value is refused. The
        // test also keeps the division below from running on zero.
        if (!std::isfinite(d) || d == 0.0) return false;
        double const q = number_as_double(value) / d;
        // Catches a value that is infinite or NaN, and a quotient too large for a double, such as
        // 1e300 / 1e-300.
        if (!std::isfinite(q)) return false;
        // The distance is measured on the quotient, not on the value: 0.3 with divisor 0.1 lies
        // about 4e-16 from 3 and passes, while 0.35 gives about 3.5 and fails.
        return std::fabs(q - std::round(q)) < kMultipleTolerance;
    }
    // Must come before the remainder below, since an integer remainder by zero is undefined.
    if (divisor.integer == 0) return false;
    Int128 const smallest = static_cast<Int128>(static_cast<unsigned __int128>(1) << 127);
    // The quotient of the smallest 128-bit integer and -1 does not fit the type, which makes the
    // remainder undefined as well, so this pair is answered without computing it.
    if (value.integer == smallest && divisor.integer == -1) return false;
    return value.integer % divisor.integer == 0;
}

std::optional<ValidationError> check_number(ScalarRules const& rules, ValueNode const* value, ValuePath const* path,
                                            ValidationScope const& scope) {
    std::optional<NumericValue> const number = number_of(value);
    // A value from which no number can be taken passes; nothing here can be compared with it.
    if (!number) return std::nullopt;
    // The flag makes the minimum itself exclusive: with minimum 5, the value 5 passes without it
    // and fails with it. The separate exclusive bounds below are checked in addition, not instead.
    BoundSide const lower = rules.minimum_is_exclusive ? BoundSide::LowerExclusive : BoundSide::LowerInclusive;
    BoundSide const upper = rules.maximum_is_exclusive ? BoundSide::UpperExclusive : BoundSide::UpperInclusive;
    if (auto error = check_bound(rules.minimum, lower, value, *number, path, scope)) return error;
    if (auto error = check_bound(rules.maximum, upper, value, *number, path, scope)) return error;
    if (auto error = check_bound(rules.exclusive_minimum, BoundSide::LowerExclusive, value, *number, path, scope)) {
        return error;
    }
    if (auto error = check_bound(rules.exclusive_maximum, BoundSide::UpperExclusive, value, *number, path, scope)) {
        return error;
    }
    std::optional<NumericValue> const divisor = bound_number(rules.multiple_of, path, scope);
    // A missing divisor, or a data reference that yields none, skips the check, as a missing bound
    // does.
    if (divisor && !is_multiple(*number, *divisor)) {
        OwnedNode const divisor_node = number_node(*divisor);
        return make_validation_error(path, kErrorKindRangeMismatch,
                                     joined({value_text(value), Text::kMultiple, value_text(divisor_node.get())}));
    }
    return std::nullopt;
}

// ---- Strings and time values

std::optional<ValidationError> check_typed_format(FormatRule const& format, ValueNode const* value,
                                                  ValuePath const* path) {
    // Serves both a text and a value that already is a time: each is brought to the format's type
    // on a clone and then compared as a count of ticks.
    OwnedNode converted = OwnedNode::clone_of(value);
    if (!Detail::value_convert(converted.get(), Detail::code_to_value_type(format.value_type))) {
        return make_validation_error(path, kErrorKindFormat, Text::kNotTimeText);
    }
    int64_t const ticks = Detail::value_get_count(converted.get());
    // Both limits are inclusive, so a time equal to the minimum or the maximum passes. The
    // converted node goes into the error, not the value as it was given.
    if (format.has_minimum && ticks < format.minimum) {
        return format_bound_error(path, converted.get(), Text::kAtLeast, format.minimum, format.value_type);
    }
    if (format.has_maximum && ticks > format.maximum) {
        return format_bound_error(path, converted.get(), Text::kAtMost, format.maximum, format.value_type);
    }
    return std::nullopt;
}

// Counts the bytes that do not continue a UTF-8 sequence, those not of the form 10xxxxxx. "é" is
// stored as C3 A9 and counts as one. The count is right only for valid UTF-8, which check_string
// tests first.
uint64_t scalar_count(std::string_view text) noexcept {
    uint64_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Compares without regard to ASCII case and accepts "application/json" or a type ending in
// "+json", such as "application/ld+json". A parameter after the type, as in "application/json;
// charset=utf-8", makes the comparison fail.
bool json_media_type(std::string_view type) noexcept {
    if (ascii_iequal(type, kJsonMediaType)) return true;
    // The size must cover the suffix before substr is called, or the subtraction would wrap
    // around.
    return type.size() > 4 && type.size() >= kJsonMediaSuffix.size() &&
           ascii_iequal(type.substr(type.size() - kJsonMediaSuffix.size()), kJsonMediaSuffix);
}

bool well_formed_json(std::string_view content) {
    // The reader stops at a NUL byte, which well-formed JSON text never holds.
    if (content.empty() || content.find('\0') != std::string_view::npos) return false;
    // The parsed tree serves only to learn whether parsing succeeds and is released on return.
    OwnedNode tree;
    std::string error;
    return Detail::json_parse(content.data(), content.size(), tree.get(), error) == ErrorValue::SUCCESS;
}

// Has to name every rule that check_string applies. A rule added there but not here would let
// bytes that are not UTF-8 pass it unchecked.
bool has_string_keywords(ScalarRules const& rules) noexcept {
    return rules.min_length.present || rules.max_length.present || rules.pattern.has_value() ||
           rules.format.tag != FormatTag::None || rules.content_base64 || rules.content_media_type.has_value();
}

// Applies the rules in a fixed order, length, pattern, format and then encoded content, and
// returns at the first that fails. text is the readable form of value; the conversions below start
// from value itself.
std::optional<ValidationError> check_string(ScalarRules const& rules, ValueNode const* value, std::string_view text,
                                            ValuePath const* path) {
    // Bytes that are not UTF-8 cannot be measured or matched as text, so a string keyword refuses them.
    if (!utf8_is_valid(text)) {
        if (has_string_keywords(rules)) return make_validation_error(path, kErrorKindFormat, Text::kNotUtf8);
        return std::nullopt;
    }
    if (rules.min_length.present || rules.max_length.present) {
        int64_t const length = static_cast<int64_t>(scalar_count(text));
        if (rules.min_length.present && length < rules.min_length.limit) {
            // The message puts the limit first, which is why a text that is too short uses kAbove:
            // a limit of 5 is above a length of 3.
            return make_validation_error(
                path, kErrorKindStringLength,
                joined({std::to_string(rules.min_length.limit), Text::kAbove, std::to_string(length)}));
        }
        if (rules.max_length.present && length > rules.max_length.limit) {
            return make_validation_error(
                path, kErrorKindStringLength,
                joined({std::to_string(rules.max_length.limit), Text::kBelow, std::to_string(length)}));
        }
    }
    if (rules.pattern) {
        StringPattern const& pattern = *rules.pattern;
        // A pattern that could not be compiled is kept as an empty expression with the reason
        // beside it, and it becomes an error only when a string is checked against it.
        if (!pattern.expression) {
            return make_validation_error(path, kErrorKindRegex,
                                         joined({Text::kQuote, pattern.source, Text::kUnsupportedPatternTail,
                                                 regex_refusal_reason(pattern.refusal), Text::kUnsupportedPatternEnd}));
        }
        if (!pattern.expression->search(text)) {
            return make_validation_error(
                path, kErrorKindRegex, joined({Text::kQuote, text, Text::kDoesNotMatch, pattern.source, Text::kQuote}));
        }
    }
    FormatRule const& format = rules.format;
    switch (format.tag) {
    case FormatTag::DateTime:
    case FormatTag::Timespan:
        if (auto error = check_typed_format(format, value, path)) return error;
        break;
    case FormatTag::BinaryCoded:
        if (!binary_format_ok(value, format.name)) {
            return make_validation_error(path, kErrorKindRegex, joined({Text::kNotValidHead, format.name}));
        }
        break;
    case FormatTag::Named:
        if (!format_check(format.name, text)) {
            // The same failed check has two wordings and two error kinds: a built-in format
            // reports kErrorKindRegex, any other name kErrorKindFormat.
            if (builtin_format_class(format.name)) {
                return make_validation_error(path, kErrorKindRegex,
                                             joined({Text::kQuote, text, Text::kNotAValid, format.name}));
            }
            return make_validation_error(path, kErrorKindFormat,
                                         joined({Text::kQuote, text, Text::kNotA, format.name, Text::kStringTail}));
        }
        break;
    case FormatTag::None: break;
    }
    // Declared outside the block below because the decoded bytes must outlive it: the view checked
    // as JSON points into this node.
    OwnedNode content;
    if (rules.content_base64) {
        content = OwnedNode::clone_of(value);
        if (!Detail::value_convert(content.get(), ValueType::Binary)) {
            return make_validation_error(path, kErrorKindRegex, Text::kBase64Content);
        }
    }
    if (rules.content_media_type && json_media_type(*rules.content_media_type)) {
        // Stays empty when the converted node is not a Binary held as bytes, and the JSON check is
        // then skipped.
        std::optional<std::string_view> checked;
        if (!rules.content_base64) {
            // Without base64 the text itself is the content.
            checked = text;
        } else if (content->type_code == Detail::kCodeBinary && content->storage == Detail::StorageKind::Bytes) {
            checked = std::string_view(reinterpret_cast<char const*>(content->bytes.data), content->bytes.length);
        }
        if (checked && !well_formed_json(*checked)) {
            return make_validation_error(path, kErrorKindFormat,
                                         joined({Text::kNotValidHead, *rules.content_media_type, Text::kContentTail}));
        }
    }
    return std::nullopt;
}

// ---- Enum, const and conversions

bool enum_contains(std::vector<OwnedNode> const& entries, ValueNode const* value) {
    // A value reported as Any has no firm type, so it gets a second chance: if it does not equal
    // an entry as it stands, a clone is converted to the entry's type and compared again.
    bool const loose = reported_code(value) == Detail::kCodeAny;
    for (OwnedNode const& entry : entries) {
        if (values_equal(value, entry.get())) return true;
        // A typed value must be equal as it stands. Null entries take no part in the second
        // attempt even for Any.
        if (!loose || entry->type_code == Detail::kCodeNull) continue;
        OwnedNode converted = OwnedNode::clone_of(value);
        if (Detail::value_convert(converted.get(), Detail::code_to_value_type(entry->type_code)) &&
            values_equal(converted.get(), entry.get())) {
            return true;
        }
    }
    return false;
}

// An empty text, or decimal digits with an optional sign, within the signed or unsigned 64-bit range.
bool decimal_integer_text(std::string_view text, bool allow_minus) noexcept {
    if (text.empty()) return true;
    bool negative = false;
    // A plus sign is accepted for both ranges. A minus sign where none is allowed stays in the
    // text and is refused by the digit loop.
    if (text.front() == '+' || (allow_minus && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        // A lone sign is refused, although an entirely empty text is accepted above.
        if (text.empty()) return false;
    }
    unsigned __int128 magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // Leaves the loop before a long run of digits can overflow 128 bits. 2^64 itself still
        // gets through here and is refused by the limits below.
        if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return false;
    }
    // The unsigned range ends at 18446744073709551615.
    if (!allow_minus) return magnitude <= std::numeric_limits<uint64_t>::max();
    // The negative side reaches one further than the positive: "-9223372036854775808" passes and
    // "9223372036854775808" does not.
    unsigned __int128 const limit =
        static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    return magnitude <= limit;
}

// Reports only whether the conversion succeeds; the converted clone is discarded.
bool converts_to(ValueNode const* value, ValueType type) noexcept {
    OwnedNode copy = OwnedNode::clone_of(value);
    return Detail::value_convert(copy.get(), type);
}

bool integer_text_applies(ValueNode const* value, bool allow_minus) noexcept {
    std::optional<std::string_view> const text = schema_text(value);
    // The text must exist and be valid UTF-8 before its digits are examined; a value without text
    // does not apply.
    return text && utf8_is_valid(*text) && decimal_integer_text(*text, allow_minus);
}

// ---- The walk

std::optional<ValidationError> check_function(FunctionRule const& function, CompiledNodeTable const& table,
                                              ValueNode const* value, ValuePath const* path, WalkGuard const& guard,
                                              ValidationScope const& scope) {
    // This case refuses the value whatever it is, and it goes before the other two, so a write
    // schema beside it is not consulted.
    if (function.void_only) {
        return make_validation_error(path, kErrorKindTypeMismatch,
                                     joined({Text::kExpectedVoid, actual_type_name(value)}));
    }
    // The value is checked against the write schema in its place, under the same path and guard,
    // because it is still the same value.
    if (function.write_value) return validate(table, *function.write_value, value, path, guard, scope);
    // Without a write schema the options decide: with the flag set only Null passes, otherwise
    // every value does.
    if ((scope.options & kValidateVoidFunctions) != 0 && value->type_code != Detail::kCodeNull) {
        return make_validation_error(path, kErrorKindTypeMismatch,
                                     joined({Text::kExpectedVoid, actual_type_name(value)}));
    }
    return std::nullopt;
}

std::optional<ValidationError> check_containers(SchemaNode const& node, CompiledNodeTable const& table,
                                                ValueNode const* value, ValuePath const* path, WalkGuard const& guard,
                                                ValidationScope const& scope) {
    uint8_t const code = value->type_code;
    // Array and object rules act only on a value of the matching kind. A number under object rules
    // passes here, because judging the type is the task of check_types.
    if (node.array && code == Detail::kCodeVector) return check_array(*node.array, table, value, path, guard, scope);
    if (node.object && (code == Detail::kCodeMap || code == Detail::kCodeStruct)) {
        return check_object(*node.object, table, value, path, guard, scope);
    }
    return std::nullopt;
}

std::optional<ValidationError> follow_reference(CompiledNodeTable const& table, LogicRules const& logic,
                                                ValueNode const* value, ValuePath const* path, WalkGuard const& guard,
                                                ValidationScope const& scope) {
    if (guard.ref_depth >= kMaxReferenceDepth) {
        // Whether the limit is hit depends on the references followed before this one and not on
        // this node and value alone, so the error is counted as a read of the context.
        ++scope.context_reads;
        return make_validation_error(path, kErrorKindRecursion, Text::kReferenceRecursion);
    }
    if (logic.kind == LogicKind::LocalRef) {
        NodeIndex const* target = std::get_if<NodeIndex>(&logic.target);
        if (target == nullptr) return make_validation_error(path, kErrorKindInvalidSchema, Text::kInvalidNode);
        // The target lies in the same table, so the chain is kept, and a reference that leads back
        // to a node already entered for this value is found as a cycle.
        WalkGuard const next{guard.chain, guard.depth, guard.ref_depth + 1};
        return validate(table, *target, value, path, next, scope);
    }
    CompiledNodeTableRef const* target = std::get_if<CompiledNodeTableRef>(&logic.target);
    if (target == nullptr || *target == nullptr)
        return make_validation_error(path, kErrorKindInvalidSchema, Text::kInvalidNode);
    // The chain holds indices of the present table, which would be mistaken for nodes of the other
    // one, so it starts empty. A loop that runs across tables is therefore stopped by the
    // reference depth, which keeps growing.
    WalkGuard const next{nullptr, guard.depth, guard.ref_depth + 1};
    return validate(**target, (*target)->root, value, path, next, scope);
}

}  // namespace

std::optional<ValidationError> validate(CompiledNodeTable const& table, NodeIndex node_index, ValueNode const* value,
                                        ValuePath const* path, WalkGuard const& guard, ValidationScope const& scope) {
    // Tested before the node is read from the table, so an index out of range gives an error
    // instead of a read past its end.
    if (node_index >= table.nodes.size())
        return make_validation_error(path, kErrorKindInvalidSchema, Text::kInvalidNode);
    // Meeting the same node twice for one value means that the walk would never end. The chain
    // covers only the current value, since validate_child starts a new one.
    for (GuardLink const* link = guard.chain; link != nullptr; link = link->next) {
        if (link->node == node_index) {
            // The same node and value could pass when reached by another way, so this result is
            // marked as depending on the context.
            ++scope.context_reads;
            return make_validation_error(path, kErrorKindRecursion, Text::kReferenceRecursion);
        }
    }
    // The chain is a linked list on the call stack. head lives as long as this call, so nothing
    // called from here may keep the guard after it returns.
    GuardLink const head{node_index, guard.chain};
    WalkGuard const entered{&head, guard.depth, guard.ref_depth};
    SchemaNode const& node = table.nodes[node_index];

    // Compares only records with each other. A value that is no record goes on to check_types,
    // which decides whether its type fits.
    if (node.record_type != kNoTypeCode && is_record_code(value->type_code) && value->type_code != node.record_type) {
        return make_validation_error(path, kErrorKindTypeMismatch,
                                     joined({Text::kExpected, schema_type_name(node.record_type), Text::kGot,
                                             schema_type_name(value->type_code)}));
    }

    // The narrow shapes leave without looking at node.logic, so a node with references,
    // combinators, enum or const must have the shape Full for those rules to take effect.
    switch (node.shape) {
    case NodeShape::ScalarOnly:
        if (auto error = check_types(node, value, path, scope.options)) return error;
        return check_scalar(node.scalar ? &*node.scalar : nullptr, value, path, scope);
    case NodeShape::ObjectOnly:
    case NodeShape::ArrayOnly:
        if (auto error = check_types(node, value, path, scope.options)) return error;
        return check_containers(node, table, value, path, entered, scope);
    case NodeShape::Full: break;
    }

    // With kValidatePlainFunctions set the function rule is ignored and the value has to meet the
    // ordinary rules below. Otherwise check_function decides, and the type, enum and container
    // checks are not reached.
    bool const as_function = node.logic && node.logic->function && (scope.options & kValidatePlainFunctions) == 0;
    if (node.logic) {
        LogicRules const& logic = *node.logic;
        switch (logic.kind) {
        case LogicKind::Boolean:
            if (logic.boolean) return std::nullopt;
            return make_validation_error(path, kErrorKindTypeMismatch, Text::kFalseSchema);
        case LogicKind::MetaSchema: {
            SyntaxErrorSlot slot;
            // The value is itself a schema document here, so it goes through the syntax check as a
            // whole, from an empty location and depth 0. The first error found there supplies the
            // message.
            check_schema_syntax(value, {}, slot);
            if (slot.empty()) return std::nullopt;
            return make_validation_error(path, kErrorKindInvalidSchema, slot.error()->message);
        }
        case LogicKind::LocalRef:
        // The referenced node decides alone: types, enum and other rules standing beside the
        // reference are not applied.
        case LogicKind::ExternalRef: return follow_reference(table, logic, value, path, entered, scope);
        case LogicKind::UnresolvedRef: {
            std::string const* reference = std::get_if<std::string>(&logic.target);
            return make_validation_error(
                path, kErrorKindReference,
                joined({Text::kUnresolvedHead, reference ? *reference : std::string(), Text::kQuote}));
        }
        case LogicKind::Convert: {
            std::string const* name = std::get_if<std::string>(&logic.target);
            // A successful conversion ends the check of this node as well. A target that holds no
            // name fails like a conversion that does not apply, with an empty name in the message.
            if (name != nullptr && conversion_applies(value, *name)) return std::nullopt;
            return make_validation_error(path, kErrorKindConversion,
                                         joined({Text::kConversionHead, name ? *name : std::string(), Text::kQuote}));
        }
        case LogicKind::Ordinary:
            // Combinators come before the node's own types, so when both fail it is the
            // combinator's error that is returned.
            if (auto error = check_combinators(logic, as_function, table, value, path, entered, scope)) return error;
            break;
        }
        // The current node stays in the chain, so a writeValue that leads back here ends as a cycle.
        if (as_function) return check_function(*logic.function, table, value, path, entered, scope);
    }

    if (auto error = check_types(node, value, path, scope.options)) return error;
    if (node.logic && node.logic->values) {
        EnumRule const& values = *node.logic->values;
        // Enum and const are compared with the whole value. An enum may match an Any value after
        // conversion, while const asks for equality as it stands.
        if (values.enum_values && !enum_contains(*values.enum_values, value)) {
            return make_validation_error(path, kErrorKindEnumMismatch, Text::kNotInEnum);
        }
        if (values.const_value && !values_equal(value, values.const_value->get())) {
            return make_validation_error(path, kErrorKindEnumMismatch, Text::kNotConst);
        }
    }
    if (auto error = check_scalar(node.scalar ? &*node.scalar : nullptr, value, path, scope)) return error;
    // Children are visited last, once the value's own type, enum and scalar rules hold, so an
    // error at this level is returned before one further down.
    return check_containers(node, table, value, path, entered, scope);
}

// The way down from an array or object to one of its children. It differs from validate in
// starting a new chain and in counting a level of value nesting.
std::optional<ValidationError> validate_child(CompiledNodeTable const& table, NodeIndex node, ValueNode const* child,
                                              ValuePath const* child_path, WalkGuard const& parent_guard,
                                              ValidationScope const& scope) {
    if (node >= table.nodes.size())
        return make_validation_error(child_path, kErrorKindInvalidSchema, Text::kInvalidNode);
    SchemaNode const& schema = table.nodes[node];
    // Scalar-only nodes cannot descend further, so they are checked at any depth.
    if (schema.shape == NodeShape::ScalarOnly) {
        if (auto error = check_types(schema, child, child_path, scope.options)) return error;
        return check_scalar(schema.scalar ? &*schema.scalar : nullptr, child, child_path, scope);
    }
    // The limit is tested before the step down, so the deepest parent that may still open such a
    // child is at kMaxValueNesting - 1.
    if (parent_guard.depth >= kMaxValueNesting) {
        return make_validation_error(child_path, kErrorKindRecursion, Text::kNestingTooDeep);
    }
    // A child is a new value, so meeting the same node again is no cycle: a tree schema that
    // refers to itself is valid as long as each round goes one value deeper. The chain and the
    // reference count start over, and the value depth, which only grows, bounds the walk.
    WalkGuard const fresh{nullptr, parent_guard.depth + 1, 0};
    return validate(table, node, child, child_path, fresh, scope);
}

std::optional<ValidationError> check_types(SchemaNode const& node, ValueNode const* value, ValuePath const* path,
                                           uint32_t options) {
    // A node without types accepts every type, and a value reported as Any passes whatever types
    // are listed; its content is still judged by the later checks.
    if (node.types.empty() || reported_code(value) == Detail::kCodeAny) return std::nullopt;
    for (JsonType type : node.types) {
        // One matching type is enough; the list is an alternative, not a sum of demands.
        if (json_type_matches(type, value)) return std::nullopt;
    }
    if (format_type_matches(node, value, options)) return std::nullopt;
    return make_validation_error(
        path, kErrorKindTypeMismatch,
        joined({Text::kExpected, expected_type_text(node), Text::kGot, actual_type_name(value)}));
}

std::optional<ValidationError> check_scalar(ScalarRules const* rules, ValueNode const* value, ValuePath const* path,
                                            ValidationScope const& scope) {
    // A node without scalar rules places no demand on scalars, so callers may hand over a null
    // pointer.
    if (rules == nullptr) return std::nullopt;
    uint8_t const code = reported_code(value);
    // The reported code selects which rules apply: numbers meet the numeric bounds only, so a
    // pattern or a length beside them has no effect.
    if (is_numeric_code(code)) return check_number(*rules, value, path, scope);
    if (code == Detail::kCodeDateTime || code == Detail::kCodeTimespan) {
        // A value that already is a time meets the bounds of a time format but not length, pattern
        // or content, which are for text. Under any other format it passes.
        if (rules->format.tag == FormatTag::DateTime || rules->format.tag == FormatTag::Timespan) {
            return check_typed_format(rules->format, value, path);
        }
        return std::nullopt;
    }
    if (code != Detail::kCodeString && code != Detail::kCodeAny) return std::nullopt;
    std::optional<std::string_view> const text = schema_text(value);
    // An Any value may hold something other than text, and the string rules then do not apply to
    // it.
    if (!text) return std::nullopt;
    return check_string(*rules, value, *text, path);
}

// Tells whether a value may be converted to the named type, without handing out a result. Some
// names are settled by the type code alone, others by a trial conversion or by reading the digits.
bool conversion_applies(ValueNode const* value, std::string_view name) noexcept {
    if (value == nullptr) return false;
    uint8_t const code = reported_code(value);
    // Every value that is present converts to a string, so neither its code nor its content is
    // examined.
    if (name == kConvertString) return true;
    if (name == kConvertNumber) {
        if (code == Detail::kCodeNull || code == Detail::kCodeBool || is_numeric_code(code)) return true;
        // Text and Any count only if the conversion to Double succeeds; the codes accepted above
        // need no trial.
        return (code == Detail::kCodeString || code == Detail::kCodeAny) && converts_to(value, ValueType::Double);
    }
    if (name == kConvertBoolean) {
        // The code alone decides, and text is accepted whatever it says. The 64-bit and unsigned
        // integers and Any are not in the list and do not apply.
        return code == Detail::kCodeNull || code == Detail::kCodeBool || code == Detail::kCodeInt ||
               code == Detail::kCodeDouble || code == Detail::kCodeString;
    }
    if (name == kConvertBigint64 || name == kConvertUnsignedBigint64) {
        bool const is_signed = name == kConvertBigint64;
        uint8_t const own = is_signed ? Detail::kCodeInt64 : Detail::kCodeUInt64;
        if (code == own) return true;
        if (code == Detail::kCodeInt || code == Detail::kCodeDouble) {
            // The code does not show whether the number fits the target, so a trial conversion
            // decides.
            return converts_to(value, is_signed ? ValueType::Int64 : ValueType::UInt64);
        }
        // Text is judged by its digits instead of a trial conversion. "-1" applies to the signed
        // target and not to the unsigned one, and an empty text applies to both.
        if (code == Detail::kCodeString || code == Detail::kCodeAny) return integer_text_applies(value, is_signed);
        return false;
    }
    // Text and Any are accepted without reading their digits, and a value that is already a number
    // does not apply.
    if (name == kConvertBigint) return code == Detail::kCodeString || code == Detail::kCodeAny;
    // An unknown name applies to nothing, which validate reports as a conversion error.
    return false;
}

}  // namespace OrvixSrv::Schema
