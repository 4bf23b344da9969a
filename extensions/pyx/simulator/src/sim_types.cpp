/*
 * Turns type texts and declarations into Type objects with size, alignment, device id and member
 * offsets. declare only stores a declaration; resolve does the work on first use through build,
 * which parses the text or passes a declared type to build_declared, and both call resolve again
 * for the types inside. Finished types are cached in resolved_, so later lookups share one object,
 * and building_ lists the keys in progress to stop a type that contains itself. A failure gives
 * null with a text in error and is not cached, so the name can still be declared and resolved
 * later.
 */
#include "sim_types.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace PyxSim {

namespace {

// No simulated variable may be larger than this: descriptions are written by hand and by tests.
constexpr uint64_t kMaxTypeSize = 16u * 1024u * 1024u;
constexpr uint32_t kDefaultStringLength = 80;
constexpr uint32_t kPointerSize = 8;

struct BaseRow {
    char const* name;
    uint32_t size;
    Codec codec;
    uint32_t type_id;
    // How many steps of the stored number make one second: 1000 for TIME, 1000000000 for LTIME, 1
    // for DT, and 1 as a filler in rows that hold no time.
    int64_t units_per_second;
};

// Every base type a controller names, with the device data-type id it reports for it.
constexpr BaseRow kBaseTypes[] = {
    {"BOOL", 1, Codec::Bool, 33, 1},
    {"BIT", 1, Codec::Bool, 33, 1},
    {"BIT2", 1, Codec::Signed, 16, 1},
    {"BIT3", 1, Codec::Signed, 16, 1},
    {"BIT4", 1, Codec::Signed, 16, 1},
    {"BIT5", 1, Codec::Signed, 16, 1},
    {"BIT6", 1, Codec::Signed, 16, 1},
    {"BIT7", 1, Codec::Signed, 16, 1},
    {"BIT8", 1, Codec::Unsigned, 17, 1},
    {"BYTE", 1, Codec::Unsigned, 17, 1},
    {"USINT", 1, Codec::Unsigned, 17, 1},
    {"UINT8", 1, Codec::Unsigned, 17, 1},
    {"SINT", 1, Codec::Signed, 16, 1},
    {"INT8", 1, Codec::Signed, 16, 1},
    {"WORD", 2, Codec::Unsigned, 18, 1},
    {"UINT", 2, Codec::Unsigned, 18, 1},
    {"UINT16", 2, Codec::Unsigned, 18, 1},
    {"INT", 2, Codec::Signed, 2, 1},
    {"INT16", 2, Codec::Signed, 2, 1},
    {"INT24", 3, Codec::Signed, 257, 1},
    {"UINT24", 3, Codec::Unsigned, 258, 1},
    {"DWORD", 4, Codec::Unsigned, 19, 1},
    {"UDINT", 4, Codec::Unsigned, 19, 1},
    {"UINT32", 4, Codec::Unsigned, 19, 1},
    {"HRESULT", 4, Codec::Unsigned, 19, 1},
    {"DINT", 4, Codec::Signed, 3, 1},
    {"INT32", 4, Codec::Signed, 3, 1},
    {"INT40", 5, Codec::Signed, 259, 1},
    {"UINT40", 5, Codec::Unsigned, 260, 1},
    {"INT48", 6, Codec::Signed, 261, 1},
    {"UINT48", 6, Codec::Unsigned, 262, 1},
    {"INT56", 7, Codec::Signed, 263, 1},
    {"UINT56", 7, Codec::Unsigned, 264, 1},
    {"LWORD", 8, Codec::Unsigned, 21, 1},
    {"ULINT", 8, Codec::Unsigned, 21, 1},
    {"UINT64", 8, Codec::Unsigned, 21, 1},
    {"LINT", 8, Codec::Signed, 20, 1},
    {"INT64", 8, Codec::Signed, 20, 1},
    {"REAL", 4, Codec::Real32, 4, 1},
    {"REAL32", 4, Codec::Real32, 4, 1},
    {"FLOAT", 4, Codec::Real32, 4, 1},
    {"LREAL", 8, Codec::Real64, 5, 1},
    {"REAL64", 8, Codec::Real64, 5, 1},
    {"DOUBLE", 8, Codec::Real64, 5, 1},
    // Ten bytes that no value is read from.
    {"REAL80", 10, Codec::None, 32, 1},
    {"TIME", 4, Codec::Duration, 265, 1000},
    {"TIME_OF_DAY", 4, Codec::Duration, 265, 1000},
    {"TOD", 4, Codec::Duration, 265, 1000},
    {"LTIME", 8, Codec::Duration, 267, 1000000000},
    {"LTIME_OF_DAY", 8, Codec::Duration, 267, 1000000000},
    {"LTOD", 8, Codec::Duration, 267, 1000000000},
    {"DATE_AND_TIME", 4, Codec::DateTime, 266, 1},
    {"DATE", 4, Codec::DateTime, 266, 1},
    {"DT", 4, Codec::DateTime, 266, 1},
    {"LDATE_AND_TIME", 8, Codec::DateTime, 268, 1000000000},
    {"LDATE", 8, Codec::DateTime, 268, 1000000000},
    {"LDT", 8, Codec::DateTime, 268, 1000000000},
};

// Sizes such as 3 for INT24 or 10 for REAL80 get alignment 1, so those types may start at any
// byte.
uint32_t natural_alignment(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8 ? size : 1; }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Accepts a whole decimal number and nothing after it. The longest int64_t, -9223372036854775808,
// has 20 characters, hence the length limit.
std::optional<int64_t> read_integer(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::string const copy(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    long long const value = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// "a..b" into two numbers.
std::optional<std::pair<int64_t, int64_t>> read_range(std::string_view text) {
    // For -5..5 the dots are at index 2, leaving -5 and 5. Equal bounds are allowed, a lower bound
    // above the upper one is not.
    std::size_t const dots = text.find("..");
    if (dots == std::string_view::npos) return std::nullopt;
    std::optional<int64_t> const lower = read_integer(text.substr(0, dots));
    std::optional<int64_t> const upper = read_integer(text.substr(dots + 2));
    if (!lower || !upper || *lower > *upper) return std::nullopt;
    return std::make_pair(*lower, *upper);
}

// round_up(5, 4) is (5 + 3) / 4 * 4 = 8, and a multiple stays as it is. The alignment must not be
// 0.
uint64_t round_up(uint64_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::shared_ptr<Type> base_type(BaseRow const& row, std::string name) {
    auto type = std::make_shared<Type>();
    type->name = std::move(name);
    type->kind = TypeKind::Base;
    type->size = row.size;
    type->alignment = natural_alignment(row.size);
    type->codec = row.codec;
    type->type_id = row.type_id;
    type->units_per_second = row.units_per_second;
    return type;
}

}  // namespace

// Compares case exactly, unlike the lookup of type names, and the first of several equal names
// wins.
std::string const* find_attribute(Attributes const& attributes, std::string_view name) {
    for (Attribute const& attribute : attributes) {
        if (attribute.name == name) return &attribute.value;
    }
    return nullptr;
}

// Follows aliases to the type behind them. The limit ends the walk after 64 steps, at whatever
// type has been reached.
Type const& Type::resolved() const {
    Type const* type = this;
    for (int depth = 0; type->kind == TypeKind::Alias && type->target && depth < 64; ++depth) type = type->target.get();
    return *type;
}

// BOOL shares its codec and size with BIT, so only the name tells them apart. An alias of BIT
// counts as BIT.
bool Type::is_bit() const {
    Type const& type = resolved();
    return type.kind == TypeKind::Base && type.codec == Codec::Bool && equal_ignoring_case(type.name, "BIT");
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

TypeTable::TypeTable() {
    // Keys are taken as written, so the names in kBaseTypes must be in upper case for resolve to
    // find them.
    for (BaseRow const& row : kBaseTypes) resolved_[row.name] = base_type(row, row.name);
}

// Member types are not looked up here, so declarations may come in any order, and an unknown
// member type shows up only in resolve.
bool TypeTable::declare(TypeDeclaration declaration, std::string& error) {
    std::string const key = upper_ascii(trimmed(declaration.name));
    if (key.empty()) {
        error = "a type without a name";
        return false;
    }
    if (declared_.count(key) != 0 || resolved_.count(key) != 0) {
        error = "type '" + declaration.name + "' is declared twice or names a base type";
        return false;
    }
    declared_[key] = declarations_.size();
    declarations_.push_back(std::move(declaration));
    return true;
}

// The key is the trimmed text in upper case, so int and INT give one object. Inner spaces count:
// ARRAY[0..1] OF INT and ARRAY [0..1] OF INT are cached apart.
TypePtr TypeTable::resolve(std::string_view text, std::string& error) {
    std::string const written(trimmed(text));
    std::string const key = upper_ascii(written);
    if (auto const found = resolved_.find(key); found != resolved_.end()) return found->second;
    // The stack holds the types around this one: a struct A with a member of type ARRAY [0..1] OF
    // A comes back to A here and fails rather than recursing without end.
    if (std::find(building_.begin(), building_.end(), key) != building_.end()) {
        error = "type '" + written + "' contains itself";
        return nullptr;
    }
    building_.push_back(key);
    TypePtr type = build(written, error);
    // Popped on failure too, or the next lookup of this text would be taken for a cycle.
    building_.pop_back();
    if (type) {
        if (type->size > kMaxTypeSize) {
            error = "type '" + written + "' is larger than 16 MiB";
            return nullptr;
        }
        resolved_[key] = type;
    }
    return type;
}

TypePtr TypeTable::build(std::string const& text, std::string& error) {
    std::string_view const view(text);
    for (auto const& [prefix, kind] : {std::pair{std::string_view("POINTER TO "), TypeKind::Pointer},
                                       std::pair{std::string_view("REFERENCE TO "), TypeKind::Reference}}) {
        if (!starts_with(view, prefix)) continue;
        auto type = std::make_shared<Type>();
        type->name = text;
        type->kind = kind;
        type->size = kPointerSize;
        type->alignment = kPointerSize;
        type->type_id = 21;
        type->target_text = std::string(trimmed(view.substr(prefix.size())));
        std::string const target_key = upper_ascii(type->target_text);
        // A struct NODE may hold a POINTER TO NODE. NODE is then in building_, so target stays
        // null and target_text alone names it; resolving it here would fail as a cycle.
        if (std::find(building_.begin(), building_.end(), target_key) == building_.end()) {
            type->target = resolve(type->target_text, error);
            if (!type->target) return nullptr;
        }
        return type;
    }
    if (starts_with(view, "ARRAY")) {
        std::size_t const open = view.find('[');
        std::size_t const close = view.find(']');
        // upper_ascii keeps the length, so the position also fits view. Starting at the first ']'
        // finds the outer OF first: ARRAY [0..1] OF ARRAY [0..2] OF INT leaves the inner array for
        // resolve.
        std::size_t const of = upper_ascii(view).find(" OF ", close == std::string_view::npos ? 0 : close);
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            of == std::string::npos) {
            error = "array type '" + text + "' is not 'ARRAY [a..b, ...] OF type'";
            return nullptr;
        }
        auto type = std::make_shared<Type>();
        type->name = text;
        type->kind = TypeKind::Array;
        std::string_view dims = view.substr(open + 1, close - open - 1);
        uint64_t count = 1;
        while (!dims.empty()) {
            std::size_t const comma = dims.find(',');
            std::optional<std::pair<int64_t, int64_t>> const range = read_range(dims.substr(0, comma));
            if (!range || range->first < INT32_MIN || range->second > INT32_MAX) {
                error = "array type '" + text + "' has a bad dimension";
                return nullptr;
            }
            type->dimensions.push_back({static_cast<int32_t>(range->first), static_cast<int32_t>(range->second)});
            count *= type->dimensions.back().count();
            // Checked after each dimension, so count is at most 16 Mi before the next
            // multiplication and the 64-bit product does not overflow.
            if (count > kMaxTypeSize) {
                error = "array type '" + text + "' is larger than 16 MiB";
                return nullptr;
            }
            dims = comma == std::string_view::npos ? std::string_view() : dims.substr(comma + 1);
        }
        if (type->dimensions.empty()) {
            error = "array type '" + text + "' has no dimension";
            return nullptr;
        }
        type->target = resolve(view.substr(of + 4), error);
        if (!type->target) return nullptr;
        // BIT elements are packed eight to a byte: 10 of them take (10 + 7) / 8 = 2 bytes, while
        // 10 INT take 20.
        uint64_t const size = type->target->is_bit() ? (count + 7) / 8 : count * type->target->size;
        if (size > kMaxTypeSize) {
            error = "array type '" + text + "' is larger than 16 MiB";
            return nullptr;
        }
        type->size = static_cast<uint32_t>(size);
        type->alignment = type->target->alignment;
        type->type_id = type->target->type_id;
        return type;
    }
    for (auto const& [name, kind] : {std::pair{std::string_view("WSTRING"), TypeKind::WString},
                                     std::pair{std::string_view("STRING"), TypeKind::String}}) {
        if (!starts_with(view, name)) continue;
        std::string_view rest = trimmed(view.substr(name.size()));
        uint64_t length = kDefaultStringLength;
        if (!rest.empty()) {
            // A name that merely begins like a string type, such as STRINGLIST, falls through to
            // the declared names.
            if (rest.size() < 3 || (rest.front() != '(' && rest.front() != '[') ||
                rest.back() != (rest.front() == '(' ? ')' : ']')) {
                continue;
            }
            std::optional<int64_t> const given = read_integer(rest.substr(1, rest.size() - 2));
            if (!given || *given < 1 || *given > 1024 * 1024) {
                error = "string type '" + text + "' has a bad length";
                return nullptr;
            }
            length = static_cast<uint64_t>(*given);
        }
        auto type = std::make_shared<Type>();
        type->name = text;
        type->kind = kind;
        type->string_length = static_cast<uint32_t>(length);
        // Room for a terminator: STRING(10) takes 11 bytes and WSTRING(10), with two bytes a
        // character, 22.
        type->size = static_cast<uint32_t>(kind == TypeKind::String ? length + 1 : 2 * length + 2);
        type->alignment = kind == TypeKind::String ? 1 : 2;
        type->type_id = kind == TypeKind::String ? 30 : 31;
        return type;
    }
    std::string const key = upper_ascii(text);
    if (auto const declared = declared_.find(key); declared != declared_.end()) {
        // The reference stays valid through the recursion because nothing under resolve adds to
        // declarations_.
        return build_declared(declarations_[declared->second], error);
    }
    // A subrange: a base type and "(lower..upper)".
    if (std::size_t const open = text.find('('); open != std::string::npos && text.back() == ')') {
        // INT(0..100) splits into INT and 0..100. The part before the bracket must be a base type,
        // so a subrange of an alias or enumeration is reported as unknown.
        auto const base = resolved_.find(upper_ascii(trimmed(std::string_view(text).substr(0, open))));
        std::optional<std::pair<int64_t, int64_t>> const range =
            read_range(std::string_view(text).substr(open + 1, text.size() - open - 2));
        if (base != resolved_.end() && base->second->kind == TypeKind::Base && range) {
            // Copied, so that the range is not set on the shared base type.
            auto type = std::make_shared<Type>(*base->second);
            type->name = text;
            type->subrange = range;
            return type;
        }
    }
    error = "unknown type '" + text + "'";
    return nullptr;
}

// Methods and properties are copied as they are; their type texts are not resolved here, so a bad
// one does not fail the declaration.
TypePtr TypeTable::build_declared(TypeDeclaration const& declaration, std::string& error) {
    auto type = std::make_shared<Type>();
    type->name = declaration.name;
    type->attributes = declaration.attributes;
    type->comment = declaration.comment;
    type->methods = declaration.methods;
    type->properties = declaration.properties;
    if (declaration.kind == "alias" || declaration.kind == "enum") {
        // An alias or enumeration without a base type is an INT and takes 2 bytes.
        std::string const base_text = declaration.type_text.empty() ? "INT" : declaration.type_text;
        type->target = resolve(base_text, error);
        if (!type->target) return nullptr;
        type->kind = declaration.kind == "alias" ? TypeKind::Alias : TypeKind::Enum;
        type->size = type->target->size;
        type->alignment = type->target->alignment;
        type->type_id = type->target->type_id;
        type->codec = type->target->resolved().codec;
        type->enum_values = declaration.enum_values;
        // Looks through aliases, so an enumeration over an alias of DINT passes while one over
        // BOOL or REAL fails.
        if (type->kind == TypeKind::Enum && type->target->resolved().codec != Codec::Signed &&
            type->target->resolved().codec != Codec::Unsigned) {
            error = "enumeration '" + declaration.name + "' needs an integer base type";
            return nullptr;
        }
        return type;
    }
    if (declaration.kind != "struct" && declaration.kind != "union" && declaration.kind != "function_block") {
        error = "type '" + declaration.name + "' has no kind of struct, union, function_block, alias or enum";
        return nullptr;
    }
    type->kind = declaration.kind == "struct"  ? TypeKind::Struct
                 : declaration.kind == "union" ? TypeKind::Union
                                               : TypeKind::FunctionBlock;
    // The furthest byte a member reaches, which with given offsets or in a union need not be that
    // of the last member.
    uint64_t end = 0;
    // The next free bit: BIT members take consecutive bits, any other member starts at the next free byte.
    uint64_t next_bit = 0;
    uint32_t alignment = 1;
    for (std::size_t i = 0; i < declaration.members.size(); ++i) {
        Member member = declaration.members[i];
        member.type = resolve(member.type_text, error);
        if (!member.type) {
            error = "member '" + member.name + "' of '" + declaration.name + "': " + error;
            return nullptr;
        }
        alignment = std::max(alignment, member.type->alignment);
        bool const bit = member.type->is_bit();
        uint64_t first_bit = 0;
        // Members of a union share bit 0, and given offsets are not looked at.
        if (type->kind == TypeKind::Union) {
            first_bit = 0;
        } else if (declaration.member_offset_given[i]) {
            // A given offset counts bits for a BIT member and bytes for any other: 10 means byte
            // 1, bit 2 for a BIT, and byte 10 otherwise. Widening first keeps the product from
            // wrapping in 32 bits.
            first_bit = bit ? uint64_t{member.offset} : uint64_t{member.offset} * 8;
        } else {
            // After two BIT members next_bit is 2. A DINT then goes to byte (2 + 7) / 8 = 1,
            // rounded up to 4, so first_bit is 32.
            first_bit = bit ? next_bit : round_up((next_bit + 7) / 8, member.type->alignment) * 8;
        }
        if (first_bit / 8 > kMaxTypeSize) {
            error = "type '" + declaration.name + "' is larger than 16 MiB";
            return nullptr;
        }
        member.offset = static_cast<uint32_t>(first_bit / 8);
        member.bit = bit ? static_cast<int32_t>(first_bit % 8) : -1;
        // For a DINT at byte 4 this is (4 + 4) * 8 = 64, and end becomes 8.
        next_bit = bit ? first_bit + 1 : (first_bit / 8 + member.type->size) * 8;
        end = std::max(end, (next_bit + 7) / 8);
        type->members.push_back(std::move(member));
    }
    type->alignment = alignment;
    // A given size is taken unrounded and may leave spare bytes at the end. Otherwise the end is
    // rounded up to the strictest member, so that array elements stay aligned: an end of 9 with
    // alignment 4 gives 12.
    uint64_t const size = declaration.size ? *declaration.size : round_up(end, alignment);
    if (size < end || size > kMaxTypeSize) {
        error = "type '" + declaration.name + "' has a size that does not hold its members";
        return nullptr;
    }
    type->size = static_cast<uint32_t>(size);
    return type;
}

}  // namespace PyxSim
