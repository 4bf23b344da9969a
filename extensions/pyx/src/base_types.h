#pragma once

// PLC base types and type texts. Controller types reach the extension as type texts ("INT", "STRING(80)",
// 'POINTER TO REAL', 'ARRAY [0..9] OF BYTE', user type names) and as device data-type ids; this file maps the
// one onto the other, gives each base type its size and value type, carries the extension's own flag suffixes
// on type texts, and peels pointer and reference prefixes. Every function is pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "OrvixSrv/ValueType.h"

namespace OrvixPyx {

// Device data-type ids: 0 to 65 are the device protocol's; 257 to 268 the extension's own ids for base types
// that the protocol reports only as 65 (a type known by its text).
namespace PyxTypeId {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kInt16 = 2;
inline constexpr uint32_t kInt32 = 3;
inline constexpr uint32_t kReal = 4;
inline constexpr uint32_t kLReal = 5;
inline constexpr uint32_t kInt8 = 16;
inline constexpr uint32_t kUInt8 = 17;
inline constexpr uint32_t kUInt16 = 18;
inline constexpr uint32_t kUInt32 = 19;
inline constexpr uint32_t kInt64 = 20;
inline constexpr uint32_t kUInt64 = 21;
inline constexpr uint32_t kString = 30;
inline constexpr uint32_t kWString = 31;
inline constexpr uint32_t kReal80 = 32;
inline constexpr uint32_t kBit = 33;
inline constexpr uint32_t kBigType = 65;
inline constexpr uint32_t kInt24 = 257;
inline constexpr uint32_t kUInt24 = 258;
inline constexpr uint32_t kInt40 = 259;
inline constexpr uint32_t kUInt40 = 260;
inline constexpr uint32_t kInt48 = 261;
inline constexpr uint32_t kUInt48 = 262;
inline constexpr uint32_t kInt56 = 263;
inline constexpr uint32_t kUInt56 = 264;
inline constexpr uint32_t kTime = 265;
inline constexpr uint32_t kDateAndTime = 266;
inline constexpr uint32_t kLTime = 267;
inline constexpr uint32_t kLDateAndTime = 268;
}  // namespace PyxTypeId

// ---- Ids. An id outside the table has an empty text, size 0, value type Null and is not primitive.

// "INT16", "UINT32", "DATE_AND_TIME", ...; empty for the strings (30, 31) and for 65.
std::string base_type_name(uint32_t id);
int pyx_type_size(uint32_t id);
// UINT32 is held as Double: Int holds 32 signed bits.
OrvixSrv::ValueType value_type_of(uint32_t id);
bool is_primitive_pyx_type(uint32_t id);
// Map and Struct: the kinds of structured types.
bool is_structured_kind(uint16_t kind);

// Classifies a base-type name for a byte size (-1 for any size). A known name whose size fits writes its id
// and value type (the id unless 0; the value type unless Null, and never over a caller's Vector, so an array of
// a base type stays an array) and gives 0. A known name whose size does not fit, and a null name, give
// PYXERR_DEVICE_INVALIDDATA (1798) with nothing written. An unknown name gives 0 with nothing written. An empty
// name with an alternative name classifies the alternative; "BYTE" and "BIT8" are Bool when the alternative
// name is "BOOL".
uint32_t classify_base_type(int64_t size, char const* name, uint16_t& value_type, uint32_t& id,
                            char const* alternative = nullptr);
// The id of a base type named by a text for an id of 65; every other id, and a text that does not classify,
// comes back unchanged.
uint32_t resolve_bigtype_id(int64_t size, std::string const& name, uint32_t id);
// The whole text is one of the base-type names ("BOOL", "DINT", "STRING(80)", ...; not "STRING").
bool is_base_type_name(std::string_view text);
// Those names, in no particular order; the general definitions the server ships must hold one of each.
std::span<char const* const> base_type_names();
// The text equals the base name once everything from its first '(' is ignored, and, for a text beginning
// "STRING[" or "WSTRING[", everything from its first '[': "STRING(80)" and 'STRING[80]' match "STRING".
bool name_matches(std::string_view text, std::string_view base_name);

// ---- The extension's flag suffixes on type texts: " ReadOnly" (flag 1) and " ShowRecursively" (flag 2),
// in that order when both are set. They are not the controller's and go before a text is compared.

inline constexpr uint32_t kTypeFlagReadOnly = 1;
inline constexpr uint32_t kTypeFlagShowRecursively = 2;

std::string with_type_flags(std::string type_text, uint32_t flags);
// Removes " ReadOnly ShowRecursively", then " ReadOnly", then " ShowRecursively", each when the text ends so.
void strip_type_flags(std::string& type_text);
std::string without_type_flags(std::string type_text);
// The empty text, " ReadOnly" and " ReadOnly ShowRecursively" (what is left of a placeholder's variant);
// " ShowRecursively" alone is not.
bool is_type_flag_suffix(std::string_view text);

// ---- String types

// The byte length of "STRING(n)" or 'STRING[n]' found in the text (also inside "WSTRING(n)"): n + 1, or
// 2n + 2 for a wide string (id 31). Nothing when neither form occurs, and nothing when the length does not fit
// 32 bits: a size is never wrapped. No digits read as n = 0.
std::optional<uint64_t> string_type_length(std::string_view type_text, uint32_t id);
// The decimal digits at the start of the text as a standard conversion reads them (none gives 0); nothing when
// they do not fit 64 bits.
std::optional<uint64_t> leading_decimal(std::string_view text);

// ---- Indirection

inline constexpr std::string_view kPointerPrefix = "POINTER TO ";
inline constexpr std::string_view kReferencePrefix = "REFERENCE TO ";

// 2 for "REFERENCE TO ...", 4 for "POINTER TO ...", 1 otherwise.
uint32_t indirection_flags_of(std::string_view type_text);
bool is_pointer_or_reference_text(std::string_view type_text);

struct TypeDereference {
    // One '`' per "REFERENCE TO " and one '^' per "POINTER TO " peeled off, in the order met.
    std::string marks;
    // The remaining text starts with the target.
    bool matched = false;
    // The remaining text; filled only when the type text equals the target.
    std::string rest;
};
// Peels prefixes off the type text until what remains starts with the target. A text compared with itself
// loses only its first prefix ('POINTER TO INT' gives '^', not matched, rest "INT").
TypeDereference dereference_type_text(std::string_view type_text, std::string_view target);
std::string dereference_marks(std::string_view type_text, std::string_view target);

// ---- Other checks

// False for the four-character texts "BIT2" to "BIT7", true for every other text.
bool is_supported_bit_type(std::string_view type_text);
// The value lies in -(2^53 - 1) to 2^53 - 1, so a double holds it exactly.
bool fits_in_double(int64_t value);
// Upload entry flag 0x20: the size counts bits; then the size in bytes, rounded up.
uint32_t size_in_bytes(uint32_t entry_flags, uint32_t size);
// 3 for "__get...", 5 for "__set...", 0 otherwise.
int property_accessor_kind(std::string_view method_name);

}  // namespace OrvixPyx
