/*
 * Pins down the helpers that turn PLC type names, ids and sizes into what the extension works
 * with: value kinds, byte sizes, flag suffixes, string lengths, pointer marks and range borders.
 * Most tests run a table of cases through one function and stream the row's text or id into the
 * failure message, so a failing row is named and the rows after it still run. Expected values are
 * spelled out as literals, so a changed id or size shows up here as a failing row. The last test
 * instead compares the name tables with the definitions file on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base_types.h"
#include "datatype_checks.h"
#include "json_values.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::ValueType;

// Put into the output parameters before a call. A value of 0 could not tell "left alone" from
// "written with 0", and 0x7777 is neither a kind nor an id that a row expects to be written.
constexpr uint16_t kUntouchedKind = 0x7777;
constexpr uint32_t kUntouchedId = 0x7777;
constexpr uint32_t kInvalidData = OrvixSrv::PYXERR_DEVICE_INVALIDDATA;

// A type can have a kind without having a name or a fixed size: 30 and 31 are strings whose length
// comes from the type text, so the table gives size 0 and they are not primitive. UINT32 maps to
// Double, which holds its largest value, 4294967295, exactly. Ids that mean nothing here (0, 1,
// 65, 269) must give an empty name, size 0 and Null rather than an error.
TEST(BaseTypes, id_table) {
    struct Case {
        uint32_t id;
        char const* name;
        int size;
        ValueType type;
        bool primitive;
    };
    std::vector<Case> const cases = {
        {0, "", 0, ValueType::Null, false},
        {2, "INT16", 2, ValueType::Int, true},
        {19, "UINT32", 4, ValueType::Double, true},
        {21, "UINT64", 8, ValueType::UInt64, true},
        {30, "", 0, ValueType::String, false},
        {31, "", 0, ValueType::String, false},
        {32, "REAL80", 0, ValueType::Double, false},
        {33, "BIT", 1, ValueType::Bool, true},
        {65, "", 0, ValueType::Null, false},
        {257, "INT24", 3, ValueType::Int, true},
        {262, "UINT48", 6, ValueType::UInt64, true},
        {263, "INT56", 7, ValueType::Int64, true},
        {266, "DATE_AND_TIME", 4, ValueType::DateTime, true},
        {267, "LTIME", 8, ValueType::Timespan, true},
        {1, "", 0, ValueType::Null, false},
        {269, "", 0, ValueType::Null, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(base_type_name(c.id), c.name) << c.id;
        EXPECT_EQ(pyx_type_size(c.id), c.size) << c.id;
        EXPECT_EQ(value_type_of(c.id), c.type) << c.id;
        EXPECT_EQ(is_primitive_pyx_type(c.id), c.primitive) << c.id;
    }
    EXPECT_TRUE(is_structured_kind(6));
    EXPECT_TRUE(is_structured_kind(7));
    EXPECT_FALSE(is_structured_kind(5));
}

// The value kind is both input and output. A Vector passed in survives while the id is still set,
// which is how an array keeps its kind and learns its element type. A return of 0 does not mean
// that a type was found: unknown names also return 0, and only the untouched outputs show it.
TEST(BaseTypes, classify_writes_only_what_it_found_and_only_for_a_fitting_size) {
    struct Case {
        // -1 leaves the size open. INT accepts that, but XINT and pointers do not, because their
        // id follows from the size: a pointer of 8 bytes becomes 21, a reference of 2 bytes
        // becomes 18.
        int64_t size;
        char const* name;
        // A second name that may replace the first. BOOL wins over BYTE and LREAL over an empty
        // name, while USINT keeps its own id 17 although BOOL is offered.
        char const* alternative;
        uint16_t kind_before;
        uint32_t result;
        uint16_t kind;
        uint32_t id;
    };
    uint16_t const vector = static_cast<uint16_t>(ValueType::Vector);
    auto kind = [](ValueType type) { return static_cast<uint16_t>(type); };
    std::vector<Case> const cases = {
        // A known name whose size does not fit writes nothing.
        {4, "INT", nullptr, kUntouchedKind, kInvalidData, kUntouchedKind, kUntouchedId},
        {-1, "INT", nullptr, kUntouchedKind, 0, kind(ValueType::Int), 2},
        {2, "INT(0..100)", nullptr, kUntouchedKind, 0, kind(ValueType::Int), 2},
        {1, "BYTE", "BOOL", kUntouchedKind, 0, kind(ValueType::Bool), 33},
        {1, "BYTE", nullptr, kUntouchedKind, 0, kind(ValueType::Int), 17},
        {1, "USINT", "BOOL", kUntouchedKind, 0, kind(ValueType::Int), 17},
        {-1, "", "LREAL", kUntouchedKind, 0, kind(ValueType::Double), 5},
        {-1, "", nullptr, kUntouchedKind, 0, kUntouchedKind, kUntouchedId},
        // An array of a base type stays an array.
        {-1, "INT", nullptr, vector, 0, vector, 2},
        // XINT and its kin, and pointers, have no 'any' size.
        {-1, "XINT", nullptr, kUntouchedKind, kInvalidData, kUntouchedKind, kUntouchedId},
        {8, "XINT", nullptr, kUntouchedKind, 0, kind(ValueType::Int64), 20},
        {4, "XWORD", nullptr, kUntouchedKind, 0, kind(ValueType::Double), 19},
        {8, "POINTER TO FB_X", nullptr, kUntouchedKind, 0, kind(ValueType::UInt64), 21},
        {2, "REFERENCE TO INT", nullptr, kUntouchedKind, 0, kind(ValueType::Int), 18},
        {-1, "POINTER TO INT", nullptr, kUntouchedKind, kInvalidData, kUntouchedKind, kUntouchedId},
        {123, "BOOL (VAR_IN_OUT)", nullptr, kUntouchedKind, 0, kind(ValueType::Bool), 33},
        {1, "BIT5", nullptr, kUntouchedKind, 0, kind(ValueType::Int), 16},
        {2, "BIT", nullptr, kUntouchedKind, kInvalidData, kUntouchedKind, kUntouchedId},
        {81, "STRING(80)", nullptr, kUntouchedKind, 0, kind(ValueType::String), 30},
        {3, "WSTRING[1]", nullptr, kUntouchedKind, 0, kind(ValueType::String), 31},
        {8, "LTOD", nullptr, kUntouchedKind, 0, kind(ValueType::Timespan), 267},
        {4, "DT", nullptr, kUntouchedKind, 0, kind(ValueType::DateTime), 266},
        // Unknown names are no error and change nothing.
        {10, "REAL80", nullptr, kUntouchedKind, 0, kUntouchedKind, kUntouchedId},
        {-1, "ARRAY [0..9] OF INT", nullptr, kUntouchedKind, 0, kUntouchedKind, kUntouchedId},
        {-1, "FB_Motor", nullptr, kUntouchedKind, 0, kUntouchedKind, kUntouchedId},
        {-1, "INT16X", nullptr, kUntouchedKind, 0, kUntouchedKind, kUntouchedId},
    };
    // Both outputs are set anew for each row, otherwise a result written by one row would hide a
    // missing write in the next.
    for (Case const& c : cases) {
        uint16_t value_type = c.kind_before;
        uint32_t id = kUntouchedId;
        EXPECT_EQ(classify_base_type(c.size, c.name, value_type, id, c.alternative), c.result) << c.name;
        EXPECT_EQ(value_type, c.kind) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    // A null name is refused as invalid data, unlike the empty name in the table, which returns 0.
    // The id stays untouched in both cases.
    uint16_t value_type = kUntouchedKind;
    uint32_t id = kUntouchedId;
    EXPECT_EQ(classify_base_type(-1, nullptr, value_type, id), kInvalidData);
    EXPECT_EQ(id, kUntouchedId);

    // Only id 65 is looked up by name, and only a known name of fitting size replaces it: DWORD
    // with 4 bytes gives 19, with 2 bytes it stays 65. Another id, such as 3, comes back as it was
    // even though the name would fit.
    EXPECT_EQ(resolve_bigtype_id(4, "DWORD", 65), 19u);
    EXPECT_EQ(resolve_bigtype_id(4, "FB_X", 65), 65u);
    EXPECT_EQ(resolve_bigtype_id(2, "DWORD", 65), 65u);
    EXPECT_EQ(resolve_bigtype_id(4, "DWORD", 3), 3u);
}

// The name check is exact: lower case and a trailing space fail. STRING counts as a base type only
// together with its length.
TEST(BaseTypes, names_and_matching) {
    for (char const* name : {"BOOL", "BITARR8", "BIT2", "OZTID", "STRING(80)", "LTOD", "WORD", "UINT56"}) {
        EXPECT_TRUE(is_base_type_name(name)) << name;
    }
    for (char const* name : {"INT48", "UINT48", "STRING", "WSTRING", "bool", "INT "}) {
        EXPECT_FALSE(is_base_type_name(name)) << name;
    }
    // A length in round or square brackets is ignored for STRING and WSTRING, but not for other
    // names: INT[2] does not match INT, nor does BYTE (x) match BYTE.
    EXPECT_TRUE(name_matches("STRING(80)", "STRING"));
    EXPECT_TRUE(name_matches("STRING[80]", "STRING"));
    EXPECT_TRUE(name_matches("WSTRING[80]", "WSTRING"));
    EXPECT_TRUE(name_matches("STRING", "STRING"));
    EXPECT_FALSE(name_matches("INT16", "INT"));
    EXPECT_FALSE(name_matches("BYTE (x)", "BYTE"));
    EXPECT_FALSE(name_matches("INT[2]", "INT"));
}

// Bit 0 of the flags stands for ReadOnly and bit 1 for ShowRecursively. The suffixes already
// present are taken off before the new ones are added, so the flags replace the old state: "INT
// ShowRecursively" with 1 ends as "INT ReadOnly".
TEST(BaseTypes, flag_suffixes) {
    EXPECT_EQ(with_type_flags("INT ShowRecursively", 1), "INT ReadOnly");
    EXPECT_EQ(with_type_flags("INT", 3), "INT ReadOnly ShowRecursively");
    EXPECT_EQ(with_type_flags("INT ReadOnly ShowRecursively", 2), "INT ShowRecursively");
    EXPECT_EQ(with_type_flags("INT", 0), "INT");
    EXPECT_EQ(without_type_flags("INT ReadOnly ShowRecursively"), "INT");
    EXPECT_EQ(without_type_flags("INT ShowRecursively"), "INT");
    // Each suffix is tried once, in its order: " ReadOnly" goes, then " ShowRecursively".
    EXPECT_EQ(without_type_flags("INT ShowRecursively ReadOnly"), "INT");
    EXPECT_EQ(without_type_flags("INT ReadOnly ReadOnly"), "INT ReadOnly");
    // The text is what follows the type name, with its leading blank. The empty remainder is
    // accepted, but ShowRecursively without ReadOnly before it is not.
    for (char const* text : {"", " ReadOnly", " ReadOnly ShowRecursively"}) EXPECT_TRUE(is_type_flag_suffix(text));
    for (char const* text : {" ShowRecursively", "ReadOnly", "X ReadOnly"}) EXPECT_FALSE(is_type_flag_suffix(text));
}

// The length is in bytes and includes the terminator: 80 characters give 81 bytes for id 30, and
// (80 + 1) * 2 = 162 for id 31. The result must fit in 32 bits. 4294967294 + 1 is the last narrow
// length that does; for wide strings 2147483647 would give exactly 2^32 and yields no length.
// Empty brackets count as 0 characters, leaving the terminator.
TEST(BaseTypes, string_lengths_never_wrap) {
    struct Case {
        char const* text;
        uint32_t id;
        std::optional<uint64_t> length;
    };
    std::vector<Case> const cases = {
        {"STRING(80)", 30, 81},
        {"WSTRING(80)", 31, 162},
        {"STRING[255]", 30, 256},
        {"STRING(80) ReadOnly", 30, 81},
        {"INT", 30, std::nullopt},
        {"STRING", 30, std::nullopt},
        {"STRING()", 30, 1},
        {"STRING(4294967294)", 30, 4294967295u},
        {"STRING(4294967295)", 30, std::nullopt},
        {"WSTRING(2147483646)", 31, 4294967294u},
        {"WSTRING(2147483647)", 31, std::nullopt},
        {"STRING(99999999999999999999999)", 30, std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(string_type_length(c.text, c.id), c.length) << c.text;
}

// The prefix includes its trailing blank, so "POINTER TOINT" is a plain name with flag 1. Only the
// start of the text counts: an array of pointers is not itself a pointer.
TEST(BaseTypes, indirection_prefixes) {
    EXPECT_EQ(indirection_flags_of("REFERENCE TO INT"), 2u);
    EXPECT_EQ(indirection_flags_of("POINTER TO INT"), 4u);
    EXPECT_EQ(indirection_flags_of("INT"), 1u);
    EXPECT_EQ(indirection_flags_of("POINTER TOINT"), 1u);
    EXPECT_TRUE(is_pointer_or_reference_text("REFERENCE TO X"));
    EXPECT_FALSE(is_pointer_or_reference_text("ARRAY [0..1] OF POINTER TO X"));

    struct Case {
        char const* text;
        char const* target;
        // One mark for each prefix removed, outermost first: "^" for a pointer and "`" for a
        // reference.
        char const* marks;
        bool matched;
        // What is left of the text. It is empty when prefixes were removed down to the target, and
        // also when a different type was reached, so it has to be read together with the matched
        // flag. With no prefix to remove it is the whole text.
        char const* rest;
    };
    std::vector<Case> const cases = {
        {"POINTER TO POINTER TO FB_X", "FB_X", "^^", true, ""},
        {"REFERENCE TO POINTER TO INT", "INT", "`^", true, ""},
        // Compared with itself, a pointer text loses only its first prefix.
        {"POINTER TO INT", "POINTER TO INT", "^", false, "INT"},
        {"POINTER TO POINTER TO INT", "POINTER TO POINTER TO INT", "^", false, "POINTER TO INT"},
        {"FB_X", "FB_X", "", true, "FB_X"},
        {"POINTER TO FB_Y", "FB_X", "^", false, ""},
    };
    for (Case const& c : cases) {
        TypeDereference const result = dereference_type_text(c.text, c.target);
        EXPECT_EQ(result.marks, c.marks) << c.text;
        EXPECT_EQ(result.matched, c.matched) << c.text;
        EXPECT_EQ(result.rest, c.rest) << c.text;
    }
    EXPECT_EQ(dereference_marks("REFERENCE TO POINTER TO INT", "INT"), "`^");
}

TEST(BaseTypes, small_checks) {
    for (char const* text : {"BIT2", "BIT7"}) EXPECT_FALSE(is_supported_bit_type(text)) << text;
    for (char const* text : {"BIT", "BIT8", "BIT9", "BITS", "BIT22"}) EXPECT_TRUE(is_supported_bit_type(text)) << text;
    // Up to 2^53 - 1 each integer has a double of its own; 2^53 is already shared with 2^53 + 1
    // after rounding. INT64_MIN is tested because it has no positive counterpart in 64 bits, so a
    // range check that negates its input would overflow.
    EXPECT_TRUE(fits_in_double((int64_t{1} << 53) - 1));
    EXPECT_TRUE(fits_in_double(-((int64_t{1} << 53) - 1)));
    EXPECT_FALSE(fits_in_double(int64_t{1} << 53));
    EXPECT_FALSE(fits_in_double(INT64_MIN));
    // Flag 0x20 makes the count one of bits, rounded up to whole bytes: 9 bits need 2 bytes.
    // Without it, 9 is already in bytes. For 0xFFFFFFFF bits the rounding must not be done in 32
    // bits, where adding 7 would wrap to 6 and give 0 bytes.
    EXPECT_EQ(size_in_bytes(0x20, 9), 2u);
    EXPECT_EQ(size_in_bytes(0, 9), 9u);
    EXPECT_EQ(size_in_bytes(0x20, 0xFFFFFFFFu), 0x20000000u);
    EXPECT_EQ(property_accessor_kind("__getSpeed"), 3);
    EXPECT_EQ(property_accessor_kind("__setSpeed"), 5);
    EXPECT_EQ(property_accessor_kind("getSpeed"), 0);
}

// Range borders are read from the type name and kept as text attributes. A pointer's type text
// loses its prefix only when it equals the type's own name; an alias such as P_INT keeps the full
// text.
TEST(BaseTypes, upload_normalisation) {
    DatatypeData subrange;
    subrange.name = "INT (0..100)";
    subrange.data_type_id = 2;
    apply_subrange_borders(subrange);
    // Fatal on failure, since the next line dereferences the border.
    ASSERT_TRUE(subrange.attributes.lower_border());
    EXPECT_EQ(subrange.attributes.lower_border()->get(), "0");
    EXPECT_EQ(subrange.attributes.upper_border()->get(), "100");

    // No borders for INT56, for arrays, for types that have one, or for names without a range.
    struct Case {
        char const* name;
        uint32_t id;
        bool array;
        bool bordered;
    };
    for (Case const& c : {Case{"INT56 (0..1)", 263, false, false}, Case{"INT (0..1)", 2, true, false},
                          Case{"INT (0..1)", 2, false, true}, Case{"INT (0)", 2, false, false},
                          Case{"INT (", 2, false, false}, Case{"INT (0..", 2, false, false}}) {
        DatatypeData data;
        data.name = c.name;
        data.data_type_id = c.id;
        if (c.array) data.array_info.dimensions.push_back({0, 2});
        if (c.bordered) data.attributes.add("UpperBorder", "7");
        // Comparing the count shows that neither border was added. In the row that already has an
        // UpperBorder, a missing lower one is not filled in either.
        std::size_t const before = data.attributes.count();
        apply_subrange_borders(data);
        EXPECT_EQ(data.attributes.count(), before) << c.name;
    }

    DatatypeData pointer;
    pointer.name = "POINTER TO INT";
    pointer.type_name = "POINTER TO INT";
    pointer.flags = DatatypeFlag::kPointer;
    normalize_type_texts(pointer);
    EXPECT_EQ(pointer.type_name, "INT");
    DatatypeData named;
    named.name = "P_INT";
    named.type_name = "POINTER TO INT";
    named.flags = DatatypeFlag::kPointer;
    normalize_type_texts(named);
    EXPECT_EQ(named.type_name, "POINTER TO INT");
}

// Every name a symbol schema refers to under "orvix:general#/definitions/" has a definition in the file the
// server ships: a missing one leaves the symbol's schema with an unresolved reference, and its writes refused.
TEST(BaseTypes, general_definitions_hold_every_name_the_schemas_refer_to) {
    std::ifstream file(ORVIX_GENERAL_DEFINITIONS, std::ios::binary);
    // Stops here if the file cannot be opened, so that a wrong path is not reported as a list of
    // missing names.
    ASSERT_TRUE(file) << ORVIX_GENERAL_DEFINITIONS;
    std::ostringstream text;
    text << file.rdbuf();
    OrvixSrv::Value const document = OrvixSrv::Testing::json_value(text.str());
    OrvixSrv::ConstValueRef const definitions = OrvixSrv::ConstValueRef(document)["definitions"];
    std::vector<std::string> names = {"String", "BINARY", "VOID"};
    for (char const* name : base_type_names()) names.emplace_back(name);
    // Ids without a name are gaps in the numbering and are skipped. A name may enter the list
    // twice, which only repeats its lookup.
    for (uint32_t id = 0; id <= PyxTypeId::kLDateAndTime; ++id) {
        if (!base_type_name(id).empty()) names.push_back(base_type_name(id));
    }
    for (std::string const& name : names) EXPECT_TRUE(definitions.contains(name)) << name;
}

}  // namespace
}  // namespace OrvixPyx
