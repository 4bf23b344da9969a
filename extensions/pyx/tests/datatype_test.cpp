/*
 * Checks how types are described and what they answer once built. The tests fill an editable
 * DatatypeData and construct a Datatype from it, which keeps the given flag bits, adds derived
 * ones and works out a sorted member order for lookups by name. Data can also come from a base
 * type name or from an existing Datatype, and then be changed and built again. The remaining tests
 * cover array bounds, accessors, method parameters, byte swapping, the checks between an alias and
 * its target, and the handle states of a SymbolInfo. No cache or runtime is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatype.h"
#include "datatype_checks.h"
#include "pyx/pyx_result_codes.h"
#include "symbol_info.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::ValueType;

uint16_t kind_of(ValueType type) { return static_cast<uint16_t>(type); }

// The INT type and the size 2 are filler; the tests look at member names or at whether there are
// members at all.
DatatypeMember member_named(std::string name, uint32_t offset = 0) {
    return DatatypeMember(std::move(name), "INT", offset, 2, "", PlcAttributes());
}

// The set and clear lists hold bit positions in flags(), not masks. Bits in neither list are left
// unchecked, so a row names just those that matter to its case.
TEST(Datatype, derived_bits_follow_the_builder) {
    struct Case {
        char const* what;
        DatatypeData data;
        std::vector<uint32_t> set;
        std::vector<uint32_t> clear;
    };
    // Lets a table row start from the default data and change a few fields within one expression.
    auto with = [](auto edit) {
        DatatypeData data;
        edit(data);
        return data;
    };
    std::vector<Case> const cases = {
        {"pointer and reference",
         with([](DatatypeData& d) {
             // 0x6 sets bits 1 and 2 and drops the default 8. The structure with its member is
             // there to show that indirection wins: bit 25 stays clear.
             d.flags = 0x6;
             d.kind = kind_of(ValueType::Struct);
             d.members.push_back(member_named("a"));
         }),
         {19, 20, 21},
         {25}},
        {"array of references", with([](DatatypeData& d) { d.flags = 0x20; }), {19, 21}, {20}},
        {"enumeration of 2 bytes",
         with([](DatatypeData& d) {
             // The size decides here: 2 bytes set bit 18, while the same enumeration with 8 bytes
             // leaves it clear.
             d.size = 2;
             d.enum_values.push_back({1, "On"});
         }),
         {18},
         {}},
        {"enumeration of 8 bytes",
         with([](DatatypeData& d) {
             d.size = 8;
             d.enum_values.push_back({1, "On"});
         }),
         {},
         {18}},
        {"BIT",
         with([](DatatypeData& d) {
             // Name and type id match a single BIT, which sets bit 30. BIT2 with id 65 must not
             // set it, and neither must an array of BIT.
             d.name = "BIT";
             d.data_type_id = 33;
         }),
         {30},
         {}},
        {"BIT2",
         with([](DatatypeData& d) {
             d.name = "BIT2";
             d.data_type_id = 65;
         }),
         {},
         {30}},
        {"array of BIT",
         with([](DatatypeData& d) {
             d.name = "BIT";
             d.data_type_id = 33;
             d.kind = kind_of(ValueType::Vector);
             d.flags |= DatatypeFlag::kBitArray;
         }),
         {},
         {30, 25}},
        {"array of structures",
         with([](DatatypeData& d) {
             // An array whose elements have type id 65 gets bit 25 even without members. A type of
             // kind Map with no members does not.
             d.kind = kind_of(ValueType::Vector);
             d.data_type_id = 65;
         }),
         {25},
         {}},
        {"structure with members",
         with([](DatatypeData& d) {
             d.data_type_id = 65;
             d.members.push_back(member_named("a"));
         }),
         {25},
         {}},
        {"structure without members", with([](DatatypeData& d) { d.kind = kind_of(ValueType::Map); }), {}, {25}},
        {"declared, aliases",
         with([](DatatypeData& d) {
             // The declared mark and the five flag bits 4, 7, 14, 15 and 17 go in, and six derived
             // bits come out. Bits 19 and 24 have to stay clear.
             d.is_declared = 1;
             d.flags |= 0x10 | 0x80 | 0x4000 | 0x8000 | 0x20000;
         }),
         {22, 23, 26, 27, 28, 29},
         {19, 24}},
    };
    for (Case const& c : cases) {
        Datatype const type(c.data);
        for (uint32_t bit : c.set) EXPECT_NE(type.flags() & (1u << bit), 0u) << c.what << " bit " << bit;
        for (uint32_t bit : c.clear) EXPECT_EQ(type.flags() & (1u << bit), 0u) << c.what << " bit " << bit;
        // Deriving may add bits but must not drop one that was given.
        EXPECT_EQ(type.flags() & c.data.flags, c.data.flags) << c.what << ": own bits kept";
    }

    DatatypeData array_of_references;
    // Flag 0x20 makes the elements indirect. The pointer below is indirect itself, which is a
    // different question and must answer false.
    array_of_references.flags = 0x20;
    EXPECT_TRUE(Datatype(array_of_references).is_element_indirect());
    DatatypeData pointer;
    pointer.flags = 0x4;
    EXPECT_FALSE(Datatype(pointer).is_element_indirect());
    DatatypeData aliases;
    aliases.flags = 0x80;
    EXPECT_TRUE(Datatype(aliases).is_classified_alias());
    EXPECT_FALSE(Datatype().is_classified_alias());
    EXPECT_EQ(Datatype().flags(), 8u);
}

TEST(Datatype, a_variant_keeps_every_derived_bit_of_its_source) {
    DatatypeData structure;
    structure.data_type_id = 65;
    structure.is_declared = 1;
    structure.members.push_back(member_named("a"));
    Datatype const source(structure);
    ASSERT_TRUE(source.is_structured());
    // The data taken from a built type already holds the derived bits as its own flags, which is
    // why the variant can keep them.
    DatatypeData variant = DatatypeData::from_datatype(source);
    EXPECT_EQ(variant.is_declared, 1);
    EXPECT_EQ(variant.flags, source.flags());
    // Without its members the type would lose a reason to count as structured. It still does,
    // because given bits survive construction.
    variant.members.clear();
    Datatype const rebuilt(variant);
    EXPECT_TRUE(rebuilt.is_structured());
    EXPECT_TRUE(rebuilt.is_declared());
    EXPECT_EQ(DatatypeData::from_datatype(rebuilt).members.size(), 0u);
}

TEST(Datatype, from_base_type_name) {
    struct Case {
        char const* text;
        uint32_t result;
        uint32_t id;
        uint32_t size;
        ValueType kind;
    };
    // The size includes the terminator: STRING defaults to 80 characters, so 81 bytes, and
    // WSTRING(10) takes (10 + 1) * 2 = 22. STRING(4294967294) just fits into 32 bits; one
    // character more would need 4294967296, as would WSTRING(2147483647) with 2147483648 * 2.
    std::vector<Case> const cases = {
        {"STRING", 0, 30, 81, ValueType::String},
        {"WSTRING(10)", 0, 31, 22, ValueType::String},
        {"STRING(80)", 0, 30, 81, ValueType::String},
        {"STRING(4294967294)", 0, 30, 4294967295u, ValueType::String},
        {"LREAL", 0, 5, 8, ValueType::Double},
        {"DT", 0, 266, 4, ValueType::DateTime},
        // Not a base type: no id, no size, but no failure either.
        {"FB_Motor", 0, 0, 0, ValueType::Null},
        {"XINT", OrvixSrv::PYXERR_DEVICE_INVALIDDATA, 0, 0, ValueType::Null},
        // A length that does not fit the size is refused instead of wrapped.
        {"STRING(4294967295)", OrvixSrv::PYXERR_DEVICE_INVALIDDATA, 0, 0, ValueType::Null},
        {"WSTRING(2147483647)", OrvixSrv::PYXERR_DEVICE_INVALIDDATA, 0, 0, ValueType::Null},
        {"STRING(99999999999999999999)", OrvixSrv::PYXERR_DEVICE_INVALIDDATA, 0, 0, ValueType::Null},
    };
    for (Case const& c : cases) {
        DatatypeData data;
        // A stale name shows that the output is reset. After a failure the data must equal a
        // default one, not keep parts of the text or the old name.
        data.name = "left over";
        EXPECT_EQ(DatatypeData::from_base_type_name(c.text, data), c.result) << c.text;
        EXPECT_EQ(data.data_type_id, c.id) << c.text;
        EXPECT_EQ(data.size, c.size) << c.text;
        EXPECT_EQ(data.kind, kind_of(c.kind)) << c.text;
        if (c.result != 0) {
            EXPECT_EQ(data, DatatypeData()) << c.text;
        } else {
            EXPECT_EQ(data.name, c.text);
            EXPECT_EQ(data.type_name, c.text);
            // 9 is the default 8 plus bit 0. It also holds for FB_Motor, which succeeds without
            // being a base type.
            EXPECT_EQ(data.flags, 9u);
            EXPECT_TRUE(Datatype(data).is_declared());
        }
    }
}

TEST(Datatype, strip_indirection_prefix_for_base_pointers_only) {
    DatatypeData pointer;
    pointer.name = "POINTER TO INT";
    pointer.type_name = "POINTER TO INT";
    // The size picks the integer that holds the address: 8 bytes give UInt64 and type id 21. The
    // name is left alone, and just type_name loses its prefix.
    pointer.size = 8;
    pointer.flags = DatatypeFlag::kPointer;
    pointer.strip_indirection_prefix();
    EXPECT_EQ(pointer.type_name, "INT");
    EXPECT_EQ(pointer.data_type_id, 21u);
    EXPECT_EQ(pointer.kind, kind_of(ValueType::UInt64));

    // The copy comes from the pointer already stripped, so name, type name, flag and size are set
    // again before the call.
    DatatypeData reference = pointer;
    reference.name = "REFERENCE TO LREAL";
    reference.type_name = reference.name;
    reference.flags = DatatypeFlag::kReference;
    reference.size = 4;
    reference.strip_indirection_prefix();
    EXPECT_EQ(reference.type_name, "LREAL");

    // A size that does not classify leaves the text.
    DatatypeData odd = pointer;
    // Stripping left the name untouched, so the prefixed text can be restored from it.
    odd.type_name = odd.name;
    odd.size = 3;
    odd.strip_indirection_prefix();
    EXPECT_EQ(odd.type_name, "POINTER TO INT");
    // The flag decides, not the text: without the pointer flag the prefix stays.
    DatatypeData direct;
    direct.name = "POINTER TO INT";
    direct.type_name = direct.name;
    direct.strip_indirection_prefix();
    EXPECT_EQ(direct.type_name, "POINTER TO INT");
}

TEST(Datatype, lookups_by_name) {
    DatatypeData data;
    data.members = {member_named("zeta"), member_named("alpha"), member_named("alp"), member_named("\xE4rger"),
                    member_named("Beta")};
    data.methods.emplace_back("M_Start", "BOOL", "", 0);
    data.properties.emplace_back("Speed", "LREAL", 0, 8, "", PlcAttributes());
    Datatype const type(data);
    // The order compares unsigned bytes: upper case before lower case, a shorter name before a
    // longer one that begins with it, and 0xE4 last. That gives Beta, alp, alpha, zeta and the
    // name starting with 0xE4. Signed characters would put that last one first.
    EXPECT_EQ(type.member_order(), (std::vector<uint64_t>{4, 2, 1, 0, 3}));

    // A trailing caret or backquote is ignored for methods and properties, but an index after it
    // makes the lookup fail. For members the index is ignored too.
    EXPECT_EQ(type.find_method("M_Start^")->name, "M_Start");
    EXPECT_EQ(type.find_method("M_Start^[1]"), type.methods().end());
    EXPECT_EQ(type.find_method("M_Star"), type.methods().end());
    EXPECT_EQ(type.find_property("Speed`"), type.properties().begin());
    EXPECT_EQ(type.find_property("Speed^[0]"), type.properties().end());
    EXPECT_EQ(type.find_member("alpha^[1]")->name, "alpha");
    // "alph" sorts between alp and alpha, so a search that accepted a shared beginning would
    // return one of them.
    EXPECT_EQ(type.find_member("alph"), type.members().end());
}

TEST(Datatype, parts) {
    ArrayInfo info;
    // A dimension is a lower bound and an element count. One empty dimension makes the whole
    // product 0.
    info.dimensions = {{1, 3}, {0, 0}};
    EXPECT_EQ(info.update_element_count(), 0u);
    info.dimensions = {{-5, 3}, {1, 4}};
    EXPECT_EQ(info.update_element_count(), 12u);
    EXPECT_EQ(info.element_count, 12u);
    // The upper bound is lower bound plus count minus one: -5 + 3 - 1 = -3.
    EXPECT_EQ(info.upper_bound(0), -3);
    // Both values are near or past the 32-bit range, so the sum has to be computed in 64 bits.
    info.dimensions = {{2147483647, 4294967296ull}};
    EXPECT_EQ(info.upper_bound(0), 2147483647ll + 4294967296ll - 1);
    info.dimensions.clear();
    // No dimensions means 0 elements, not the 1 that an empty product would give.
    EXPECT_EQ(info.update_element_count(), 0u);

    PropertyAccessors property("P", "INT", 0, 2, "", PlcAttributes());
    EXPECT_FALSE(property.has_getter());
    // Getter and setter are separate bits, so marking one must not report the other. Together they
    // make 3.
    property.mark_setter();
    EXPECT_TRUE(property.has_setter());
    EXPECT_FALSE(property.has_getter());
    property.mark_getter();
    EXPECT_EQ(property.accessor_flags, 3);

    MethodInfo method("M", "", "", 0);
    method.parameters.emplace_back("a", "INT", "", MethodParameter::kInput, 2);
    EXPECT_FALSE(method.has_output_parameter());
    // A parameter that goes both ways counts as output.
    method.parameters.emplace_back("b", "INT", "", MethodParameter::kInput | MethodParameter::kOutput, 2);
    EXPECT_TRUE(method.has_output_parameter());
    MethodInfo other("N", "BOOL", "c", 7);
    // The swap has to take the parameter list along: the two parameters end up in the other
    // object.
    method.swap(other);
    EXPECT_EQ(method.name, "N");
    EXPECT_EQ(other.parameters.size(), 2u);

    // A swap needs both a type id that allows it, here 18 but not 19 or 3, and the attribute. The
    // attribute may come from the caller or from the type itself.
    DatatypeData word;
    word.data_type_id = 18;
    PlcAttributes swap_word;
    swap_word.add("ZtSwapWord", "");
    EXPECT_FALSE(Datatype(word).needs_byte_swap(PlcAttributes()));
    EXPECT_TRUE(Datatype(word).needs_byte_swap(swap_word));
    word.attributes = swap_word;
    EXPECT_TRUE(Datatype(word).needs_byte_swap(PlcAttributes()));
    word.data_type_id = 19;
    EXPECT_FALSE(Datatype(word).needs_byte_swap(swap_word));
    word.data_type_id = 3;
    EXPECT_FALSE(Datatype(word).needs_byte_swap(swap_word));
}

TEST(Datatype, alias_checks) {
    DatatypeData alias;
    // A name that differs from the type name makes the type an alias; E_Mode names itself and is
    // none.
    alias.name = "T_Alias";
    alias.type_name = "E_Mode";
    DatatypeData target;
    target.name = "E_Mode";
    target.type_name = "E_Mode";
    target.size = 2;
    target.enum_values.push_back({0, "Off"});
    EXPECT_TRUE(is_alias_type(Datatype(alias)));
    EXPECT_FALSE(is_alias_type(Datatype(target)));
    EXPECT_TRUE(alias_lacks_enum_values(Datatype(alias), Datatype(target)));
    EXPECT_FALSE(alias_lacks_members(Datatype(alias), Datatype(target)));

    DatatypeData structure;
    structure.kind = kind_of(ValueType::Struct);
    structure.members.push_back(member_named("a"));
    EXPECT_TRUE(alias_lacks_members(Datatype(alias), Datatype(structure)));
    // Once the alias has a structure kind, the enumeration values of its target are no longer
    // missed.
    alias.kind = kind_of(ValueType::Struct);
    EXPECT_FALSE(alias_lacks_enum_values(Datatype(alias), Datatype(target)));

    DatatypeData pointer = alias;
    // The names still differ, but an indirect type is not an alias, and neither is the array
    // below. As a target, the pointer is recognised.
    pointer.flags = DatatypeFlag::kPointer;
    EXPECT_FALSE(is_alias_type(Datatype(pointer)));
    EXPECT_TRUE(alias_target_is_pointer_or_reference(Datatype(alias), Datatype(pointer)));
    DatatypeData array = alias;
    array.kind = kind_of(ValueType::Vector);
    EXPECT_FALSE(is_alias_type(Datatype(array)));
}

TEST(SymbolInfo, handle_results_by_state) {
    struct Case {
        HandleState state;
        uint32_t handle;
        uint32_t result;
        bool usable;
    };
    // The stored status is returned for the two states in which getting the handle failed. With no
    // handle requested or with failed info, a fixed error replaces it, even where handle 7 is
    // present.
    std::vector<Case> const cases = {
        {HandleState::None, 0, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_HANDLE, false},
        {HandleState::Valid, 7, 0, true},
        // Valid without a handle: success, yet nothing to use.
        {HandleState::Valid, 0, 0, false},
        {HandleState::HandleFailed, 0, 0x710, false},
        {HandleState::HandleFailedMapped, 0, 0x710, false},
        {HandleState::InfoFailed, 7, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_HANDLE, false},
        {HandleState::InfoTooLong, 7, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_HANDLE, false},
    };
    for (Case const& c : cases) {
        SymbolInfo info;
        info.handle_state = c.state;
        info.handle = c.handle;
        info.status = 0x710;
        EXPECT_EQ(info.handle_result(), c.result) << static_cast<int>(c.state);
        EXPECT_EQ(info.has_valid_handle(), c.usable) << static_cast<int>(c.state);
    }
    SymbolInfo method;
    method.method_text = "M_Start^^";
    // The length cuts the marks off the text: the first 7 characters are M_Start. A length past
    // the end, such as 200, gives the whole text instead of reading beyond it.
    method.method_name_length = 7;
    EXPECT_EQ(method.method_name(), "M_Start");
    method.method_name_length = 200;
    EXPECT_EQ(method.method_name(), "M_Start^^");
    SymbolInfo copy = method;
    copy.access = AccessRecord{1, 2, "x"};
    SymbolInfo assigned;
    assigned = copy;
    EXPECT_EQ(assigned, copy);
    // The target holds an access record from the assignment before. Assigning from one without a
    // record must remove it, not leave the old one in place.
    assigned = method;
    EXPECT_FALSE(assigned.access);
}

}  // namespace
}  // namespace OrvixPyx
