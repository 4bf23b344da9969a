#include "filter/filter_evaluation.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/text_forms.h"
#include "engine/node_checks.h"

namespace OrvixSrv::Schema {

namespace {

using Detail::StorageKind;

// Numbers of an Int or Double and a Double this close are equal: the operand may come from a float.
constexpr double kDoubleTolerance = 1.1920928955078125e-7;  // 2^-23

// The evaluation messages: "Comparator '<name>' " and one of these.
constexpr std::string_view kComparatorPrefix = "Comparator '";
constexpr std::string_view kNotSupportedSuffix = "' is not supported for this value type.";
constexpr std::string_view kStringsOnlySuffix = "' can only be used on strings.";

// A 64-bit integer in the typed JSON form: eight bytes in base64, one padding character.
constexpr std::size_t kBase64Int64Length = 12;

constexpr std::string_view kNullText = "null";
constexpr std::string_view kTrueText = "true";
constexpr std::string_view kFalseText = "false";

std::string comparator_error(FilterComparator comparator, std::string_view suffix) {
    std::string message;
    message.reserve(kComparatorPrefix.size() + 32 + suffix.size());
    message.append(kComparatorPrefix);
    message.append(comparator_name(comparator));
    message.append(suffix);
    return message;
}

// What one comparison or group comes to inside an evaluation; the message of a failure is written aside, so
// that a verdict carries no text while it is passed along.
enum class FilterOutcome : uint8_t { No, Yes, Failed };

FilterOutcome outcome(bool matched) noexcept { return matched ? FilterOutcome::Yes : FilterOutcome::No; }

FilterOutcome fail(std::string& error, FilterComparator comparator, std::string_view suffix) noexcept {
    error = comparator_error(comparator, suffix);
    return FilterOutcome::Failed;
}

FilterVerdict verdict_of(FilterOutcome result, std::string& error) noexcept {
    switch (result) {
    case FilterOutcome::Yes: return FilterVerdict::yes();
    case FilterOutcome::No: return FilterVerdict::no();
    case FilterOutcome::Failed: break;
    }
    return FilterVerdict::failure(std::move(error));
}

uint8_t code_of(ValueNode const* node) noexcept { return Detail::reported_code(node); }

bool is_map_code(uint8_t code) noexcept { return code == Detail::kCodeMap || code == Detail::kCodeStruct; }

// The number of a numeric node as a double; 0 when its storage does not match its type.
double node_as_double(ValueNode const* node) noexcept {
    switch (node->type_code) {
    case Detail::kCodeInt: return node->storage == StorageKind::Int32 ? static_cast<double>(node->i32) : 0.0;
    case Detail::kCodeDouble: return node->storage == StorageKind::Double ? node->dbl : 0.0;
    case Detail::kCodeInt64: return node->storage == StorageKind::Int64 ? static_cast<double>(node->i64) : 0.0;
    case Detail::kCodeUInt64: return node->storage == StorageKind::UInt64 ? static_cast<double>(node->u64) : 0.0;
    case Detail::kCodeUInt32: return node->storage == StorageKind::UInt32 ? static_cast<double>(node->u32) : 0.0;
    default: return 0.0;
    }
}

// The first zero byte of an eight-byte word as a flag in its high bit; bytes above a zero byte may be
// flagged wrongly, so only the lowest flag counts.
uint64_t zero_bytes(uint64_t word) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    return (word - kOnes) & ~word & kHighs;
}

uint64_t load_word(char const* at) noexcept {
    uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The position of the first NUL in data[0, n), else n. The texts compared are mostly short names, for which
// a scan of whole words beats a library call; longer ones go to memchr.
constexpr std::size_t kShortText = 64;

std::size_t first_nul(char const* data, std::size_t n) noexcept {
    if (n > kShortText) {
        void const* nul = std::memchr(data, 0, n);
        return nul != nullptr ? static_cast<std::size_t>(static_cast<char const*>(nul) - data) : n;
    }
    if (n >= sizeof(uint32_t) && n < sizeof(uint64_t)) {
        // Two four-byte words that overlap, the lower one first.
        uint32_t low = 0;
        uint32_t high = 0;
        std::memcpy(&low, data, sizeof low);
        std::memcpy(&high, data + n - sizeof high, sizeof high);
        uint64_t const zero_low = zero_bytes(low | 0xFFFFFFFF00000000ULL);
        if (zero_low != 0) return static_cast<std::size_t>(std::countr_zero(zero_low) / 8);
        uint64_t const zero_high = zero_bytes(high | 0xFFFFFFFF00000000ULL);
        return zero_high != 0 ? n - sizeof high + static_cast<std::size_t>(std::countr_zero(zero_high) / 8) : n;
    }
    if (n < sizeof(uint64_t)) {
        for (std::size_t at = 0; at < n; ++at) {
            if (data[at] == '\0') return at;
        }
        return n;
    }
    std::size_t at = 0;
    for (; at + sizeof(uint64_t) <= n; at += sizeof(uint64_t)) {
        uint64_t const zero = zero_bytes(load_word(data + at));
        if (zero != 0) return at + static_cast<std::size_t>(std::countr_zero(zero) / 8);
    }
    if (at == n) return n;
    // The last word overlaps bytes already known not to be zero, so its lowest zero is the first one.
    std::size_t const last = n - sizeof(uint64_t);
    uint64_t const zero = zero_bytes(load_word(data + last));
    return zero != 0 ? last + static_cast<std::size_t>(std::countr_zero(zero) / 8) : n;
}

// The text of a String (or Any text) node up to its first NUL, as value_get_text reads it; here in line
// because every text comparison asks for two.
std::string_view node_text(ValueNode const* node) noexcept {
    bool const text_storage = node->storage == StorageKind::Bytes &&
                              (node->type_code == Detail::kCodeString || node->type_code == Detail::kCodeAny);
    if (!text_storage || node->bytes.length == 0 || node->bytes.data == nullptr) return {Detail::kEmptyText, 0};
    char const* data = reinterpret_cast<char const*>(node->bytes.data);
    std::size_t const stored = static_cast<std::size_t>(node->bytes.length);
    return {data, first_nul(data, stored)};
}

// Both plain Int nodes holding their number: the commonest numeric comparison, decided without the general
// node comparison (which compares them the same way).
bool plain_ints(ValueNode const* a, ValueNode const* b, uint8_t ca, uint8_t cb) noexcept {
    return ca == Detail::kCodeInt && cb == Detail::kCodeInt && a->storage == StorageKind::Int32 &&
           b->storage == StorageKind::Int32;
}

bool is_text(ValueNode const* node) noexcept { return code_of(node) == Detail::kCodeString; }

// An Int or Double tested value against a Double comparison value: the one pair compared with tolerance.
bool tolerance_pair(uint8_t a, uint8_t b) noexcept {
    return (a == Detail::kCodeInt || a == Detail::kCodeDouble) && b == Detail::kCodeDouble;
}

bool within_tolerance(ValueNode const* a, ValueNode const* b) noexcept {
    double const x = node_as_double(a);
    double const y = node_as_double(b);
    return x == y || std::fabs(x - y) <= kDoubleTolerance;
}

bool equal(ValueNode const* a, ValueNode const* b) noexcept {
    uint8_t const ca = code_of(a);
    uint8_t const cb = code_of(b);
    if (plain_ints(a, b, ca, cb)) return a->i32 == b->i32;
    if (tolerance_pair(ca, cb)) return within_tolerance(a, b);
    if (ca == Detail::kCodeString && cb == Detail::kCodeString) return node_text(a) == node_text(b);
    return Detail::value_equals(a, b);
}

enum class Less : uint8_t { No, Yes, Unsupported };

Less less(ValueNode const* a, ValueNode const* b) noexcept {
    uint8_t const ca = code_of(a);
    uint8_t const cb = code_of(b);
    if (plain_ints(a, b, ca, cb)) return a->i32 < b->i32 ? Less::Yes : Less::No;
    if (tolerance_pair(ca, cb)) {
        if (within_tolerance(a, b)) return Less::No;
    } else if (equal(a, b)) {
        return Less::No;
    }
    if (is_numeric_code(ca)) {
        if (ca == cb) return Detail::value_less(a, b) ? Less::Yes : Less::No;
        if (!is_numeric_code(cb)) return Less::Unsupported;
        return node_as_double(a) < node_as_double(b) ? Less::Yes : Less::No;
    }
    if (ca == Detail::kCodeString && cb == Detail::kCodeString) {
        // Bytewise, unsigned; a proper prefix orders first.
        return Detail::key_compare(node_text(a), node_text(b)) < 0 ? Less::Yes : Less::No;
    }
    if (ca == Detail::kCodeDateTime && cb == Detail::kCodeDateTime) {
        return Detail::value_get_int64(a) < Detail::value_get_int64(b) ? Less::Yes : Less::No;
    }
    return Less::Unsupported;
}

// Whether `needle` occurs in `haystack`, as string_view::find answers it; short texts are searched here,
// where a library call per candidate position would cost more than the search.
bool contains_text(std::string_view haystack, std::string_view needle) noexcept {
    if (haystack.size() > kShortText) return haystack.find(needle) != std::string_view::npos;
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    char const first = needle.front();
    std::size_t const last = haystack.size() - needle.size();
    for (std::size_t at = 0; at <= last; ++at) {
        if (haystack[at] != first) continue;
        std::size_t i = 1;
        while (i < needle.size() && haystack[at + i] == needle[i]) ++i;
        if (i == needle.size()) return true;
    }
    return false;
}

enum class Contains : uint8_t { No, Yes, Unsupported };

Contains contains(ValueNode const* a, ValueNode const* b) noexcept {
    uint8_t const ca = code_of(a);
    if (is_map_code(ca)) {
        if (!is_text(b)) return Contains::No;
        std::string_view const name = node_text(b);
        return Detail::is_map_node(a) && Detail::map_find(a->map, name).found ? Contains::Yes : Contains::No;
    }
    if (ca == Detail::kCodeString) {
        if (!is_text(b)) return Contains::Unsupported;
        return contains_text(node_text(a), node_text(b)) ? Contains::Yes : Contains::No;
    }
    if (ca == Detail::kCodeVector) {
        if (!Detail::is_vector_node(a)) return Contains::No;
        for (uint64_t i = 0; i < a->vec.count; ++i) {
            if (equal(&a->vec.elements[i], b)) return Contains::Yes;
        }
        return Contains::No;
    }
    return Contains::Unsupported;
}

char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool contains_folded(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
        if (equal_folded(haystack.substr(at, needle.size()), needle)) return true;
    }
    return false;
}

// ---- Conversion of the comparison value to the tested value's type.

bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view skip_space(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at])) ++at;
    return text.substr(at);
}

bool equal_ignoring_case(std::string_view text, std::string_view lower) noexcept { return equal_folded(text, lower); }

// Leading white space, an optional sign, digits, an optional fraction and an optional exponent; at least one
// digit before the exponent.
bool is_decimal_number(std::string_view text) noexcept {
    text = skip_space(text);
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        std::size_t exponent_digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return at == text.size();
}

bool is_base64_int64(std::string_view text) noexcept {
    if (text.size() != kBase64Int64Length || text.back() != '=') return false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        char const c = text[i];
        bool const ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// The value conversion, which must then have produced the target type.
bool convert_checked(ValueNode* node, uint8_t target) noexcept {
    return Detail::value_convert(node, Detail::code_to_value_type(target)) && Detail::reported_code(node) == target &&
           node->any == 0;
}

// Converts `node` (a copy of the comparison value) in place to `target`; false when the pair does not
// convert. Only the pairs below are tried: a comparison value converts to what a client plausibly meant,
// never by the loose text rules that would, say, turn any word into a number.
bool filter_convert(ValueNode* node, uint8_t target) noexcept {
    uint8_t const source = code_of(node);
    bool const source_text = source == Detail::kCodeString || source == Detail::kCodeAny;
    if (source == Detail::kCodeInt || source == Detail::kCodeDouble) {
        bool const other_number = target == (source == Detail::kCodeInt ? Detail::kCodeDouble : Detail::kCodeInt);
        return other_number && convert_checked(node, target);
    }
    if (source == Detail::kCodeNull) {
        return target == Detail::kCodeDateTime && Detail::value_set_datetime(node, 0);
    }
    if (!source_text || node->storage != StorageKind::Bytes) return false;
    std::string_view const text = node_text(node);
    switch (target) {
    case Detail::kCodeNull:
        if (!equal_ignoring_case(text, kNullText)) return false;
        Detail::value_drop(node);
        return true;
    case Detail::kCodeDateTime:
        if (equal_ignoring_case(text, kNullText)) return Detail::value_set_datetime(node, 0);
        return convert_checked(node, target);
    case Detail::kCodeBool:
        if (equal_ignoring_case(text, kTrueText)) return Detail::value_set_bool(node, true);
        if (equal_ignoring_case(text, kFalseText)) return Detail::value_set_bool(node, false);
        return false;
    case Detail::kCodeInt: {
        int32_t value = 0;
        if (!Detail::integer_from_text(skip_space(text), value)) return false;
        return Detail::value_set_int32(node, value);
    }
    case Detail::kCodeUInt32: {
        uint32_t value = 0;
        std::string_view const digits = skip_space(text);
        if (!digits.empty() && digits.front() == '-') return false;
        if (!Detail::integer_from_text(digits, value)) return false;
        return Detail::value_set_uint32(node, value);
    }
    case Detail::kCodeDouble: {
        if (!is_decimal_number(text)) return false;
        std::string_view number = skip_space(text);
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
        double value = 0.0;
        if (!Detail::double_from_text(number, value)) return false;
        return Detail::value_set_double(node, value);
    }
    case Detail::kCodeInt64:
    case Detail::kCodeUInt64: return is_base64_int64(text) && convert_checked(node, target);
    case Detail::kCodeBinary:
    case Detail::kCodeTimespan: return convert_checked(node, target);
    default: return false;
    }
}

FilterOutcome compare(FilterComparator comparator, ValueNode const* tested, ValueNode const* value,
                      std::string& error) noexcept {
    if (tested == nullptr || value == nullptr) return FilterOutcome::No;
    switch (comparator) {
    case FilterComparator::Equal: return outcome(equal(tested, value));
    case FilterComparator::NotEqual: return outcome(!equal(tested, value));
    case FilterComparator::Less:
    case FilterComparator::Greater:
    case FilterComparator::LessOrEqual:
    case FilterComparator::GreaterOrEqual: {
        Less const is_less = less(tested, value);
        if (is_less == Less::Unsupported) return fail(error, comparator, kNotSupportedSuffix);
        bool const yes = is_less == Less::Yes;
        if (comparator == FilterComparator::Less) return outcome(yes);
        if (comparator == FilterComparator::Greater) return outcome(!yes && !equal(tested, value));
        if (comparator == FilterComparator::LessOrEqual) return outcome(yes || equal(tested, value));
        return outcome(!yes);
    }
    case FilterComparator::Contains:
    case FilterComparator::ContainsNot: {
        Contains const found = contains(tested, value);
        if (found == Contains::Unsupported) return fail(error, comparator, kNotSupportedSuffix);
        return outcome((found == Contains::Yes) == (comparator == FilterComparator::Contains));
    }
    case FilterComparator::EqualIgnoreCase:
    case FilterComparator::NotEqualIgnoreCase:
    case FilterComparator::ContainsIgnoreCase:
    case FilterComparator::ContainsNotIgnoreCase: {
        if (!is_text(tested) || !is_text(value)) {
            return fail(error, comparator, kStringsOnlySuffix);
        }
        std::string_view const a = node_text(tested);
        std::string_view const b = node_text(value);
        switch (comparator) {
        case FilterComparator::EqualIgnoreCase: return outcome(equal_folded(a, b));
        case FilterComparator::NotEqualIgnoreCase: return outcome(!equal_folded(a, b));
        case FilterComparator::ContainsIgnoreCase: return outcome(contains_folded(a, b));
        default: return outcome(!contains_folded(a, b));
        }
    }
    case FilterComparator::None: break;
    }
    // The parsers never build a comparison without a comparator; one built by hand compares as nothing.
    return fail(error, comparator, kNotSupportedSuffix);
}

// The comparison against the value found in the tested element (null: the path leads nowhere).
FilterOutcome compare_tested(FilterComparison const& comparison, ValueNode const* tested, std::string& error) noexcept {
    // A path that leads nowhere makes the comparison false under every comparator, "!=" included.
    if (tested == nullptr) return FilterOutcome::No;
    ValueNode const* literal = comparison.value.get();
    ValueNode const* value = literal;
    uint8_t const tested_code = code_of(tested);
    if (tested_code != code_of(literal)) {
        if (ValueNode const* converted = converted_value(comparison, tested_code)) value = converted;
    }
    return compare(comparison.comparator, tested, value, error);
}

// The key as the tested value: a String, or an Int when the comparison value is an Int and the key reads
// as one (so that vector indices compare as numbers).
OwnedNode key_value(std::string_view key, ValueNode const* comparison_value) noexcept {
    OwnedNode node = string_from_bytes(key.data(), key.size());
    if (code_of(comparison_value) == Detail::kCodeInt) {
        OwnedNode copy = OwnedNode::clone_of(node.get());
        if (Detail::value_convert(copy.get(), ValueType::Int) && code_of(copy.get()) == Detail::kCodeInt) {
            return copy;
        }
    }
    return node;
}

// The key of the tested element as the tested value, made only for a comparison that compares the key.
FilterOutcome compare_key(FilterComparison const& comparison, std::string_view key, std::string& error) noexcept {
    OwnedNode const key_node = key_value(key, comparison.value.get());
    return compare_tested(comparison, key_node.get(), error);
}

// The text of a record member as the walk's borrowed String reads it: up to its first NUL.
std::string_view record_member_text(Detail::RecordText const& text) noexcept {
    if (text.data == nullptr || text.length == 0) return {Detail::kEmptyText, 0};
    return {text.data, first_nul(text.data, static_cast<std::size_t>(text.length))};
}

// A comparison of an event record's name or domain with a String value: the commonest comparators are
// decided on the texts, the others on the String node the walk would have made.
FilterOutcome compare_record_text(FilterComparison const& comparison, Detail::RecordText const& text,
                                  std::string& error) noexcept {
    ValueNode const* literal = comparison.value.get();
    switch (comparison.comparator) {
    case FilterComparator::Equal: return outcome(record_member_text(text) == node_text(literal));
    case FilterComparator::NotEqual: return outcome(record_member_text(text) != node_text(literal));
    case FilterComparator::Contains: return outcome(contains_text(record_member_text(text), node_text(literal)));
    case FilterComparator::ContainsNot: return outcome(!contains_text(record_member_text(text), node_text(literal)));
    default: break;
    }
    PathResult const tested = text.data == nullptr || text.length == 0
                                  ? PathResult::borrowed_text(Detail::kEmptyText, 1)
                                  : PathResult::borrowed_text(text.data, text.length);
    return compare(comparison.comparator, tested.get(), literal, error);
}

// A comparison of a payload's severity with a plain Int value, decided on the two numbers as the node
// comparison decides two plain Ints.
FilterOutcome compare_record_int(FilterComparison const& comparison, int32_t tested_value,
                                 std::string& error) noexcept {
    int32_t const value = comparison.value->i32;
    switch (comparison.comparator) {
    case FilterComparator::Equal: return outcome(tested_value == value);
    case FilterComparator::NotEqual: return outcome(tested_value != value);
    case FilterComparator::Less: return outcome(tested_value < value);
    case FilterComparator::Greater: return outcome(tested_value > value);
    case FilterComparator::LessOrEqual: return outcome(tested_value <= value);
    case FilterComparator::GreaterOrEqual: return outcome(tested_value >= value);
    default: break;
    }
    PathResult tested;
    tested.set_scalar(StorageKind::Int32, Detail::kCodeInt, static_cast<uint64_t>(static_cast<uint32_t>(tested_value)));
    return compare(comparison.comparator, tested.get(), comparison.value.get(), error);
}

// The payload record of an event, when it is a message or an alarm; its severity goes to `severity`.
bool payload_severity(ValueNode const& payload, int32_t& severity) noexcept {
    if (payload.any) return false;
    if (payload.type_code == Detail::kCodeMessage && payload.storage == StorageKind::MessageRecord &&
        payload.message != nullptr) {
        severity = payload.message->severity;
        return true;
    }
    if (payload.type_code == Detail::kCodeAlarm && payload.storage == StorageKind::AlarmRecord &&
        payload.alarm != nullptr) {
        severity = payload.alarm->severity;
        return true;
    }
    return false;
}

// A comparison whose path names an event record's member (told apart when the filter was built), decided on
// the record's field where the walk would have arrived at it and the comparison value has the member's type,
// so that no conversion applies. false leaves the comparison to the walk.
bool compare_record_member(FilterComparison const& comparison, ValueNode const* element, FilterOutcome& result,
                           std::string& error) noexcept {
    RecordMember const member = comparison.path.record_member;
    if (member == RecordMember::None) return false;
    if (element == nullptr || element->any || element->type_code != Detail::kCodeEvent ||
        element->storage != StorageKind::EventRecord || element->event == nullptr) {
        return false;
    }
    Detail::EventRecord const& event = *element->event;
    ValueNode const* literal = comparison.value.get();
    if (member == RecordMember::PayloadSeverity) {
        int32_t severity = 0;
        if (code_of(literal) != Detail::kCodeInt || literal->storage != StorageKind::Int32 ||
            !payload_severity(event.payload, severity)) {
            return false;
        }
        result = compare_record_int(comparison, severity, error);
        return true;
    }
    if (code_of(literal) != Detail::kCodeString) return false;
    result = compare_record_text(comparison, member == RecordMember::Name ? event.name : event.domain, error);
    return true;
}

FilterOutcome evaluate_comparison(FilterComparison const& comparison, ValueNode const* element, std::string_view key,
                                  PathRules rules, std::string& error) noexcept {
    switch (comparison.path.kind) {
    case FilterPath::Kind::Element: break;
    case FilterPath::Kind::Key: return compare_key(comparison, key, error);
    case FilterPath::Kind::Components: {
        FilterOutcome result = FilterOutcome::No;
        if (compare_record_member(comparison, element, result, error)) return result;
        PathResult const selected =
            value_at_event_path(element, comparison.path_text, comparison.path.components, rules);
        return compare_tested(comparison, selected.get(), error);
    }
    }
    return compare_tested(comparison, element, error);
}

FilterOutcome group_outcome(FilterGroup const& group, ValueNode const* element, std::string_view key, PathRules rules,
                            std::string& error) noexcept {
    FilterOutcome const deciding = group.logic == FilterLogic::Or ? FilterOutcome::Yes : FilterOutcome::No;
    for (FilterComparison const& comparison : group.comparisons) {
        FilterOutcome const result = evaluate_comparison(comparison, element, key, rules, error);
        if (result == FilterOutcome::Failed || result == deciding) return result;
    }
    for (FilterGroup const& nested : group.groups) {
        FilterOutcome const result = group_outcome(nested, element, key, rules, error);
        if (result == FilterOutcome::Failed || result == deciding) return result;
    }
    return deciding == FilterOutcome::Yes ? FilterOutcome::No : FilterOutcome::Yes;
}

// Tests every member or element, then thins the collection; the node is unchanged after an error.
bool thin_collection(FilterGroup const& group, ValueNode* node, PathRules rules, std::vector<uint8_t>& mask,
                     std::string& error) noexcept {
    mask.clear();
    if (Detail::is_map_node(node)) {
        uint64_t const count = node->map.count;
        mask.reserve(static_cast<std::size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            Detail::MapMember const* member = node->map.members[i];
            FilterOutcome const result =
                group_outcome(group, &member->value, Detail::key_text(member->key), rules, error);
            if (result == FilterOutcome::Failed) {
                mask.clear();
                return false;
            }
            mask.push_back(result == FilterOutcome::Yes ? 1 : 0);
        }
        retain_members(node, mask);
        return true;
    }
    if (Detail::is_vector_node(node)) {
        uint64_t const count = node->vec.count;
        mask.reserve(static_cast<std::size_t>(count));
        char digits[24];
        for (uint64_t i = 0; i < count; ++i) {
            std::string_view key;
            // The index text is formatted only when the filter compares keys.
            if (group.uses_key) {
                auto const end = std::to_chars(digits, digits + sizeof digits, i).ptr;
                key = std::string_view(digits, static_cast<std::size_t>(end - digits));
            }
            FilterOutcome const result = group_outcome(group, &node->vec.elements[i], key, rules, error);
            if (result == FilterOutcome::Failed) {
                mask.clear();
                return false;
            }
            mask.push_back(result == FilterOutcome::Yes ? 1 : 0);
        }
        retain_elements(node, mask);
        return true;
    }
    return true;
}

// An absent event is tested as a Null value.
ValueNode const* or_null(ValueNode const* node) noexcept {
    static ValueNode const kNull{};
    return node != nullptr ? node : &kNull;
}

// An event record keeps its payload record and its texts in blocks of their own, which a walk reaches one
// after another; asked for together at the start, they arrive while the first comparison runs. A prefetch
// never faults, so no pointer needs to be valid.
void prefetch_event(ValueNode const* node) noexcept {
    if (node->storage != StorageKind::EventRecord || node->event == nullptr) return;
    Detail::EventRecord const* event = node->event;
    __builtin_prefetch(event->payload.message);
    __builtin_prefetch(event->name.data);
    __builtin_prefetch(event->domain.data);
}

FilterGroup const& empty_group() noexcept {
    static FilterGroup const kEmpty;
    return kEmpty;
}

}  // namespace

FilterVerdict filter_compare(FilterComparator comparator, ValueNode const* tested, ValueNode const* value) noexcept {
    std::string error;
    FilterOutcome const result = compare(comparator, tested, value, error);
    return verdict_of(result, error);
}

ValueNode const* converted_value(FilterComparison const& comparison, uint8_t type_code) noexcept {
    if (!comparison.conversions) return nullptr;
    return comparison.conversions->get(type_code, comparison.value.get(),
                                       [type_code](ValueNode* node) { return filter_convert(node, type_code); });
}

FilterVerdict evaluate_group(FilterGroup const& group, ValueNode const* element, std::string_view key,
                             PathRules rules) noexcept {
    FilterVerdict verdict;
    FilterOutcome const result = group_outcome(group, element, key, rules, verdict.error);
    verdict.matched = result == FilterOutcome::Yes;
    verdict.failed = result == FilterOutcome::Failed;
    return verdict;
}

FilterVerdict match_event(FilterGroup const* group, ValueNode const* event) noexcept {
    ValueNode const* tested = or_null(event);
    prefetch_event(tested);
    return evaluate_group(group != nullptr ? *group : empty_group(), tested, {}, PathRules::EventMember);
}

CollectionVerdict filter_collection(FilterGroup const* group, ValueNode* node) noexcept {
    CollectionVerdict result;
    result.failed = !thin_collection(group != nullptr ? *group : empty_group(), node, PathRules::EventMember,
                                     result.mask, result.error);
    return result;
}

bool convert_for_comparison(ValueNode* node, uint8_t type_code) noexcept { return filter_convert(node, type_code); }

namespace FilterEngine {

MatchValueResult filter_match_value(FilterGroup const* group, ValueNode* value, std::span<uint8_t> flags) noexcept {
    MatchValueResult result;
    std::vector<uint8_t> mask;
    if (!thin_collection(group != nullptr ? *group : empty_group(), value, PathRules::FilterComponent, mask,
                         result.error)) {
        result.failed = true;
        return result;
    }
    std::size_t const n = mask.size() < flags.size() ? mask.size() : flags.size();
    if (n != 0) std::memcpy(flags.data(), mask.data(), n);
    result.flags_written = n;
    return result;
}

FilterVerdict filter_match_event(FilterGroup const* group, ValueNode const* event) noexcept {
    ValueNode const* tested = or_null(event);
    prefetch_event(tested);
    return evaluate_group(group != nullptr ? *group : empty_group(), tested, {}, PathRules::FilterComponent);
}

}  // namespace FilterEngine

}  // namespace OrvixSrv::Schema
