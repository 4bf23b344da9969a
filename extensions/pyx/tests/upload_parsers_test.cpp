// The upload's entry parsers over hand-made entries, and the chunk loop over hand-made chunks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_types.h"
#include "pyx/pyx_result_codes.h"
#include "upload_entries.h"
#include "upload_info_parser.h"
#include "upload_test_support.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::ExtensionResult;
using Testing::DatatypeItem;
using Testing::member_item;
using Testing::method_entry;
using Testing::parameter_entry;
using Testing::symbol_entry;

constexpr uint16_t kStructKind = static_cast<uint16_t>(OrvixSrv::ValueType::Struct);

// GoogleTest builds a new fixture for each test, so each one starts with its own runtime and type
// cache. That matters because a type already described in the cache changes the outcome of a later
// parse.
class UploadParsersTest : public testing::Test {
protected:
    UploadParsersTest() {
        RuntimeSettings settings;
        // The symbol test relies on this name: its "PLC1.PlcTask ..." entries are shortened
        // because they begin with it.
        settings.name = "PLC1";
        runtime_->set_settings(settings);
    }

    // Encodes the item and parses the bytes in one go. The buffer ends with this call while the
    // tests go on reading the result, so a type must not refer back into the entry. Code page 1252
    // is the Windows Latin one.
    DatatypePtr parse(DatatypeItem const& item, uint32_t code_page = 1252) {
        std::vector<uint8_t> const bytes = item.encode();
        return UploadInfoParser::parse_datatype_entry(*runtime_, bytes, code_page, false, true);
    }
    // Shows what a parse left in the runtime's cache, which can differ from what it returned: a
    // refused enumeration still leaves its name there.
    DatatypePtr cached(std::string const& name) { return runtime_->datatypes.find_locked(name); }

    RuntimeConfigPtr runtime_ = std::make_shared<RuntimeConfig>();
};

// Builds a type entry (flag 0x1, the default) of 8 bytes, enough for the members at offsets 0 and
// 4 used in these tests.
DatatypeItem structure(std::string const& name, std::vector<DatatypeItem> members) {
    DatatypeItem item;
    item.name = name;
    item.id = PyxTypeId::kBigType;
    item.size = 8;
    item.sub_items = std::move(members);
    return item;
}

TEST_F(UploadParsersTest, members_unions_and_the_items_that_are_left_out) {
    struct Case {
        char const* what;
        std::vector<DatatypeItem> members;
        std::vector<std::string> names;
        bool is_union;
    };
    // The first two overlap at offset 0, which is how a union shows itself in the upload; a member
    // at offset 4 makes the type an ordinary structure.
    DatatypeItem const dint_at_0 = member_item("a", "DINT", 4, 0, PyxTypeId::kInt32);
    DatatypeItem const int_at_0 = member_item("b", "INT", 2, 0, PyxTypeId::kInt16);
    DatatypeItem const int_at_4 = member_item("c", "INT", 2, 4, PyxTypeId::kInt16);
    // 0x20000 marks a static member. It is left out of the member list, and its offset 4 does not
    // keep the other two from forming a union.
    DatatypeItem const static_at_4 = member_item("s", "INT", 2, 4, PyxTypeId::kInt16, 0x20000);
    // Placed at offset 0 on purpose: if it were counted, the type would have two members there and
    // become a union.
    DatatypeItem const bracketed = member_item("x[1]", "INT", 2, 0, PyxTypeId::kInt16);
    DatatypeItem dropped = member_item("d", "INT", 2, 0, PyxTypeId::kInt16);
    // Clears the 0x2 that `member_item` sets, which leaves neither the type bit 0x1 nor the item
    // bit 0x2.
    dropped.flags = 0;
    Case const cases[] = {
        {"two members at offset 0", {dint_at_0, int_at_0}, {"a", "b"}, true},
        {"one member at offset 0", {dint_at_0}, {"a"}, false},
        {"a member elsewhere", {dint_at_0, int_at_4}, {"a", "c"}, false},
        {"a static member elsewhere", {dint_at_0, static_at_4, int_at_0}, {"a", "b"}, true},
        {"a name with a bracket", {dint_at_0, bracketed}, {"a"}, false},
        {"an item that is neither type nor item", {dint_at_0, dropped}, {"a"}, false},
    };
    int number = 0;
    for (Case const& c : cases) {
        // Each case needs a name of its own; under a repeated one the type stored by the case
        // before would come back.
        std::string const name = "ST_U" + std::to_string(++number);
        DatatypePtr const type = parse(structure(name, c.members));
        ASSERT_NE(type, nullptr) << c.what;
        std::vector<std::string> names;
        for (DatatypeMember const& member : type->members()) names.push_back(member.name);
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ((type->flags() & DatatypeFlag::kUnion) != 0, c.is_union) << c.what;
        // A union keeps the struct kind and is told apart by its flag alone.
        EXPECT_EQ(type->kind(), kStructKind) << c.what;
        EXPECT_EQ(cached(name), type) << c.what;
    }
}

TEST_F(UploadParsersTest, sizes_in_bits_are_rounded_up_to_bytes) {
    // 0x20 says that the size counts bits: 9 bits need (9 + 7) / 8 = 2 bytes.
    DatatypeItem const bits = member_item("nBits", "T_Field", 9, 0, PyxTypeId::kBigType, 0x20);
    DatatypePtr const type = parse(structure("ST_Bits", {bits}));
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(type->member_count(), 1u);
    EXPECT_EQ(type->members()[0].size, 2u);
    EXPECT_EQ(type->members()[0].type_name, "T_Field");
    // No entry described T_Field. Parsing the member put it into the cache, with the size already
    // rounded to bytes.
    EXPECT_EQ(cached("T_Field")->size(), 2u);
}

TEST_F(UploadParsersTest, enumeration_values_take_the_sign_of_their_base) {
    struct Case {
        uint32_t size;
        uint32_t id;
        char const* base;
        uint64_t stored;
        // Empty where the parser is expected to refuse the type.
        std::optional<int64_t> value;
    };
    // The same bits give different numbers: 0xFFFF is -1 as INT but 65535 as WORD, and 0x80 in one
    // byte is 128 - 256 = -128. UDINT shows that 4294967295 must not turn into -1 on the way to
    // the signed 64-bit value.
    Case const cases[] = {
        {2, PyxTypeId::kInt16, "INT", 0xFFFF, -1},
        {2, PyxTypeId::kUInt16, "WORD", 0xFFFF, 65535},
        {1, PyxTypeId::kInt8, "SINT", 0x80, -128},
        {4, PyxTypeId::kInt32, "DINT", 0xFFFFFFFE, -2},
        {8, PyxTypeId::kInt64, "LINT", 0xFFFFFFFFFFFFFFFF, -1},
        {4, PyxTypeId::kUInt32, "UDINT", 0xFFFFFFFF, 4294967295},
        // A width other than 1, 2, 4 and 8 drops the type.
        {3, PyxTypeId::kInt24, "INT24", 1, std::nullopt},
    };
    for (Case const& c : cases) {
        DatatypeItem item;
        item.name = std::string("E_") + c.base;
        item.type = c.base;
        item.size = c.size;
        item.id = c.id;
        // The builder writes the value in `size` bytes, so the width under test is also the width
        // in the entry.
        item.enum_values = {{"A", c.stored}};
        DatatypePtr const type = parse(item);
        if (!c.value) {
            // Nothing is returned for the refused type, yet its name can be found in the cache,
            // without any values.
            EXPECT_EQ(type, nullptr) << c.base;
            EXPECT_EQ(cached(item.name)->enum_value_count(), 0u) << c.base;
            continue;
        }
        ASSERT_NE(type, nullptr) << c.base;
        // `EnumValue` has the number first and the label second, the reverse of the pair given to
        // the builder.
        EXPECT_EQ(type->enum_values(), (std::vector<EnumValue>{{*c.value, "A"}})) << c.base;
        EXPECT_EQ(type->flags() & DatatypeFlag::kDefault, 0u) << c.base;
    }
}

TEST_F(UploadParsersTest, arrays_of_bits_and_element_counts) {
    struct Case {
        char const* type;
        uint32_t id;
        uint32_t size;
        // Lower bound and element count of each dimension, not lower and upper bound: {1, 10} runs
        // from 1 to 10, {0, 3} from 0 to 2.
        std::vector<std::pair<int32_t, uint32_t>> dimensions;
        bool bit_array;
        bool dropped;
    };
    // 16 BITs fill 2 bytes, and 8 BIT3 elements fill 24 bits, which is 3 bytes. BIT8 takes a whole
    // byte per element, 8 bytes for 8, so it is no bit array. In the last case two dimensions of
    // 0xFFFFFFFF would still fit 64 bits; the third makes the product overflow.
    Case const cases[] = {
        // Bits are packed: the size does not divide by the count.
        {"BIT", PyxTypeId::kBit, 2, {{0, 16}}, true, false},
        {"BIT3", PyxTypeId::kBigType, 3, {{0, 8}}, true, false},
        {"BIT8", PyxTypeId::kBigType, 8, {{0, 8}}, false, false},
        {"INT", PyxTypeId::kInt16, 60, {{1, 10}, {0, 3}}, false, false},
        // The element count would not fit 64 bits.
        {"BYTE", PyxTypeId::kUInt8, 16, {{0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}}, false, true},
    };
    for (Case const& c : cases) {
        DatatypeItem item;
        item.name = std::string("A_") + c.type;
        item.type = c.type;
        item.id = c.id;
        item.size = c.size;
        item.dimensions = c.dimensions;
        DatatypePtr const type = parse(item);
        if (c.dropped) {
            EXPECT_EQ(type, nullptr) << c.type;
            continue;
        }
        ASSERT_NE(type, nullptr) << c.type;
        EXPECT_EQ((type->flags() & DatatypeFlag::kBitArray) != 0, c.bit_array) << c.type;
        EXPECT_EQ(type->kind(), static_cast<uint16_t>(OrvixSrv::ValueType::Vector)) << c.type;
        EXPECT_EQ(type->array_info().element_type, c.type);
        // Parsing an array also enters its element type in the cache under the element's own name.
        EXPECT_NE(cached(c.type), nullptr) << c.type;
    }
    // 10 * 3 elements, and the 60 bytes divide evenly into 2 bytes for each INT.
    EXPECT_EQ(cached("A_INT")->array_info().element_count, 30u);
}

TEST_F(UploadParsersTest, accessor_methods_mark_their_properties) {
    // The flag 0x40 turns an item into a property, so only "nValue" remains a member.
    DatatypeItem block = structure("FB_P", {member_item("nValue", "INT", 2, 0, PyxTypeId::kInt16),
                                            member_item("Speed", "INT", 2, 0, PyxTypeId::kInt16, 0x40),
                                            member_item("Level", "INT", 2, 0, PyxTypeId::kInt16, 0x40)});
    // A method whose name starts with "__get" or "__set" marks the property named by the rest and
    // is not kept as a method. "__getNone" matches no property and disappears all the same, which
    // leaves "M_Run" as the only method.
    block.methods = {method_entry("__getSpeed", "INT"),
                     method_entry("__setLevel", "", {parameter_entry("Level", "INT", 2, 1)}),
                     method_entry("__getNone", "INT"),
                     method_entry("M_Run", "BOOL", {parameter_entry("nIn", "INT", 2, 1, " in ")}, "  runs  ")};
    DatatypePtr const type = parse(block);
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(type->method_count(), 1u);
    EXPECT_EQ(type->methods()[0].name, "M_Run");
    EXPECT_EQ(type->methods()[0].comment, "runs");
    // Name, type, trimmed comment, flags and size: the blanks around "in" are gone.
    EXPECT_EQ(type->methods()[0].parameters, (std::vector<MethodParameter>{{"nIn", "INT", "in", 1, 2}}));
    ASSERT_EQ(type->property_count(), 2u);
    EXPECT_EQ(type->properties()[0].accessor_flags, PropertyAccessors::kGetter);
    EXPECT_EQ(type->properties()[1].accessor_flags, PropertyAccessors::kSetter);
    ASSERT_EQ(type->member_count(), 1u);

    // "__get" alone names the property without a name.
    DatatypeData data;
    data.properties.emplace_back("", "INT", 0, 2, "", PlcAttributes());
    // Works on the plain data without an entry or the cache. What follows the prefix is an empty
    // text, and that equals the name of the property added above.
    UploadInfoParser::apply_property_accessor(data, "__get", 3);
    EXPECT_TRUE(data.properties[0].has_getter());
}

// Parses three entries under one name; each result depends on what the earlier ones left in the
// cache, so their order matters.
TEST_F(UploadParsersTest, a_type_described_before_is_stored_again_as_it_was) {
    DatatypePtr const first = parse(structure("ST_K", {member_item("a", "DINT", 4, 0, PyxTypeId::kInt32)}));
    ASSERT_NE(first, nullptr);
    // The second parse gives back the stored type only because the first one counts as declared,
    // so this is checked before going on.
    ASSERT_TRUE(first->is_declared());
    // Differs from the first entry in its member name, so the name found afterwards tells which
    // description was used.
    DatatypeItem again = structure("ST_K", {member_item("z", "DINT", 4, 0, PyxTypeId::kInt32)});
    again.attributes = {{"OrvixSymbol.Hide", ""}};
    DatatypePtr const kept = parse(again);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->member_count(), 1u);
    EXPECT_EQ(kept->members()[0].name, "a");
    // Read in full when the entry asks for it.
    again.flags |= 0x400;
    // With 0x400 set, the same entry is no longer skipped: its attribute and its member "z" both
    // arrive.
    DatatypePtr const full = parse(again);
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(full->attributes().has_flags(PlcAttributeFlag::kHide));
    EXPECT_EQ(full->members().back().name, "z");
}

TEST_F(UploadParsersTest, texts_come_from_the_runtime_code_page) {
    // In code page 1252 the byte E4 is U+00E4, which becomes the two bytes C3 A4 in UTF-8.
    DatatypeItem item = structure("ST_T", {member_item("nW\xE4rme", "INT", 2, 0, PyxTypeId::kInt16)});
    // The literal is split because a hex escape takes in every hex digit that follows: "\xB0C"
    // would be read as one escape. The blanks, the tab and the newline at the ends are there to be
    // trimmed.
    item.sub_items[0].comment = " \t Temperatur \xB0"
                                "C\n";
    item.attributes = {{"Unit", "\xB0"
                                "C"}};
    DatatypePtr const type = parse(item, 1252);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->members()[0].name, "nW\xC3\xA4rme");
    EXPECT_EQ(type->members()[0].comment, "Temperatur \xC2\xB0"
                                          "C");
    // Attribute values go through the same conversion as names and comments: B0 becomes C2 B0.
    EXPECT_EQ(type->attributes().entries(), (std::vector<PlcAttributes::Entry>{{"Unit", "\xC2\xB0"
                                                                                        "C"}}));
    // UTF-8 texts are taken as they are.
    DatatypeItem utf8 = structure("ST_8", {member_item("nW\xC3\xA4rme", "INT", 2, 0, PyxTypeId::kInt16)});
    // 65001 is the Windows number for UTF-8. Converted as 1252, C3 and A4 would each have become a
    // character of their own.
    EXPECT_EQ(parse(utf8, 65001)->members()[0].name, "nW\xC3\xA4rme");
}

TEST_F(UploadParsersTest, symbol_entries) {
    struct Case {
        std::string name;
        // The key returned with the symbol, which need not be the full name.
        std::string stored_as;
    };
    // Below the runtime's own "PlcTask Internal" and "PlcTask Retains" the name is cut after the
    // dot, so the variables in one of these groups share a key. The prefix must match the runtime
    // name PLC1; with PLC2 the name stays whole.
    Case const cases[] = {
        {"MAIN.nValue", "MAIN.nValue"},
        {"PLC1.PlcTask Internal.CycleCount", "PLC1.PlcTask Internal."},
        {"PLC1.PlcTask Retains.x", "PLC1.PlcTask Retains."},
        {"PLC2.PlcTask Internal.x", "PLC2.PlcTask Internal.x"},
    };
    for (Case const& c : cases) {
        std::vector<uint8_t> const bytes = symbol_entry(c.name, "INT");
        EXPECT_EQ(UploadInfoParser::parse_symbol_entry(*runtime_, bytes, 1252).first, c.stored_as) << c.name;
    }

    // `symbol_entry` adds 0x1000 to the 0x40 given here because there are attributes. The parsed
    // symbol is expected to hold `kUploadMarked` and nothing more.
    std::vector<uint8_t> const marked =
        symbol_entry("MAIN.m", "ST_Unknown", 0x40, {{"OrvixSymbol.ReadOnly", ""}, {"Unit", "\xB5s"}}, "  note ");
    // Taken right before the parse, so that a higher count afterwards can only come from this one
    // symbol bringing in an unknown type.
    uint64_t const changes = runtime_->datatypes.change_count_locked();
    auto const [name, symbol] = UploadInfoParser::parse_symbol_entry(*runtime_, marked, 1252);
    EXPECT_EQ(name, "MAIN.m");
    EXPECT_EQ(symbol->type_text, "ST_Unknown");
    EXPECT_EQ(symbol->comment, "note");
    EXPECT_EQ(symbol->flags, SymbolInfo::kUploadMarked);
    EXPECT_TRUE(symbol->attributes.has_flags(PlcAttributeFlag::kReadOnly));
    // An attribute that sets a flag stays in the list as well, so "Unit" is found at index 1. Its
    // byte B5 becomes C2 B5.
    EXPECT_EQ(symbol->attributes.entries()[1].second, "\xC2\xB5s");
    EXPECT_GT(runtime_->datatypes.change_count_locked(), changes);
    ASSERT_NE(cached("ST_Unknown"), nullptr);
    EXPECT_EQ(cached("ST_Unknown")->name(), "ST_Unknown");

    // A type text already described leaves the cache as it is.
    uint64_t const described = runtime_->datatypes.change_count_locked();
    // Uses another symbol name with the same type text, so an unchanged count shows that the type
    // was found and not added again.
    std::vector<uint8_t> const again = symbol_entry("MAIN.m2", "ST_Unknown");
    UploadInfoParser::parse_symbol_entry(*runtime_, again, 1252);
    EXPECT_EQ(runtime_->datatypes.change_count_locked(), described);
}

// Every part that reaches past its entry throws; nothing is read beyond it.
TEST_F(UploadParsersTest, malformed_entries_are_refused) {
    // Takes the bytes by value, so the entry it is given stays intact, and overwrites the
    // little-endian length in the first four bytes.
    auto const with_length = [](std::vector<uint8_t> bytes, uint32_t length) {
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(length >> (8 * i));
        return bytes;
    };
    // A valid entry that the cases below damage in one place each. Its header is 42 bytes long:
    // the length, 12 zero bytes, four 32-bit fields and five 16-bit counts.
    std::vector<uint8_t> const good = structure("ST_M", {member_item("a", "DINT", 4, 0, PyxTypeId::kInt32)}).encode();
    std::vector<uint8_t> long_name = good;
    // The fields before it take 4 + 12 + 16 = 32 bytes. A name of 255 bytes would run far past the
    // end of the entry.
    long_name[32] = 0xFF;  // the name length
    std::vector<uint8_t> long_item = good;
    // The sub-item's own length field, right after the texts ("ST_M", "", "": 45 + 4).
    long_item[49] = 0xFF;
    DatatypeItem methods = structure("ST_M", {});
    methods.methods = {method_entry("M", "INT")};
    std::vector<uint8_t> method_count = methods.encode();
    // The method section comes last here, so the low byte of its count lies two bytes before the
    // single method entry. Three methods are announced and one is there.
    method_count[method_count.size() - method_entry("M", "INT").size() - 2] = 3;
    DatatypeItem attributes = structure("ST_A", {});
    attributes.attributes = {{"a", "b"}};
    std::vector<uint8_t> attribute_length = attributes.encode();
    // The section ends with "a" and "b", each followed by a zero byte. These are 4 bytes, and the
    // value length stands just before them.
    attribute_length[attribute_length.size() - 5] = 200;  // the value length

    // The first three cases surround the header and the buffer: only 41 bytes present, a length
    // field of 41 over a full entry, and a length one byte beyond the buffer.
    std::vector<std::vector<uint8_t>> const cases = {
        std::vector<uint8_t>(good.begin(), good.begin() + 41),
        with_length(good, 41),
        with_length(good, static_cast<uint32_t>(good.size() + 1)),
        long_name,
        long_item,
        method_count,
        attribute_length,
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_THROW(UploadInfoParser::parse_datatype_entry(*runtime_, cases[i], 1252, false, true), MalformedEntry)
            << i;
    }
    std::vector<uint8_t> symbol = symbol_entry("MAIN.x", "INT", 0, {{"a", "b"}});
    // The name length is at 24 and the type length at 26. A type of 64 bytes starting after the
    // name would end at 37 + 64 = 101, but the entry has 50 bytes.
    symbol[26] = 0x40;  // the type length
    EXPECT_THROW(UploadInfoParser::parse_symbol_entry(*runtime_, symbol, 1252), MalformedEntry);
    // A symbol header takes 30 bytes. The length field is set to 29 as well, so it agrees with the
    // buffer and the header alone is too short.
    std::vector<uint8_t> const short_symbol(symbol.begin(), symbol.begin() + 29);
    EXPECT_THROW(UploadInfoParser::parse_symbol_entry(*runtime_, with_length(short_symbol, 29), 1252), MalformedEntry);
}

// ---- The chunk loop over hand-made chunks

struct ChunkRead {
    // The chunk size and the first entry index, as the loop passed them to the reader.
    uint32_t kib;
    uint32_t first;
};

// Stands in for the device: `run` gives the loop a reader that serves the entries from memory and
// a parser that notes the size of each entry handed over. The tests then compare the result, the
// reads made and the sizes parsed.
class ChunkLoopTest : public testing::Test {
protected:
    // Entries of `sizes` bytes (data-type entries: a zero length field stands for itself); a chunk read gives
    // the entries from the first asked for, cut to `chunk_bytes` (or the chunk size when 0).
    ExtensionResult run(UploadKind kind, std::vector<std::vector<uint8_t>> const& entries, std::size_t chunk_bytes = 0,
                        bool vmc = false) {
        return read_entries_in_chunks(
            kind, static_cast<uint32_t>(entries.size()), vmc,
            [&](uint32_t kib, uint32_t first) {
                reads.push_back({kib, first});
                UploadChunk chunk;
                std::size_t const limit = chunk_bytes != 0 ? chunk_bytes : std::size_t{kib} * 1024;
                // Starts at the entry asked for, except for VMC data, where the reader always
                // serves everything from the beginning. The entry that crosses the limit is added
                // whole and trimmed afterwards, which leaves a cut entry at the end of the chunk.
                for (std::size_t i = vmc ? 0 : first; i < entries.size() && chunk.data.size() < limit; ++i) {
                    chunk.data.insert(chunk.data.end(), entries[i].begin(), entries[i].end());
                }
                if (chunk.data.size() > limit) chunk.data.resize(limit);
                return chunk;
            },
            [&](std::span<uint8_t const> entry) { parsed.push_back(static_cast<uint32_t>(entry.size())); });
    }

    // Size and length field are set apart so that an entry can claim a length it does not have,
    // such as 0 or 2 MB.
    static std::vector<uint8_t> entry_of(uint32_t size, uint32_t length_field) {
        std::vector<uint8_t> bytes(size, 0);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(length_field >> (8 * i));
        return bytes;
    }
    static std::vector<uint8_t> entry_of(uint32_t size) { return entry_of(size, size); }

    // Grows over all runs of a test, so a second run has to clear it before counting reads.
    std::vector<ChunkRead> reads;
    std::vector<uint32_t> parsed;
};

TEST_F(ChunkLoopTest, an_entry_cut_off_is_read_again_from_its_start) {
    // Chunks of 100 bytes: the third entry does not fit the first chunk.
    EXPECT_EQ(run(UploadKind::Datatypes, {entry_of(45), entry_of(45), entry_of(45), entry_of(45)}, 100),
              ExtensionResult());
    EXPECT_EQ(parsed, (std::vector<uint32_t>{45, 45, 45, 45}));
    ASSERT_EQ(reads.size(), 2u);
    // The first chunk holds two entries, 90 bytes, and 10 bytes of the third. The second read asks
    // for entry 2 and gets the last two whole, so no entry is parsed twice.
    EXPECT_EQ(reads[1].first, 2u);
}

TEST_F(ChunkLoopTest, a_zero_length_ends_the_chunk_and_the_next_starts_with_the_following_entry) {
    std::vector<std::vector<uint8_t>> const entries = {entry_of(50), entry_of(50, 0), entry_of(50)};
    // The chunk after the zero starts at entry 1, which is zero again: the entry is malformed.
    ExtensionResult const result = run(UploadKind::Datatypes, entries);
    EXPECT_EQ(result, ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "Malformed datatype entry 1."));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].first, 1u);
    // The loop ends with the error at entry 1, so the good entry behind it is never handed to the
    // parser.
    EXPECT_EQ(parsed, (std::vector<uint32_t>{50}));
}

TEST_F(ChunkLoopTest, an_entry_that_never_fits_doubles_the_chunk_up_to_1024kb_then_ends) {
    // The length field claims 2 MB while the largest chunk is 1 MB, so the entry looks cut off at
    // every size.
    std::vector<std::vector<uint8_t>> const huge = {entry_of(64, 2u * 1024 * 1024)};
    EXPECT_EQ(
        run(UploadKind::Datatypes, huge),
        ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "Datatype entry 0 does not fit into a chunk of 1024kb."));
    std::vector<uint32_t> sizes;
    for (ChunkRead const& read : reads) sizes.push_back(read.kib);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 128, 256, 512, 1024}));

    // Symbols begin at 512 KB, so one doubling already reaches the limit. The list is cleared
    // because it still holds the five reads of the run before.
    reads.clear();
    EXPECT_EQ(run(UploadKind::Symbols, huge),
              ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "Symbol entry 0 does not fit into a chunk of 1024kb."));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].kib, 512u);
    EXPECT_EQ(reads[1].kib, 1024u);
}

TEST_F(ChunkLoopTest, lengths_below_a_header_and_short_chunks_are_refused) {
    // 29 bytes are one short of a symbol header. Behind a good entry this is a malformed entry 1.
    EXPECT_EQ(run(UploadKind::Symbols, {entry_of(40), entry_of(29)}),
              ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "Malformed symbol entry 1."));
    // As the whole content of the chunk, the same 29 bytes are reported as a short read instead,
    // with the number of bytes returned.
    EXPECT_EQ(
        run(UploadKind::Symbols, {entry_of(29)}),
        ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
                        "PyxSyncReadReqEx2 returned not enough data while reading PYXIGRP_SYM_UPLOAD in chunks of "
                        "size 512kb (returned 29 bytes)."));
    // VMC data is read once.
    reads.clear();
    // The zero length at entry 1 ends the data after one of two counted entries. Since no second
    // read follows, the loop reports the missing entry instead of asking for it again.
    EXPECT_EQ(run(UploadKind::Datatypes, {entry_of(50), entry_of(50, 0)}, 0, true),
              ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA,
                              "VMC datatype upload (PYXIGRP_SYM_DT_UPLOAD) data holds fewer entries than the upload "
                              "info counts."));
    EXPECT_EQ(reads.size(), 1u);
}

}  // namespace
}  // namespace OrvixPyx
