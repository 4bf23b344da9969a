#pragma once

// The data types of a simulated runtime: the base types with their sizes and device data-type ids, strings,
// arrays, structures, unions, function blocks (members, methods, properties), pointers, references, aliases,
// subranges and enumerations, laid out in memory as a controller lays them out (little-endian, members at
// their natural alignment unless the description gives offsets).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"

namespace PyxSim {

// How the bytes of a base type read as a value.
enum class Codec {
    None,
    Bool,
    Signed,
    Unsigned,
    Real32,
    Real64,
    // Milliseconds (TIME, TIME_OF_DAY) or nanoseconds (LTIME, LTIME_OF_DAY).
    Duration,
    // Seconds (DATE_AND_TIME, DATE) or nanoseconds (LDATE_AND_TIME, LDATE) since 1970.
    DateTime,
};

enum class TypeKind { Base, String, WString, Array, Struct, Union, FunctionBlock, Pointer, Reference, Alias, Enum };

struct Attribute {
    std::string name;
    std::string value;
};
using Attributes = std::vector<Attribute>;

// Attribute names a controller program gives its variables and types that the device extension acts on. The
// simulator carries every attribute of the description into the upload entries as it stands; these are named
// here for the descriptions and tests that use them.
inline constexpr char kShowAttribute[] = "OrvixSymbol.Show";
inline constexpr char kShowRecursivelyAttribute[] = "OrvixSymbol.ShowRecursively";
inline constexpr char kHideAttribute[] = "OrvixSymbol.Hide";
inline constexpr char kReadOnlyAttribute[] = "OrvixSymbol.ReadOnly";
inline constexpr char kBlobAttribute[] = "OrvixSymbol.BLOB";
inline constexpr char kLowerBorderAttribute[] = "LowerBorder";
inline constexpr char kUpperBorderAttribute[] = "UpperBorder";
inline constexpr char kSwapWordAttribute[] = "ZtSwapWord";
inline constexpr char kSwapDWordAttribute[] = "ZtSwapDWord";
inline constexpr char kEncodingAttribute[] = "ZtEncoding";

// The value of the first attribute of that name (compared exactly); null when there is none.
std::string const* find_attribute(Attributes const& attributes, std::string_view name);

struct Type;
using TypePtr = std::shared_ptr<Type const>;

struct Member {
    std::string name;
    std::string type_text;
    TypePtr type;
    // Byte offset in the parent. A description gives a BIT member's offset in bits; laid out, it is the byte
    // that holds the bit.
    uint32_t offset = 0;
    // The bit within that byte of a BIT member (BIT members take consecutive bits); -1 for any other member.
    int32_t bit = -1;
    Attributes attributes;
    std::string comment;
};

struct Parameter {
    std::string name;
    std::string type_text;
    // "in", "out" or "in_out".
    std::string direction = "in";
    std::string comment;
    // An input stored by a call into this member of the function block (none when empty).
    std::string store;
    // An output's answer (JSON); an in-out parameter without one answers its input.
    std::optional<OrvixSrv::Value> answer;

    bool is_input() const { return direction == "in" || direction == "in_out"; }
    bool is_output() const { return direction == "out" || direction == "in_out"; }
};

struct Method {
    std::string name;
    std::string return_type;
    std::vector<Parameter> parameters;
    Attributes attributes;
    std::string comment;
    // What a call returns (JSON); zero bytes when absent.
    std::optional<OrvixSrv::Value> returns;
};

struct Property {
    std::string name;
    std::string type_text;
    bool get = false;
    bool set = false;
    // The member of the function block the property reads and writes (none when empty).
    std::string member;
    Attributes attributes;
    std::string comment;
};

struct Dimension {
    int32_t lower = 0;
    int32_t upper = 0;
    uint32_t count() const { return static_cast<uint32_t>(static_cast<int64_t>(upper) - lower + 1); }
};

struct EnumValue {
    std::string name;
    int64_t value = 0;
};

struct Type {
    // The type text as declared or written ("INT", "STRING(80)", "ARRAY [1..10] OF INT", "ST_Motor").
    std::string name;
    TypeKind kind = TypeKind::Base;
    uint32_t size = 0;
    uint32_t alignment = 1;
    // The device data-type id (65 for a type known only by its text).
    uint32_t type_id = 65;
    Codec codec = Codec::None;
    // Duration and date-time units per second: 1000 or 1000000000; 1 for seconds.
    int64_t units_per_second = 1;
    // Characters of a string type.
    uint32_t string_length = 0;
    std::vector<Dimension> dimensions;
    // Array element, pointer or reference target, alias target, enumeration or subrange base. A pointer or
    // reference to a type whose layout is still being made (a structure pointing at itself) keeps only the
    // target's text and is followed through the table when used.
    TypePtr target;
    std::string target_text;
    std::vector<Member> members;
    std::vector<Method> methods;
    std::vector<Property> properties;
    std::vector<EnumValue> enum_values;
    // Subrange borders ("INT (0..100)").
    std::optional<std::pair<int64_t, int64_t>> subrange;
    Attributes attributes;
    std::string comment;

    // An alias's or subrange's final type; the type itself otherwise.
    Type const& resolved() const;
    // BIT (not BOOL): packed into single bits in arrays and structures.
    bool is_bit() const;
    // An array whose elements are packed bits: n elements take ceil(n/8) bytes.
    bool is_bit_array() const { return kind == TypeKind::Array && target && target->is_bit(); }
};

// A user type as the description declares it, before its members are laid out.
struct TypeDeclaration {
    std::string name;
    // "struct", "union", "function_block", "alias", "enum".
    std::string kind;
    // Alias target, enumeration base.
    std::string type_text;
    std::vector<Member> members;  // type texts only; offsets when the description gives them
    std::vector<bool> member_offset_given;
    std::vector<Method> methods;
    std::vector<Property> properties;
    std::vector<EnumValue> enum_values;
    std::optional<uint32_t> size;
    Attributes attributes;
    std::string comment;
};

// The types of one runtime: the base types, the declared user types and every type text met, each laid out
// once. Names compare without regard to ASCII case, as a controller compares them.
class TypeTable {
public:
    TypeTable();
    // Fails with a text naming the type when a name is declared twice.
    bool declare(TypeDeclaration declaration, std::string& error);
    // The type of a text; null with a text when it names nothing or its layout cannot be made (a structure
    // that contains itself, an array bound out of range).
    TypePtr resolve(std::string_view text, std::string& error);
    std::vector<TypeDeclaration> const& declarations() const { return declarations_; }

private:
    TypePtr build(std::string const& text, std::string& error);
    TypePtr build_declared(TypeDeclaration const& declaration, std::string& error);

    std::vector<TypeDeclaration> declarations_;
    std::map<std::string, std::size_t> declared_;  // upper-case name -> index
    std::map<std::string, TypePtr> resolved_;      // upper-case text -> type
    std::vector<std::string> building_;            // texts whose layout is being made, to catch cycles
};

// ASCII upper case, for names that compare without case.
std::string upper_ascii(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);
// The text without blanks at both ends.
std::string_view trimmed(std::string_view text);

}  // namespace PyxSim
