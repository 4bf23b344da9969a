/*
 * Reads typed values out of schema and value nodes and builds the texts and error records that
 * report on them. The member readers look a keyword up in a schema map and answer nothing when the
 * member is absent or of an unsuitable kind. The number helpers reduce numeric nodes, and text
 * that spells a number, to one NumericValue, so that integers of different widths and doubles
 * compare by value. The path helpers turn a parent-linked ValuePath into root-first segments or
 * display text, which both the "$data" lookup and the error records use. Conversions are done on a
 * clone, so the nodes passed in stay unchanged.
 */
#include "engine/schema_engine_helpers.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/text_forms.h"
#include "engine/engine_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_references.h"
#include "engine/schema_syntax.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

using Detail::StorageKind;

constexpr std::string_view kEventDefinition = "/definitions/event";
constexpr std::string_view kMessageDefinition = "/definitions/message";
constexpr std::string_view kAlarmDefinition = "/definitions/alarm";

constexpr std::string_view kBuiltinFormats[] = {"uri",      "ipv4",     "email",       "regex",
                                                "qelnetid", "hostname", "json-pointer"};

// Both spellings are exactly 29 bytes long.
constexpr std::string_view kDraftPrefixDash = "http://json-schema.org/draft-";
constexpr std::string_view kDraftPrefixSlash = "http://json-schema.org/draft/";

// Location rewrites of "$data", applied in this order.
constexpr std::string_view kAdditionalPropertiesStep = "/additionalProperties/";
// This rewrite and the two beside it match whole steps with their slashes, so they have to run
// before the remaining slashes become "::".
constexpr std::string_view kPropertiesStep = "/properties/";
constexpr std::string_view kItemsStep = "/items/";
constexpr std::string_view kAnyStep = "/*/";
constexpr std::string_view kStepSeparator = "/";
constexpr std::string_view kPathSeparator = "::";
// Exists only once "/" has become "::", which is why it is removed last.
constexpr std::string_view kDocumentStep = "#::";

constexpr std::size_t kBinaryIntegerBytes = 8;
// Every integer of smaller magnitude has an exact double.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53
// The exclusive upper ends of the int64_t and uint64_t ranges. INT64_MAX and UINT64_MAX have no
// exact double, so range tests compare against these powers with "less than".
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// Checks the type code and the storage tag together, since the code alone does not tell which
// payload field of the node is filled.
bool holds(ValueNode const* node, uint8_t code, StorageKind storage) noexcept {
    return node != nullptr && node->type_code == code && node->storage == storage;
}

// Number of a numeric node; the caller has checked the type code.
NumericValue numeric_of(ValueNode const* node) noexcept {
    // The storage tag is tested in each case before the payload is read. A node whose storage does
    // not match its type code therefore leaves the number as constructed instead of reading a
    // field that was not set.
    NumericValue number;
    switch (node->type_code) {
    case Detail::kCodeInt:
        if (node->storage == StorageKind::Int32) number.integer = node->i32;
        break;
    case Detail::kCodeInt64:
        if (node->storage == StorageKind::Int64) number.integer = node->i64;
        break;
    case Detail::kCodeUInt64:
        if (node->storage == StorageKind::UInt64) number.integer = node->u64;
        break;
    case Detail::kCodeUInt32:
        if (node->storage == StorageKind::UInt32) number.integer = node->u32;
        break;
    case Detail::kCodeDouble:
        // Set even when the storage does not match, so a node with the double code is compared as
        // a double in either case.
        number.is_double = true;
        if (node->storage == StorageKind::Double) number.real = node->dbl;
        break;
    default: break;
    }
    return number;
}

// Every integer here came from a 64-bit type, so the nearest double is that of the 64-bit value.
double as_double(NumericValue const& number) noexcept {
    if (number.is_double) return number.real;
    // The sign picks the 64-bit type that can hold the value: -1 fits only int64_t, while
    // 18446744073709551615 fits only uint64_t.
    if (number.integer < 0) return static_cast<double>(static_cast<int64_t>(number.integer));
    return static_cast<double>(static_cast<uint64_t>(number.integer));
}

// Steps link from the innermost outwards, so they are collected in that order and then reversed.
// The pointers borrow the caller's chain; a null path gives an empty list.
std::vector<ValuePath const*> steps_from_root(ValuePath const* path) {
    std::vector<ValuePath const*> steps;
    for (ValuePath const* step = path; step != nullptr; step = step->parent) steps.push_back(step);
    std::reverse(steps.begin(), steps.end());
    return steps;
}

std::string index_text(uint64_t index) { return std::string(Detail::integer_to_text(index).view()); }

}  // namespace

// ---- Member readers

std::optional<int64_t> member_as_integer(ValueNode const* schema, std::string_view keyword) noexcept {
    // An unsigned value above the signed range is clamped rather than refused: 9223372036854775808
    // reads as INT64_MAX. A double counts only when it is whole, so 3.0 reads as 3 and 2.5 as
    // nothing.
    ValueNode const* member = Detail::map_get(schema, keyword);
    if (member == nullptr) return std::nullopt;
    switch (member->type_code) {
    case Detail::kCodeInt:
    case Detail::kCodeInt64:
    case Detail::kCodeUInt32: return static_cast<int64_t>(numeric_of(member).integer);
    case Detail::kCodeUInt64: {
        Int128 const value = numeric_of(member).integer;
        return value > INT64_MAX ? INT64_MAX : static_cast<int64_t>(value);
    }
    case Detail::kCodeDouble: {
        double const value = numeric_of(member).real;
        // The negated comparison also refuses NaN, for which every ordering test is false.
        // Limiting the magnitude to below 2^53 keeps the cast to int64_t defined.
        if (!(std::fabs(value) < kExactDoubleLimit) || value != std::trunc(value)) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    default: return std::nullopt;
    }
}

// Text that is not valid UTF-8 is treated like a missing member. The view points into the schema
// node, so it must not outlive the schema.
std::optional<std::string_view> member_as_text(ValueNode const* schema, std::string_view keyword) noexcept {
    std::optional<std::string_view> const text = schema_text(Detail::map_get(schema, keyword));
    if (!text || !utf8_is_valid(*text)) return std::nullopt;
    return text;
}

// An empty vector gives an empty span, while a missing or non-vector member gives nothing, so
// callers can tell the two apart. The span borrows the schema's elements.
std::optional<std::span<ValueNode const>> member_elements(ValueNode const* schema, std::string_view keyword) noexcept {
    ValueNode const* member = Detail::map_get(schema, keyword);
    if (!Detail::is_vector_node(member)) return std::nullopt;
    return std::span<ValueNode const>(member->vec.elements, static_cast<std::size_t>(member->vec.count));
}

std::optional<int64_t> member_as_converted_scalar(ValueNode const* schema, std::string_view keyword,
                                                  uint8_t type_code) noexcept {
    ValueNode const* member = Detail::map_get(schema, keyword);
    // Only a plain string member is converted; a member that already holds a number or another
    // type answers nothing.
    if (member == nullptr || member->any != 0 || !holds(member, Detail::kCodeString, StorageKind::Bytes)) {
        return std::nullopt;
    }
    // The conversion rewrites the node in place, so it works on a clone and leaves the schema
    // document as it was.
    OwnedNode copy = OwnedNode::clone_of(member);
    if (!Detail::value_convert(copy.get(), Detail::code_to_value_type(type_code))) return std::nullopt;
    return Detail::value_get_count(copy.get());
}

// Combines the function flag and the write value of the "allOf" elements with the schema's own.
// Elements take precedence: the schema's own "function" or "writeValue" is read only when no
// element supplied it.
FunctionInfo function_info(ValueNode const* schema) noexcept {
    FunctionInfo info;
    bool flag_from_element = false;
    bool write_value_from_element = false;
    ValueNode const* all_of = Detail::map_get(schema, Keyword::kAllOf);
    bool const has_all_of = Detail::is_vector_node(all_of);
    if (has_all_of) {
        for (uint64_t i = 0; i < all_of->vec.count; ++i) {
            ValueNode const* element = &all_of->vec.elements[i];
            if (!flag_from_element && is_bool_true(Detail::map_get(element, Keyword::kFunction)))
                flag_from_element = true;
            ValueNode const* write_value = Detail::map_get(element, Keyword::kWriteValue);
            if (Detail::is_map_node(write_value)) {
                // Each later element with a map here replaces the earlier one, so with several the
                // last wins. The flag differs: one true element is enough.
                info.write_value = write_value;
                write_value_from_element = true;
            }
        }
    }
    if (flag_from_element) {
        info.is_function = true;
    } else {
        info.is_function = is_bool_true(Detail::map_get(schema, Keyword::kFunction));
    }
    if (!write_value_from_element) {
        ValueNode const* write_value = Detail::map_get(schema, Keyword::kWriteValue);
        if (Detail::is_map_node(write_value)) info.write_value = write_value;
    }
    // Looks at the elements alone: the flag must come from one of them and no element may carry a
    // "writeValue" map. A write value taken from the schema itself does not clear it.
    info.void_only = has_all_of && flag_from_element && !write_value_from_element;
    return info;
}

// Accepts both a single name and a vector of names. Unknown names and entries that are not text
// are dropped, while order and repeats are kept, so an empty list can also mean that no name was
// recognised.
std::vector<JsonType> type_list(ValueNode const* schema) {
    std::vector<JsonType> types;
    ValueNode const* type = Detail::map_get(schema, Keyword::kType);
    auto add = [&types](ValueNode const* node) {
        std::optional<std::string_view> const name = schema_text(node);
        if (!name) return;
        JsonType const code = json_type_from_name(*name);
        if (code != JsonType::Unknown) types.push_back(code);
    };
    if (Detail::is_vector_node(type)) {
        for (uint64_t i = 0; i < type->vec.count; ++i) add(&type->vec.elements[i]);
    } else {
        add(type);
    }
    return types;
}

// The pointer must match in full; a pointer to something below one of these definitions answers
// nothing.
std::optional<Detail::TypeCode> record_type_of_definition(std::string_view pointer) noexcept {
    if (pointer == kEventDefinition) return Detail::kCodeEvent;
    if (pointer == kMessageDefinition) return Detail::kCodeMessage;
    if (pointer == kAlarmDefinition) return Detail::kCodeAlarm;
    return std::nullopt;
}

// ---- Numbers and equality

std::optional<NumericValue> number_of(ValueNode const* value) noexcept {
    // Numeric nodes are taken as they are, and text is parsed.
    if (value == nullptr) return std::nullopt;
    if (is_numeric_code(value->type_code)) return numeric_of(value);
    std::optional<std::string_view> const text = schema_text(value);
    if (!text) return std::nullopt;
    NumericValue number;
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    // The order keeps integers exact: "18446744073709551615" fails as signed but fits unsigned,
    // and only text that is neither, such as "1.5", is read as a double. Trying the double first
    // would round large integers.
    if (Detail::integer_from_text(*text, signed_value)) {
        number.integer = signed_value;
    } else if (Detail::integer_from_text(*text, unsigned_value)) {
        number.integer = unsigned_value;
    } else if (Detail::double_from_text(*text, number.real)) {
        number.is_double = true;
    } else {
        return std::nullopt;
    }
    return number;
}

bool values_equal(ValueNode const* a, ValueNode const* b) noexcept {
    // Two numeric nodes compare by value whatever their types, so the integer 1 equals the double
    // 1.0. Every other pair, nulls included, goes to the general comparison.
    if (a == nullptr || b == nullptr || !is_numeric_code(a->type_code) || !is_numeric_code(b->type_code)) {
        return Detail::value_equals(a, b);
    }
    NumericValue const left = numeric_of(a);
    NumericValue const right = numeric_of(b);
    if (left.is_double || right.is_double) return as_double(left) == as_double(right);
    // The integers are held wider than 64 bits, so a signed -1 and an unsigned
    // 18446744073709551615 stay different.
    return left.integer == right.integer;
}

// Answers the later element of the first equal pair, ordered by the earlier one: for [1, 2, 2, 1]
// that is the last 1, not the second 2. The result points into the vector, and null means no
// duplicate or no vector. The cost grows with the square of the count.
ValueNode const* find_duplicate(ValueNode const* vector) noexcept {
    if (!Detail::is_vector_node(vector)) return nullptr;
    uint64_t const count = vector->vec.count;
    for (uint64_t i = 0; i < count; ++i) {
        for (uint64_t j = i + 1; j < count; ++j) {
            if (values_equal(&vector->vec.elements[i], &vector->vec.elements[j])) return &vector->vec.elements[j];
        }
    }
    return nullptr;
}

// Tells whether the number survives a round trip through double. Types of at most 32 bits always
// do, while 64-bit integers are converted and compared: 9007199254740993 becomes 9007199254740992
// and fails.
bool exact_as_double(ValueNode const* value) noexcept {
    if (value == nullptr) return false;
    switch (value->type_code) {
    case Detail::kCodeInt:
    case Detail::kCodeDouble:
    case Detail::kCodeUInt32: return true;
    case Detail::kCodeInt64: {
        int64_t const integer = static_cast<int64_t>(numeric_of(value).integer);
        double const real = static_cast<double>(integer);
        // The range test comes first: converting a double at or beyond 2^63 back is undefined.
        return real >= -kTwoTo63 && real < kTwoTo63 && static_cast<int64_t>(real) == integer;
    }
    case Detail::kCodeUInt64: {
        uint64_t const integer = static_cast<uint64_t>(numeric_of(value).integer);
        double const real = static_cast<double>(integer);
        // The largest uint64_t rounds up to 2^64, which the range test refuses before the cast
        // back would be undefined.
        return real >= 0.0 && real < kTwoTo64 && static_cast<uint64_t>(real) == integer;
    }
    default: return false;
    }
}

// ---- Formats

std::optional<Detail::TypeCode> format_value_type(std::string_view format) noexcept {
    if (format == FormatName::kInt64) return Detail::kCodeInt64;
    if (format == FormatName::kUInt64) return Detail::kCodeUInt64;
    if (format == FormatName::kBase64 || format == FormatName::kCertificate) return Detail::kCodeBinary;
    if (format == FormatName::kTimespan) return Detail::kCodeTimespan;
    if (format == FormatName::kDateTime) return Detail::kCodeDateTime;
    return std::nullopt;
}

bool builtin_format_class(std::string_view format) noexcept {
    return std::find(std::begin(kBuiltinFormats), std::end(kBuiltinFormats), format) != std::end(kBuiltinFormats);
}

// Converts a clone to binary and accepts whatever converts, except that the two 64-bit integer
// formats also need exactly eight bytes.
bool binary_format_ok(ValueNode const* value, std::string_view format) noexcept {
    if (value == nullptr) return false;
    OwnedNode copy = OwnedNode::clone_of(value);
    if (!Detail::value_convert(copy.get(), ValueType::Binary)) return false;
    if (format == FormatName::kInt64 || format == FormatName::kUInt64) return copy->bytes.length == kBinaryIntegerBytes;
    return true;
}

// Only the prefix is compared; whatever draft number or path follows is not examined.
bool is_draft_uri(std::string_view text) noexcept {
    return text.starts_with(kDraftPrefixDash) || text.starts_with(kDraftPrefixSlash);
}

// ---- Value paths

std::vector<std::string> value_path_segments(ValuePath const* path) {
    std::vector<std::string> segments;
    for (ValuePath const* step : steps_from_root(path)) {
        segments.push_back(step->is_index ? index_text(step->index) : utf8_with_replacement(step->key));
    }
    return segments;
}

namespace {

// Appends the steps above `step` first. Failing branches build a path for every error they meet, so this
// allocates nothing beyond the text itself; the recursion is as deep as the value's nesting, which the walk
// bounds.
void append_path_text(std::string& text, ValuePath const* step) {
    if (step == nullptr) return;
    append_path_text(text, step->parent);
    // An index attaches without a separator, so the steps a, 2, b give "a[2]::b".
    if (step->is_index) {
        text += '[';
        text += Detail::integer_to_text(step->index).view();
        text += ']';
        return;
    }
    if (!text.empty()) text += kPathSeparator;
    // A valid key is appended directly, which spares the temporary string that the replacement
    // needs.
    if (utf8_is_valid(step->key)) {
        text += step->key;
    } else {
        text += utf8_with_replacement(step->key);
    }
}

}  // namespace

std::string value_path_text(ValuePath const* path) {
    std::string text;
    append_path_text(text, path);
    return text;
}

// ---- Data references

std::optional<OwnedNode> data_target(ValueNode const* root, std::string_view location, ValuePath const* path) {
    if (root == nullptr) return std::nullopt;
    std::string pieces(location);
    replace_all(pieces, kAdditionalPropertiesStep, kAnyStep);
    replace_all(pieces, kPropertiesStep, kStepSeparator);
    replace_all(pieces, kItemsStep, kAnyStep);
    replace_all(pieces, kStepSeparator, kPathSeparator);
    replace_all(pieces, kDocumentStep, "");

    std::vector<std::string> segments;
    bool segments_read = false;
    ValueNode const* current = root;
    std::size_t k = 0;
    std::size_t start = 0;
    // The test includes the end position so that the last piece is still visited; after it, start
    // lies past the end and the loop stops.
    while (start <= pieces.size()) {
        std::size_t end = pieces.find(kPathSeparator, start);
        if (end == std::string::npos) end = pieces.size();
        std::string_view const piece = std::string_view(pieces).substr(start, end - start);
        start = end + kPathSeparator.size();
        if (piece.empty()) continue;
        ValueNode const* next = pointer_step(current, piece);
        // When the piece names nothing here, the segment at the same depth of the current value's
        // path is tried. With "a::*::b" and a value at a, x, c, the "*" resolves to x, so the
        // lookup stays within the same entry as the value.
        if (next == nullptr) {
            if (!segments_read) {
                // The segments are built on the first miss only, since a location that resolves by
                // its own pieces never needs them.
                segments = value_path_segments(path);
                segments_read = true;
            }
            if (k < segments.size()) next = pointer_step(current, segments[k]);
        }
        if (next == nullptr) return std::nullopt;
        current = next;
        // Counts resolved pieces only, not empty ones, so that k stays aligned with the depth in
        // the value's path.
        ++k;
    }
    return OwnedNode::clone_of(current);
}

// ---- Error records

ValidationError make_validation_error(ValuePath const* path, uint32_t kind, std::string_view message) {
    return ValidationError{value_path_text(path), std::string(message), kind};
}

// Takes over a message the caller has just built instead of copying it.
ValidationError make_validation_error(ValuePath const* path, uint32_t kind, std::string&& message) {
    return ValidationError{value_path_text(path), std::move(message), kind};
}

std::string joined(std::initializer_list<std::string_view> parts) {
    // The total size is reserved up front, so appending the parts does not reallocate.
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (std::string_view part : parts) text += part;
    return text;
}

// A null value, or one that does not convert to a string, gives empty text, so building a message
// does not fail on it.
std::string value_text(ValueNode const* value) {
    if (value == nullptr) return {};
    OwnedNode copy = OwnedNode::clone_of(value);
    if (!Detail::value_convert(copy.get(), ValueType::String)) return {};
    // The text as stored, a NUL inside it included.
    std::optional<std::string_view> const text = schema_text(copy.get());
    return text ? std::string(*text) : std::string();
}

// The message is the value's text, the operator text and the bound's text in a row. The operator
// text is inserted as given, so any spaces around it must be part of it.
ValidationError format_bound_error(ValuePath const* path, ValueNode const* value, std::string_view operator_text,
                                   int64_t bound_count, uint8_t bound_type) {
    OwnedNode bound;
    // Any bound type other than date-time is written as a timespan, so the caller must pass one of
    // these two.
    if (bound_type == Detail::kCodeDateTime) {
        Detail::value_set_datetime(bound.get(), bound_count);
    } else {
        Detail::value_set_timespan(bound.get(), bound_count);
    }
    std::string message = value_text(value);
    message += operator_text;
    message += value_text(bound.get());
    return make_validation_error(path, kErrorKindRangeMismatch, message);
}

}  // namespace OrvixSrv::Schema
