/*
 * Covers the attribute list of a PLC symbol or type, the data derived from it, and the conversion
 * of runtime texts to UTF-8. Adding an entry also updates a set of flags and the positions of the
 * border entries, so later questions need no search by name. Lists of a type and a symbol can be
 * merged or concatenated, and both operations must keep those positions in step with the entries.
 * Further results are a map for display, user group rights and a binary value type.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvixSrv/Views.h"
#include "code_page_text.h"
#include "extension_state.h"
#include "plc_attributes.h"

namespace OrvixPyx {
namespace {

// Goes through add for each pair, so flags and border positions arise the same way as in normal
// use; repeated names are kept as separate entries.
PlcAttributes attribute_list(std::vector<std::pair<std::string, std::string>> const& pairs) {
    PlcAttributes list;
    for (auto const& [name, value] : pairs) list.add(name, value);
    return list;
}

TEST(PlcAttributes, names_set_their_flags) {
    struct Case {
        char const* name;
        char const* value;
        uint16_t flags;
    };
    // The encoding name alone sets 0x0400, and the exact value "UTF-8" adds 0x0800, which makes
    // 0x0C00. The AddSymbol names all share 0x1000, so that flag tells that such an entry exists
    // but not which one.
    std::vector<Case> const cases = {
        {"OrvixSymbol.Show", "", 0x0001},
        {"OrvixSymbol.ShowRecursively", "", 0x0002},
        {"OrvixSymbol.Hide", "", 0x0004},
        {"OrvixSymbol.ReadOnly", "", 0x0008},
        {"OrvixSymbol.BLOB", "", 0x0010},
        {"LowerBorder", "0", 0x0040},
        {"UpperBorder", "9", 0x0080},
        {"ZtSwapWord", "", 0x0100},
        {"ZtSwapDWord", "", 0x0200},
        {"ZtEncoding", "UTF-8", 0x0C00},
        {"ZtEncoding", "utf-8", 0x0400},
        {"ZtEncoding", "UTF8", 0x0400},
        {"OrvixSymbol.AddSymbol", "", 0x1000},
        {"OrvixSymbol.AddSymbol.UserGroups", "a", 0x1000},
        {"OrvixSymbol.AddSymbol.UserGroups.Read", "a", 0x1000},
        {"OrvixSymbol.AddSymbol.Hidden", "", 0x1000},
        // A known name with one more character, or in another case, is no known name.
        {"OrvixSymbol.Hidex", "", 0},
        {"orvixsymbol.hide", "", 0},
        {"Comment", "x", 0},
    };
    for (Case const& c : cases) {
        PlcAttributes list;
        list.add(c.name, c.value);
        EXPECT_EQ(list.flags(), c.flags) << c.name << "=" << c.value;
        EXPECT_EQ(list.count(), 1u);
        EXPECT_TRUE(list.contains(c.name));
    }
    PlcAttributes const both = attribute_list({{"ZtEncoding", "UTF-8"}, {"OrvixSymbol.Hide", ""}});
    EXPECT_TRUE(both.has_flags(0));
    EXPECT_TRUE(both.has_flags(0x0C00));
    // The list has 0x0C00 and 0x0004, so 0x0C04 is fully covered; 0x0C01 fails below because every
    // bit asked for must be set. A mask of 0 asks for nothing and holds even for an empty list.
    EXPECT_TRUE(both.has_flags(0x0C04));
    EXPECT_FALSE(both.has_flags(0x0C01));
    EXPECT_FALSE(attribute_list({{"ZtEncoding", "x"}}).has_flags(0x0C00));
    EXPECT_TRUE(PlcAttributes().has_flags(0));
    EXPECT_TRUE(PlcAttributes().empty());
}

TEST(PlcAttributes, borders_refer_to_the_last_entry_of_their_name) {
    PlcAttributes const list = attribute_list({{"LowerBorder", "1"}, {"x", "y"}, {"LowerBorder", "2"}});
    // The position counts all entries, not only borders: the second LowerBorder is the third
    // entry, hence 2.
    EXPECT_EQ(list.lower_border_index(), 2);
    EXPECT_EQ(list.lower_border()->get(), "2");
    EXPECT_FALSE(list.upper_border());
    EXPECT_EQ(list.upper_border_index(), PlcAttributes::kNoPosition);
}

TEST(PlcAttributes, merged_keeps_the_target_entries_and_every_flag) {
    PlcAttributes const type = attribute_list({{"UpperBorder", "100"}, {"ZtSwapWord", ""}, {"LowerBorder", "0"}});
    PlcAttributes const symbol = attribute_list({{"UpperBorder", "50"}, {"OrvixSymbol.Hide", ""}});
    // The second argument is the target, and its entries come first. The type's UpperBorder is
    // left out because the symbol already has that name; ZtSwapWord and LowerBorder then follow at
    // positions 2 and 3.
    PlcAttributes const result = PlcAttributes::merged(type, symbol);
    std::vector<PlcAttributes::Entry> const expected = {
        {"UpperBorder", "50"}, {"OrvixSymbol.Hide", ""}, {"ZtSwapWord", ""}, {"LowerBorder", "0"}};
    EXPECT_EQ(result.entries(), expected);
    EXPECT_EQ(result.upper_border()->get(), "50");
    EXPECT_EQ(result.upper_border_index(), 0);
    // The type's lower border came over with its entry.
    EXPECT_EQ(result.lower_border_index(), 3);
    EXPECT_EQ(result.flags(), 0x0040 | 0x0080 | 0x0100 | 0x0004);

    PlcAttributes const joined = PlcAttributes::concatenated(type, symbol);
    // Nothing is left out here, so two symbol entries and three type entries make five, with
    // UpperBorder present twice.
    ASSERT_EQ(joined.count(), 5u);
    EXPECT_EQ(joined.entries()[0], (PlcAttributes::Entry{"UpperBorder", "50"}));
    // The type's borders, shifted behind the symbol's two entries, replace the symbol's.
    EXPECT_EQ(joined.upper_border_index(), 2);
    EXPECT_EQ(joined.upper_border()->get(), "100");
    EXPECT_EQ(joined.lower_border_index(), 4);
}

TEST(PlcAttributes, to_value_leaves_out_ignored_names) {
    ExtensionState state;
    state.set_ignored_plc_attributes({"Comment", "OrvixSymbol.Hide"});
    OrvixSrv::Value const all_ignored =
        PlcAttributes::to_value(attribute_list({{"Comment", "x"}, {"OrvixSymbol.Hide", ""}}), state);
    // A list with nothing to show still gives an empty map and not a null value.
    EXPECT_EQ(all_ignored.type(), OrvixSrv::ValueType::Map);
    EXPECT_TRUE(all_ignored.empty());
    EXPECT_EQ(PlcAttributes::to_value(PlcAttributes(), state).type(), OrvixSrv::ValueType::Map);

    // Names are compared with their case, so "comment" stays while "Comment" goes. For the
    // repeated "Unit" the first value wins, unlike the borders, where the last entry counts.
    OrvixSrv::Value const shown = PlcAttributes::to_value(
        attribute_list({{"Unit", "mm"}, {"comment", "kept"}, {"Comment", "gone"}, {"Unit", "second"}}), state);
    EXPECT_EQ(shown.type(), OrvixSrv::ValueType::Map);
    EXPECT_EQ(OrvixSrv::ConstValueRef(shown).size(), 2u);
    EXPECT_EQ(std::string(OrvixSrv::ConstValueRef(shown)["Unit"]), "mm");
    EXPECT_EQ(std::string(OrvixSrv::ConstValueRef(shown)["comment"]), "kept");
}

TEST(PlcAttributes, add_symbol_info_reads_the_user_groups) {
    EXPECT_FALSE(PlcAttributes::add_symbol_info(attribute_list({{"OrvixSymbol.Show", ""}})));

    // One text serves both lists to show their difference. The write list skips the empty name
    // between the commas and the name containing "::", and gives the rest access 3. The read list
    // keeps all four names, even the empty one, with access 1.
    std::string const groups = "Operators,,Admin::X,Engineers";
    std::optional<AddSymbolInfo> const write =
        PlcAttributes::add_symbol_info(attribute_list({{"OrvixSymbol.AddSymbol.UserGroups", groups}}));
    ASSERT_TRUE(write);
    EXPECT_EQ(write->user_groups, (std::map<std::string, uint8_t>{{"Engineers", 3}, {"Operators", 3}}));
    EXPECT_FALSE(write->has_read_groups);
    EXPECT_FALSE(write->hidden);

    std::optional<AddSymbolInfo> const read =
        PlcAttributes::add_symbol_info(attribute_list({{"OrvixSymbol.AddSymbol.UserGroups.Read", groups}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->user_groups,
              (std::map<std::string, uint8_t>{{"", 1}, {"Admin::X", 1}, {"Engineers", 1}, {"Operators", 1}}));
    EXPECT_TRUE(read->has_read_groups);

    // A group in both lists ends with write access in either order; "Hidden" counts whatever its value.
    for (bool read_first : {true, false}) {
        std::vector<std::pair<std::string, std::string>> pairs = {
            {"OrvixSymbol.AddSymbol.UserGroups.Read", "Operators,Guests"},
            {"OrvixSymbol.AddSymbol.UserGroups", "Operators"}};
        // Swapping the pairs changes which list is met first; Operators must still end with 3 and
        // must not fall back to 1.
        if (!read_first) std::swap(pairs[0], pairs[1]);
        pairs.emplace_back("OrvixSymbol.AddSymbol.Hidden", "false");
        std::optional<AddSymbolInfo> const both = PlcAttributes::add_symbol_info(attribute_list(pairs));
        ASSERT_TRUE(both);
        EXPECT_EQ(both->user_groups, (std::map<std::string, uint8_t>{{"Guests", 1}, {"Operators", 3}}));
        EXPECT_TRUE(both->hidden);
    }
}

TEST(PlcAttributes, blob_turns_a_value_type_binary) {
    PlcAttributes const blob = attribute_list({{"OrvixSymbol.BLOB", ""}});
    // The attribute may sit in either of the two lists, and one of them is enough.
    EXPECT_EQ(value_type_with_blob(OrvixSrv::ValueType::Int, PlcAttributes(), blob), OrvixSrv::ValueType::Binary);
    EXPECT_EQ(value_type_with_blob(OrvixSrv::ValueType::Int, blob, PlcAttributes()), OrvixSrv::ValueType::Binary);
    EXPECT_EQ(value_type_with_blob(OrvixSrv::ValueType::Int, PlcAttributes(), PlcAttributes()),
              OrvixSrv::ValueType::Int);
}

TEST(CodePageText, runtime_texts_become_utf8) {
    struct Case {
        std::string text;
        uint32_t code_page;
        std::string utf8;
    };
    // Bytes 81, 8D, 8F, 90 and 9D have no character in Windows-1252 and are dropped, while 80 is
    // the euro sign and becomes three bytes. With code page 65001 the bytes C3 A4 come back
    // unchanged. Some literals are split because a hex escape would otherwise swallow a following
    // letter such as C or b. The text with a zero inside needs its length of 4 given, or the
    // string would end after "ab".
    std::vector<Case> const cases = {
        {"MAIN.nCount", 1252, "MAIN.nCount"},
        {"Temperatur \xB0"
         "C",
         1252,
         "Temperatur \xC2\xB0"
         "C"},
        // Whatever the code page number, a text that is not plain ASCII is read as Windows-1252.
        {"\x80", 932, "\xE2\x82\xAC"},
        {"a\x81"
         "b\x8D\x8F\x90\x9D",
         1252, "ab"},
        {"\xC3\xA4", 65001, "\xC3\xA4"},
        // Only the bytes before the first zero decide.
        {std::string("ab\0\xE4", 4), 1252, std::string("ab\0\xE4", 4)},
        {"tab\there", 1252, "tab\there"},
    };
    for (Case const& c : cases) EXPECT_EQ(to_utf8(c.text, c.code_page), c.utf8) << c.text;
}

}  // namespace
}  // namespace OrvixPyx
