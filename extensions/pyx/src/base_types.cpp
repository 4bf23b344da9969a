/*
 * Translates between controller type names, numeric type ids, sizes and OrvixSrv value types, and
 * takes type texts apart. Constant tables carry the knowledge: one is keyed by id and answers for
 * size, name and value type, another is an ordered list of name patterns that classify_base_type()
 * walks until the first match. resolve_bigtype_id() builds on that classification to replace a
 * generic id by a specific one. The remaining helpers work on the text itself: flag suffixes,
 * string lengths, and pointer or reference prefixes. Results depend on the arguments and the
 * constant tables alone, so no order of calls is needed.
 */
#include "base_types.h"

#include <algorithm>
#include <array>
#include <limits>

#include "path_text.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

using OrvixSrv::ValueType;

namespace {

// What an id alone determines. The two string types have an empty name and size 0 because their
// length is part of the type text, where string_type_length() finds it. REAL80 also has size 0.
struct BaseTypeRow {
    uint32_t id;
    char const* name;
    int size;
    ValueType value_type;
    bool primitive;
};

// UINT32 is held as Double while the smaller unsigned types are Int: 4294967295 does not fit a
// signed 32-bit integer but is exact in a double. Types of 5 to 8 bytes go to the 64-bit value
// types, apart from LREAL and the time types.
constexpr BaseTypeRow kBaseTypeRows[] = {
    {PyxTypeId::kInt16, "INT16", 2, ValueType::Int, true},
    {PyxTypeId::kInt32, "INT32", 4, ValueType::Int, true},
    {PyxTypeId::kReal, "REAL", 4, ValueType::Double, true},
    {PyxTypeId::kLReal, "LREAL", 8, ValueType::Double, true},
    {PyxTypeId::kInt8, "INT8", 1, ValueType::Int, true},
    {PyxTypeId::kUInt8, "UINT8", 1, ValueType::Int, true},
    {PyxTypeId::kUInt16, "UINT16", 2, ValueType::Int, true},
    {PyxTypeId::kUInt32, "UINT32", 4, ValueType::Double, true},
    {PyxTypeId::kInt64, "INT64", 8, ValueType::Int64, true},
    {PyxTypeId::kUInt64, "UINT64", 8, ValueType::UInt64, true},
    {PyxTypeId::kString, "", 0, ValueType::String, false},
    {PyxTypeId::kWString, "", 0, ValueType::String, false},
    {PyxTypeId::kReal80, "REAL80", 0, ValueType::Double, false},
    {PyxTypeId::kBit, "BIT", 1, ValueType::Bool, true},
    {PyxTypeId::kInt24, "INT24", 3, ValueType::Int, true},
    {PyxTypeId::kUInt24, "UINT24", 3, ValueType::Int, true},
    {PyxTypeId::kInt40, "INT40", 5, ValueType::Int64, true},
    {PyxTypeId::kUInt40, "UINT40", 5, ValueType::UInt64, true},
    {PyxTypeId::kInt48, "INT48", 6, ValueType::Int64, true},
    {PyxTypeId::kUInt48, "UINT48", 6, ValueType::UInt64, true},
    {PyxTypeId::kInt56, "INT56", 7, ValueType::Int64, true},
    {PyxTypeId::kUInt56, "UINT56", 7, ValueType::UInt64, true},
    {PyxTypeId::kTime, "TIME", 4, ValueType::Timespan, true},
    {PyxTypeId::kDateAndTime, "DATE_AND_TIME", 4, ValueType::DateTime, true},
    {PyxTypeId::kLTime, "LTIME", 8, ValueType::Timespan, true},
    {PyxTypeId::kLDateAndTime, "LDATE_AND_TIME", 8, ValueType::DateTime, true},
};

// Returns null for an unknown id; the lookups below turn that into an empty name, size 0, Null or
// false.
BaseTypeRow const* base_type_row(uint32_t id) {
    for (BaseTypeRow const& row : kBaseTypeRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// How a classification row compares the name.
enum class NameCompare { Exact, Match, Indirection };

// One result of a row whose id depends on the size (XINT and its kin, pointers and references).
struct SizedResult {
    int64_t size;
    uint32_t id;
    ValueType value_type;
};

enum class RowSizes {
    // The size is not checked.
    Any,
    // -1 or the row's size.
    Fixed,
    // One of the sizes of `by_size`; -1 does not fit.
    PerSize,
};

// One rule of the classification: which names it covers, how they are compared, which sizes it
// accepts and what it yields. The helpers below build the three kinds of row and put neutral
// values into the fields that a kind does not use.
struct ClassifyRow {
    // Slots beyond the names given are null and are skipped by row_names_match().
    std::array<char const*, 6> names;
    NameCompare compare;
    RowSizes sizes;
    // Compared for Fixed rows; the other two kinds carry a placeholder here.
    int64_t size;
    uint32_t id;
    ValueType value_type;
    std::array<SizedResult, 3> by_size;
    // BYTE and BIT8 are Bool when the alternative name is BOOL.
    bool bool_alternative;
};

constexpr ClassifyRow fixed(std::array<char const*, 6> names, NameCompare compare, int64_t size, uint32_t id,
                            ValueType value_type, bool bool_alternative = false) {
    return {names, compare, RowSizes::Fixed, size, id, value_type, {}, bool_alternative};
}

constexpr ClassifyRow any_size(std::array<char const*, 6> names, NameCompare compare, uint32_t id,
                               ValueType value_type) {
    return {names, compare, RowSizes::Any, -1, id, value_type, {}, false};
}

// The id 0 and the type Null are placeholders. Either an entry of `by_size` replaces them or the
// classification ends with an error.
constexpr ClassifyRow per_size(std::array<char const*, 6> names, NameCompare compare,
                               std::array<SizedResult, 3> by_size) {
    return {names, compare, RowSizes::PerSize, 0, 0, ValueType::Null, by_size, false};
}

// Shared by the unsigned integers of varying size and by pointers and references.
constexpr std::array<SizedResult, 3> kUnsignedBySize = {{{2, PyxTypeId::kUInt16, ValueType::Int},
                                                         {4, PyxTypeId::kUInt32, ValueType::Double},
                                                         {8, PyxTypeId::kUInt64, ValueType::UInt64}}};

using NC = NameCompare;
using VT = ValueType;

// The rows in the order they are tried. Only names of one first character can match a given name, so the
// list reads as the groups by first character; within a group the first row that matches decides, and a size
// that does not fit it ends the classification.
constexpr ClassifyRow kClassifyRows[] = {
    fixed({"BIT"}, NC::Exact, 1, PyxTypeId::kBit, VT::Bool),
    any_size({"BOOL", "BOOL (VAR_IN_OUT)"}, NC::Exact, PyxTypeId::kBit, VT::Bool),
    fixed({"BIT8", "BYTE"}, NC::Match, 1, PyxTypeId::kUInt8, VT::Int, true),
    fixed({"BIT2", "BIT3", "BIT4", "BIT5", "BIT6", "BIT7"}, NC::Exact, 1, PyxTypeId::kInt8, VT::Int),
    fixed({"DWORD"}, NC::Match, 4, PyxTypeId::kUInt32, VT::Double),
    fixed({"DINT"}, NC::Match, 4, PyxTypeId::kInt32, VT::Int),
    fixed({"DOUBLE"}, NC::Match, 8, PyxTypeId::kLReal, VT::Double),
    fixed({"DATE_AND_TIME", "DATE", "DT"}, NC::Exact, 4, PyxTypeId::kDateAndTime, VT::DateTime),
    fixed({"ENUM"}, NC::Match, 2, PyxTypeId::kInt16, VT::Int),
    fixed({"FLOAT"}, NC::Match, 4, PyxTypeId::kReal, VT::Double),
    fixed({"HRESULT"}, NC::Match, 4, PyxTypeId::kUInt32, VT::Double),
    fixed({"INT16", "INT"}, NC::Match, 2, PyxTypeId::kInt16, VT::Int),
    fixed({"INT32"}, NC::Match, 4, PyxTypeId::kInt32, VT::Int),
    fixed({"INT8"}, NC::Match, 1, PyxTypeId::kInt8, VT::Int),
    fixed({"INT24"}, NC::Match, 3, PyxTypeId::kInt24, VT::Int),
    fixed({"INT40"}, NC::Match, 5, PyxTypeId::kInt40, VT::Int64),
    fixed({"INT48"}, NC::Match, 6, PyxTypeId::kInt48, VT::Int64),
    fixed({"INT56"}, NC::Match, 7, PyxTypeId::kInt56, VT::Int64),
    fixed({"INT64"}, NC::Match, 8, PyxTypeId::kInt64, VT::Int64),
    fixed({"LREAL"}, NC::Match, 8, PyxTypeId::kLReal, VT::Double),
    fixed({"LWORD"}, NC::Match, 8, PyxTypeId::kUInt64, VT::UInt64),
    fixed({"LINT"}, NC::Match, 8, PyxTypeId::kInt64, VT::Int64),
    fixed({"LDATE_AND_TIME", "LDATE", "LDT"}, NC::Exact, 8, PyxTypeId::kLDateAndTime, VT::DateTime),
    fixed({"LTIME", "LTIME_OF_DAY", "LTOD"}, NC::Exact, 8, PyxTypeId::kLTime, VT::Timespan),
    any_size({"STRING"}, NC::Match, PyxTypeId::kString, VT::String),
    fixed({"SINT"}, NC::Match, 1, PyxTypeId::kInt8, VT::Int),
    fixed({"TIME", "TIME_OF_DAY", "TOD"}, NC::Exact, 4, PyxTypeId::kTime, VT::Timespan),
    fixed({"UINT16", "UINT"}, NC::Match, 2, PyxTypeId::kUInt16, VT::Int),
    fixed({"UINT32", "UDINT"}, NC::Match, 4, PyxTypeId::kUInt32, VT::Double),
    fixed({"UINT8", "USINT"}, NC::Match, 1, PyxTypeId::kUInt8, VT::Int),
    fixed({"ULINT", "UINT64"}, NC::Match, 8, PyxTypeId::kUInt64, VT::UInt64),
    fixed({"UINT24"}, NC::Match, 3, PyxTypeId::kUInt24, VT::Int),
    fixed({"UINT40"}, NC::Match, 5, PyxTypeId::kUInt40, VT::UInt64),
    fixed({"UINT48"}, NC::Match, 6, PyxTypeId::kUInt48, VT::UInt64),
    fixed({"UINT56"}, NC::Match, 7, PyxTypeId::kUInt56, VT::UInt64),
    fixed({"WORD"}, NC::Match, 2, PyxTypeId::kUInt16, VT::Int),
    any_size({"WSTRING"}, NC::Match, PyxTypeId::kWString, VT::String),
    per_size({"XINT"}, NC::Match,
             {{{2, PyxTypeId::kInt16, VT::Int}, {4, PyxTypeId::kInt32, VT::Int}, {8, PyxTypeId::kInt64, VT::Int64}}}),
    per_size({"UXINT", "XWORD"}, NC::Match, kUnsignedBySize),
    fixed({"REAL", "REAL32"}, NC::Match, 4, PyxTypeId::kReal, VT::Double),
    fixed({"REAL64"}, NC::Match, 8, PyxTypeId::kLReal, VT::Double),
    // A pointer or reference is held as the unsigned integer of its size.
    per_size({"POINTER TO ", "REFERENCE TO "}, NC::Indirection, kUnsignedBySize),
};

// Exact takes the name as it stands, Match ignores a length or range in brackets, so "STRING(80)"
// fits "STRING", and Indirection looks at the beginning alone, whatever type follows the prefix.
bool row_names_match(ClassifyRow const& row, std::string_view name) {
    for (char const* candidate : row.names) {
        if (candidate == nullptr) continue;
        switch (row.compare) {
        case NameCompare::Exact:
            if (name == candidate) return true;
            break;
        case NameCompare::Match:
            if (name_matches(name, candidate)) return true;
            break;
        case NameCompare::Indirection:
            if (name.starts_with(candidate)) return true;
            break;
        }
    }
    return false;
}

constexpr std::string_view kReadOnlySuffix = " ReadOnly";
constexpr std::string_view kShowRecursivelySuffix = " ShowRecursively";
// When both flags are present they stand in this order, which with_type_flags() must keep when it
// appends them one by one.
constexpr std::string_view kBothFlagsSuffix = " ReadOnly ShowRecursively";

bool strip_suffix(std::string& text, std::string_view suffix) {
    if (!std::string_view(text).ends_with(suffix)) return false;
    text.resize(text.size() - suffix.size());
    return true;
}

// Compared letter by letter in is_base_type_name(), so "STRING(80)" is in the list while
// "STRING(20)" is not. The list is separate from the classification rows: BITARR8, for one, has no
// row there, so a new type may need an entry in both.
constexpr char const* kBaseTypeNames[] = {
    "BIT",     "BOOL",  "BITARR8", "BIT8",           "BYTE",   "BIT2",          "BIT3",   "BIT4",         "BIT5",
    "BIT6",    "BIT7",  "DWORD",   "DINT",           "DOUBLE", "DATE_AND_TIME", "DATE",   "DT",           "FLOAT",
    "HRESULT", "INT",   "INT8",    "INT16",          "INT24",  "INT32",         "INT40",  "INT56",        "INT64",
    "LREAL",   "LWORD", "LINT",    "LDATE_AND_TIME", "LDATE",  "LDT",           "LTIME",  "LTIME_OF_DAY", "LTOD",
    "OZTID",   "REAL",  "REAL32",  "REAL64",         "REAL80", "STRING(80)",    "SINT",   "TIME",         "TIME_OF_DAY",
    "TOD",     "UINT",  "UINT8",   "UINT16",         "UINT24", "UINT32",        "UINT40", "UINT56",       "UINT64",
    "UDINT",   "USINT", "ULINT",   "WORD",
};

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<char const* const> base_type_names() { return kBaseTypeNames; }

std::string base_type_name(uint32_t id) {
    BaseTypeRow const* const row = base_type_row(id);
    return row == nullptr ? std::string() : std::string(row->name);
}

// 0 means either an unknown id or a type whose size does not follow from its id, such as a string.
int pyx_type_size(uint32_t id) {
    BaseTypeRow const* const row = base_type_row(id);
    return row == nullptr ? 0 : row->size;
}

ValueType value_type_of(uint32_t id) {
    BaseTypeRow const* const row = base_type_row(id);
    return row == nullptr ? ValueType::Null : row->value_type;
}

bool is_primitive_pyx_type(uint32_t id) {
    BaseTypeRow const* const row = base_type_row(id);
    return row != nullptr && row->primitive;
}

bool is_structured_kind(uint16_t kind) {
    return kind == static_cast<uint16_t>(ValueType::Map) || kind == static_cast<uint16_t>(ValueType::Struct);
}

// `value_type` and `id` are both input and output: they are written when a row matches and fits,
// and keep the caller's values otherwise. A name that no row knows also returns 0, so a caller
// that must tell the difference presets them, as resolve_bigtype_id() does. For "INT" with size 4
// the INT row matches, 4 differs from 2, and the call returns an error with both outputs
// untouched.
uint32_t classify_base_type(int64_t size, char const* name, uint16_t& value_type, uint32_t& id,
                            char const* alternative) {
    if (name == nullptr) return OrvixSrv::PYXERR_DEVICE_INVALIDDATA;
    std::string_view text(name);
    // The alternative name replaces an empty name; with a name present it matters just for the
    // BOOL rule further down.
    if (text.empty() && alternative != nullptr) text = alternative;
    for (ClassifyRow const& row : kClassifyRows) {
        if (!row_names_match(row, text)) continue;
        uint32_t found_id = row.id;
        ValueType found_type = row.value_type;
        switch (row.sizes) {
        case RowSizes::Any: break;
        case RowSizes::Fixed:
            // -1 stands for a size the caller does not know and fits any fixed row.
            if (size != -1 && size != row.size) return OrvixSrv::PYXERR_DEVICE_INVALIDDATA;
            break;
        case RowSizes::PerSize: {
            SizedResult const* fit = nullptr;
            for (SizedResult const& candidate : row.by_size) {
                if (candidate.size == size) fit = &candidate;
            }
            // Without a known size there is no way to choose, so -1 fails here. "POINTER TO
            // ST_Point" with size 8 takes the 64-bit unsigned entry.
            if (fit == nullptr) return OrvixSrv::PYXERR_DEVICE_INVALIDDATA;
            found_id = fit->id;
            found_type = fit->value_type;
            break;
        }
        }
        // A one-byte BYTE or BIT8 whose alternative name is BOOL is reported as a bit with a Bool
        // value instead of a number.
        if (row.bool_alternative && alternative != nullptr && name_matches(alternative, "BOOL")) {
            found_id = PyxTypeId::kBit;
            found_type = ValueType::Bool;
        }
        if (found_id != 0) id = found_id;
        // A caller that has already marked the value as a Vector keeps that mark, while the id
        // still receives the type found.
        if (found_type != ValueType::Null && value_type != static_cast<uint16_t>(ValueType::Vector)) {
            value_type = static_cast<uint16_t>(found_type);
        }
        return 0;
    }
    return 0;
}

// Ids other than kBigType pass through unchanged. The generic one is replaced only when the
// classification yields both an id and a value type; in other cases it is returned as it came.
uint32_t resolve_bigtype_id(int64_t size, std::string const& name, uint32_t id) {
    if (id != PyxTypeId::kBigType) return id;
    // Starting from 0 makes an unknown name visible, because classify_base_type() reports success
    // for it without writing anything.
    uint16_t value_type = 0;
    uint32_t found = 0;
    if (classify_base_type(size, name.c_str(), value_type, found) == 0 && value_type != 0 && found != 0) {
        return found;
    }
    return id;
}

bool is_base_type_name(std::string_view text) {
    for (char const* name : kBaseTypeNames) {
        if (text == name) return true;
    }
    return false;
}

// Cuts the text at the first '(' and, for strings alone, at '[', then compares the rest exactly.
// "STRING[20]" becomes "STRING". Without a bracket `end` is npos and the whole text is compared.
bool name_matches(std::string_view text, std::string_view base_name) {
    std::size_t end = text.find('(');
    if (text.starts_with("STRING[") || text.starts_with("WSTRING[")) end = std::min(end, text.find('['));
    return text.substr(0, end) == base_name;
}

std::string with_type_flags(std::string type_text, uint32_t flags) {
    // Removing old flags first keeps a text that already carries them from getting them twice.
    strip_type_flags(type_text);
    if ((flags & kTypeFlagReadOnly) != 0) type_text += kReadOnlySuffix;
    if ((flags & kTypeFlagShowRecursively) != 0) type_text += kShowRecursivelySuffix;
    return type_text;
}

void strip_type_flags(std::string& type_text) {
    // The combined suffix has to go first. If " ShowRecursively" were tried last on its own, the "
    // ReadOnly" in front of it would remain, since its turn had already passed.
    strip_suffix(type_text, kBothFlagsSuffix);
    strip_suffix(type_text, kReadOnlySuffix);
    strip_suffix(type_text, kShowRecursivelySuffix);
}

std::string without_type_flags(std::string type_text) {
    strip_type_flags(type_text);
    return type_text;
}

bool is_type_flag_suffix(std::string_view text) {
    return text.empty() || text == kReadOnlySuffix || text == kBothFlagsSuffix;
}

// Reads digits up to the first other character, so "80)" gives 80. A text that does not start with
// a digit gives 0, and nullopt is kept for a number beyond 64 bits.
std::optional<uint64_t> leading_decimal(std::string_view text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        uint64_t const digit = static_cast<uint64_t>(c - '0');
        // Checks before multiplying: value * 10 + digit fits exactly when value is at most (max -
        // digit) / 10, rounded down.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Size in bytes including the terminator: STRING(80) gives 81, WSTRING(80) gives 80 × 2 + 2 = 162.
// The search also hits inside "WSTRING(", so the id, not the text, decides the width of a
// character. A text without a length gives nullopt.
std::optional<uint64_t> string_type_length(std::string_view type_text, uint32_t id) {
    std::size_t found = type_text.find("STRING(");
    if (found == std::string_view::npos) found = type_text.find("STRING[");
    if (found == std::string_view::npos) return std::nullopt;
    // Both "STRING(" and "STRING[" are 7 characters long, so the number starts at the same
    // distance.
    std::optional<uint64_t> const n = leading_decimal(type_text.substr(found + 7));
    // A length from the device must not wrap the 32-bit sizes it ends up in.
    constexpr uint64_t kLargestSize = std::numeric_limits<uint32_t>::max();
    if (!n) return std::nullopt;
    if (id == PyxTypeId::kWString) {
        // Compared before the multiplication, so the result stays within 32 bits: the largest
        // accepted length, 2147483646, gives 4294967294 bytes.
        if (*n > (kLargestSize - 2) / 2) return std::nullopt;
        return *n * 2 + 2;
    }
    if (*n > kLargestSize - 1) return std::nullopt;
    return *n + 1;
}

// Looks at the outermost prefix alone: a pointer to a reference counts as a pointer and gives 4.
// Anything without a prefix gives 1.
uint32_t indirection_flags_of(std::string_view type_text) {
    if (type_text.starts_with(kReferencePrefix)) return 2;
    if (type_text.starts_with(kPointerPrefix)) return 4;
    return 1;
}

bool is_pointer_or_reference_text(std::string_view type_text) { return indirection_flags_of(type_text) != 1; }

// Peels pointer and reference prefixes from the outside and collects one mark for each, until what
// is left begins with the target. For "POINTER TO REFERENCE TO INT" and target "INT" the first
// round leaves "REFERENCE TO INT", the second leaves "INT", and the result holds both marks in
// that order. If the prefixes run out first, `matched` is false and the marks peeled so far
// remain.
TypeDereference dereference_type_text(std::string_view type_text, std::string_view target) {
    TypeDereference result;
    bool const same = type_text == target;
    std::size_t offset = 0;
    while (true) {
        char mark = 0;
        // A text compared with itself peels only its first prefix: its rest is the type it points to.
        if (offset == 0 || !same) {
            std::string_view const rest = type_text.substr(offset);
            if (rest.starts_with(kReferencePrefix)) {
                offset += kReferencePrefix.size();
                mark = kReferenceMark;
            } else if (rest.starts_with(kPointerPrefix)) {
                offset += kPointerPrefix.size();
                mark = kPointerMark;
            }
        }
        // Compares beginnings, so text after the target, such as a flag suffix, does not prevent a
        // match. It is set before the loop can end, so a text without prefixes is compared as
        // well.
        result.matched = type_text.substr(offset).starts_with(target);
        if (mark == 0) break;
        result.marks += mark;
        if (result.matched) return result;
    }
    // Filled in just for a text compared with itself: the type behind its first prefix, or the
    // whole text if it has none.
    if (same) result.rest = std::string(type_text.substr(offset));
    return result;
}

std::string dereference_marks(std::string_view type_text, std::string_view target) {
    return dereference_type_text(type_text, target).marks;
}

// False for exactly BIT2 to BIT7. The length check comes first, so index 3 exists when it is read,
// and BIT and BIT8 pass.
bool is_supported_bit_type(std::string_view type_text) {
    return !(type_text.size() == 4 && type_text.starts_with("BIT") && type_text[3] >= '2' && type_text[3] <= '7');
}

// A double holds integers exactly within this range, up to 9007199254740991. Beyond it neighbours
// merge: 2^53 + 1 is rounded to 2^53.
bool fits_in_double(int64_t value) {
    constexpr int64_t kLargestExact = (int64_t{1} << 53) - 1;
    return value >= -kLargestExact && value <= kLargestExact;
}

// With flag 0x20 the size is taken as a number of bits and rounded up to whole bytes: 10 bits give
// 17 / 8 = 2. The sum is formed in 64 bits because adding 7 to a size near the 32-bit maximum
// would wrap.
uint32_t size_in_bytes(uint32_t entry_flags, uint32_t size) {
    if ((entry_flags & 0x20) == 0) return size;
    return static_cast<uint32_t>((uint64_t{size} + 7) / 8);
}

// The prefix alone decides, so "__getSpeed" gives 3; a name with neither prefix gives 0.
int property_accessor_kind(std::string_view method_name) {
    if (method_name.starts_with("__get")) return 3;
    if (method_name.starts_with("__set")) return 5;
    return 0;
}

}  // namespace OrvixPyx
