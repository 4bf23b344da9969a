/*
 * Produces upload entries byte by byte, so that tests can describe types and symbols as plain
 * values and damage the result at known offsets. Fields are appended in order to a builder, which
 * puts the total length in front at the end. Entries nest: finished parameters go into methods,
 * and finished methods and sub-items go into the type around them, each with its own length.
 * Counts, text lengths and section flags are derived from the values given, so an entry agrees
 * with itself until a test alters it.
 */
#pragma once

// What the tests of the upload share: readable results in failure messages, and a builder of upload entries
// in the device's layout for hand-made cases.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "extension_result.h"

namespace OrvixSrv {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// `ExtensionResult`. `std::hex` would stick to the stream, hence the `std::dec` after the code.
inline void PrintTo(ExtensionResult const& result, std::ostream* out) {
    *out << "{0x" << std::hex << result.code << std::dec << ", \"" << result.text << "\"}";
}

}  // namespace OrvixSrv

namespace OrvixPyx::Testing {

// One upload entry under construction: a 32-bit length (filled in by `finish`) and little-endian fields.
class EntryBuilder {
public:
    // Reserves the four length bytes up front, so offsets in the buffer are already those of the
    // finished entry.
    EntryBuilder() : bytes_(4, 0) {}
    // Keeps the low byte only: a text length of 300 would be written as 44. Callers keep attribute
    // names and labels below 256 bytes.
    EntryBuilder& u8(uint64_t value) { return put(value, 1); }
    EntryBuilder& u16(uint64_t value) { return put(value, 2); }
    EntryBuilder& u32(uint64_t value) { return put(value, 4); }
    EntryBuilder& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    // The text and its terminating zero byte.
    EntryBuilder& text(std::string const& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return *this;
    }
    // Adds bytes as they are, including the length field that a finished entry brings along.
    EntryBuilder& raw(std::vector<uint8_t> const& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Fills the length into a copy, so the builder can be extended and finished again. The length
    // counts its own four bytes.
    std::vector<uint8_t> finish() const {
        std::vector<uint8_t> out = bytes_;
        uint32_t const length = static_cast<uint32_t>(out.size());
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
        return out;
    }

private:
    // Lowest byte first: 0x1234 with width 2 gives 34 12.
    EntryBuilder& put(uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Both lengths come before both texts and leave out the zero bytes. {"a", "b"} takes 2 for the
// count, 2 for the lengths and 4 for the texts, 8 bytes in all.
inline void attribute_section(EntryBuilder& entry, TextPairs const& attributes) {
    entry.u16(attributes.size());
    for (auto const& [name, value] : attributes) entry.u8(name.size()).u8(value.size()).text(name).text(value);
}

// The texts start after a header of 48 bytes: 4 + 4 + 8 + 4 + 22 and three 16-bit lengths.
inline std::vector<uint8_t> parameter_entry(std::string const& name, std::string const& type, uint32_t size,
                                            uint32_t flags, std::string const& comment = "") {
    return EntryBuilder()
        .u32(size)
        .zeros(8)
        .u32(flags)
        .zeros(22)
        .u16(name.size())
        .u16(type.size())
        .u16(comment.size())
        .text(name)
        .text(type)
        .text(comment)
        .finish();
}

// The parameters must be finished entries, since they are appended unchanged behind the texts. "M"
// returning "INT" gives 56 + 2 + 4 + 1 = 63 bytes.
inline std::vector<uint8_t> method_entry(std::string const& name, std::string const& return_type,
                                         std::vector<std::vector<uint8_t>> const& parameters = {},
                                         std::string const& comment = "") {
    EntryBuilder entry;
    entry.zeros(44).u16(name.size()).u16(return_type.size()).u16(comment.size()).u16(parameters.size());
    entry.text(name).text(return_type).text(comment);
    for (std::vector<uint8_t> const& parameter : parameters) entry.raw(parameter);
    return entry.finish();
}

// A data-type entry or sub-item; the section flags (0x800, 0x1000, 0x2000) follow from the lists.
struct DatatypeItem {
    std::string name;
    std::string type;
    std::string comment;
    // Counts bytes, or bits when a test sets the flag 0x20.
    uint32_t size = 0;
    uint32_t offset = 0;
    uint32_t id = 0;
    // 0x1 marks a type; `member_item` replaces it with 0x2 for a data item.
    uint32_t flags = 0x1;
    std::vector<std::pair<int32_t, uint32_t>> dimensions;
    std::vector<DatatypeItem> sub_items;
    std::vector<std::vector<uint8_t>> methods;
    TextPairs attributes;
    // Label and value; each value is written in `size` bytes.
    std::vector<std::pair<std::string, uint64_t>> enum_values;

    // Writes the header, the texts and then the sections in a fixed order, since nothing in the
    // entry says where a section begins. Sub-items are encoded by the same method, to any depth.
    std::vector<uint8_t> encode() const {
        uint32_t all = flags;
        if (!methods.empty()) all |= 0x800;
        if (!attributes.empty()) all |= 0x1000;
        if (!enum_values.empty()) all |= 0x2000;
        EntryBuilder entry;
        entry.zeros(12).u32(size).u32(offset).u32(id).u32(all);
        // Dimensions and sub-items are counted here in the header and need no flag. Methods,
        // attributes and enumeration values carry their count at the start of their own section.
        entry.u16(name.size()).u16(type.size()).u16(comment.size()).u16(dimensions.size()).u16(sub_items.size());
        entry.text(name).text(type).text(comment);
        for (auto const& [lower, count] : dimensions) entry.u32(static_cast<uint32_t>(lower)).u32(count);
        for (DatatypeItem const& item : sub_items) entry.raw(item.encode());
        if (!methods.empty()) {
            entry.u16(methods.size());
            for (std::vector<uint8_t> const& method : methods) entry.raw(method);
        }
        if (!attributes.empty()) attribute_section(entry, attributes);
        if (!enum_values.empty()) {
            entry.u16(enum_values.size());
            for (auto const& [label, value] : enum_values) {
                entry.u8(label.size()).text(label);
                // Bytes past the eighth are zero, because shifting a 64-bit value by 64 or more is
                // undefined. With size 3, the value 1 becomes 01 00 00.
                for (uint32_t i = 0; i < size; ++i) entry.u8(i < 8 ? (value >> (8 * i)) & 0xFF : 0);
            }
        }
        return entry.finish();
    }
};

// A sub-item: a data item of a type.
inline DatatypeItem member_item(std::string const& name, std::string const& type, uint32_t size, uint32_t offset,
                                uint32_t id, uint32_t more_flags = 0) {
    DatatypeItem item;
    item.name = name;
    item.type = type;
    item.size = size;
    item.offset = offset;
    item.id = id;
    item.flags = 0x2 | more_flags;
    return item;
}

inline std::vector<uint8_t> symbol_entry(std::string const& name, std::string const& type, uint16_t flags = 0,
                                         TextPairs const& attributes = {}, std::string const& comment = "") {
    EntryBuilder entry;
    // The attribute flag 0x1000 follows from the list, so a caller passes only the other bits. The
    // header comes to 4 + 16 + 4 + 6 = 30 bytes.
    entry.zeros(16).u16(flags | (attributes.empty() ? 0 : 0x1000)).u16(0);
    entry.u16(name.size()).u16(type.size()).u16(comment.size()).text(name).text(type).text(comment);
    if (!attributes.empty()) attribute_section(entry, attributes);
    return entry.finish();
}

}  // namespace OrvixPyx::Testing
