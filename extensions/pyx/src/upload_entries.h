#pragma once

// The binary entries of a runtime's symbol and data-type upload, read in place from the chunk that holds them.
// Every field, text, section and nested entry is read through a bounded view of its own entry: a part that
// would reach past the entry (or an entry whose length is below its fixed header) throws `MalformedEntry`,
// so nothing is ever read beyond an entry or the chunk around it. Section positions are recomputed from the
// entry's header each time they are asked for.
//
// Integers are little-endian; a text is stored with its length and a terminating zero byte that the length
// does not count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "datatype.h"
#include "plc_attributes.h"

namespace OrvixPyx {

struct MalformedEntry : std::runtime_error {
    MalformedEntry() : std::runtime_error("malformed upload entry") {}
};

// The bytes of one entry (or of a whole chunk, for the loop that steps through it).
class EntryBytes {
public:
    EntryBytes() = default;
    explicit EntryBytes(std::span<uint8_t const> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::span<uint8_t const> bytes() const { return bytes_; }

    uint8_t u8(std::size_t at) const;
    uint16_t u16(std::size_t at) const;
    uint32_t u32(std::size_t at) const;
    uint64_t unsigned_le(std::size_t at, std::size_t width) const;
    // `length` bytes at `at`, and room for their terminating zero byte behind them.
    std::string_view text(std::size_t at, std::size_t length) const;
    // The nested entry at `at`: its own 32-bit length, at least `header` bytes, inside this entry.
    EntryBytes nested(std::size_t at, std::size_t header) const;
    // Throws unless `end` lies inside the entry.
    void require(std::size_t end) const;

private:
    std::span<uint8_t const> bytes_;
};

// The entry at the start of `bytes`, cut to its own length; throws when its length is below `header` or
// reaches past the bytes.
EntryBytes entry_at(std::span<uint8_t const> bytes, std::size_t header);

// An attribute section at `at`: a 16-bit count, then entries of an 8-bit name length, an 8-bit value length,
// the name and the value. Each pair, converted from the code page, goes to `out`.
void read_attribute_section(EntryBytes const& entry, std::size_t at, uint32_t code_page, PlcAttributes& out);
// The end of an attribute section at `at`.
std::size_t attribute_section_end(EntryBytes const& entry, std::size_t at);

// A symbol entry: length, 16 bytes, flags at 20, the name, type and comment lengths at 24, 26 and 28, then the
// texts from 30, a type GUID (flag 0x0008) and an attribute section (flag 0x1000).
class SymbolEntry {
public:
    static constexpr std::size_t kHeaderSize = 30;
    static constexpr uint16_t kHasGuid = 0x0008;
    static constexpr uint16_t kMarks = 0x0040 | 0x0080;
    static constexpr uint16_t kHasAttributes = 0x1000;

    explicit SymbolEntry(EntryBytes bytes);

    uint16_t flags() const { return bytes_.u16(20); }
    std::string_view name() const;
    std::string_view type_text() const;
    std::string_view comment() const;
    std::size_t attribute_section() const;
    void read_attributes(uint32_t code_page, PlcAttributes& out) const;

private:
    EntryBytes bytes_;
};

// A data-type entry, and a sub-item inside one (the same layout): length, 12 bytes, size at 16 (bits with
// flag 0x20), offset at 20, device data-type id at 24, flags at 28, the lengths of name, type text, comment,
// the dimension count and the sub-item count at 32 to 40, the three texts from 42, the dimensions, the
// sub-items, then the optional GUID, copy mask, method, attribute and enumeration sections.
class DatatypeEntry {
public:
    static constexpr std::size_t kHeaderSize = 42;

    static constexpr uint32_t kDatatype = 0x00000001;
    static constexpr uint32_t kDataItem = 0x00000002;
    static constexpr uint32_t kBitSize = 0x00000020;
    static constexpr uint32_t kProperty = 0x00000040;
    static constexpr uint32_t kHasGuid = 0x00000080;
    static constexpr uint32_t kHasCopyMask = 0x00000200;
    static constexpr uint32_t kParseInFull = 0x00000400;
    static constexpr uint32_t kHasMethods = 0x00000800;
    static constexpr uint32_t kHasAttributes = 0x00001000;
    static constexpr uint32_t kHasEnumValues = 0x00002000;
    static constexpr uint32_t kStatic = 0x00020000;

    explicit DatatypeEntry(EntryBytes bytes);

    uint32_t raw_size() const { return bytes_.u32(16); }
    uint32_t offset() const { return bytes_.u32(20); }
    uint32_t data_type_id() const { return bytes_.u32(24); }
    uint32_t flags() const { return bytes_.u32(28); }
    uint16_t dimension_count() const { return bytes_.u16(38); }
    uint16_t sub_item_count() const { return bytes_.u16(40); }

    std::string_view name() const;
    std::string_view type_text() const;
    std::string_view comment() const;
    ArrayDimension dimension(std::size_t index) const;
    // The sub-items in order.
    std::vector<EntryBytes> sub_items() const;

    // After dimensions, sub-items, GUID and copy mask.
    std::size_t tail_start() const;
    uint16_t method_count() const;
    std::vector<EntryBytes> methods() const;
    std::size_t attribute_section() const;
    uint16_t attribute_count() const;
    void read_attributes(uint32_t code_page, PlcAttributes& out) const;
    std::size_t enum_section() const;
    uint16_t enum_count() const;
    // Label and value bytes of each enumeration entry; `width` bytes per value (the raw size field).
    struct RawEnumValue {
        std::string_view label;
        uint64_t bits = 0;
    };
    std::vector<RawEnumValue> enum_values(std::size_t width) const;

private:
    std::size_t dimensions_start() const;
    std::size_t sub_items_end() const;
    std::size_t method_section_end() const;

    EntryBytes bytes_;
};

// A method entry: length, 44 bytes, the lengths of name, return type, comment and the parameter count at 48 to
// 54, the texts from 56, then the parameter entries.
class MethodEntry {
public:
    static constexpr std::size_t kHeaderSize = 56;

    explicit MethodEntry(EntryBytes bytes);
    std::string_view name() const;
    std::string_view return_type() const;
    std::string_view comment() const;
    std::vector<EntryBytes> parameters() const;

private:
    EntryBytes bytes_;
};

// A method parameter entry: length, size at 4, flags at 16, the lengths of name, type text and comment at 42 to
// 46, the texts from 48.
class MethodParameterEntry {
public:
    static constexpr std::size_t kHeaderSize = 48;

    explicit MethodParameterEntry(EntryBytes bytes);
    uint32_t size() const { return bytes_.u32(4); }
    uint32_t flags() const { return bytes_.u32(16); }
    std::string_view name() const;
    std::string_view type_text() const;
    std::string_view comment() const;

private:
    EntryBytes bytes_;
};

}  // namespace OrvixPyx
