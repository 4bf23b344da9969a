/*
 * Decodes symbol, data-type, method and parameter entries straight from the upload bytes, copying
 * nothing but converted attribute texts. entry_at cuts a span to the length the entry states, the
 * constructors check the header and the texts, and the accessors then work out positions from the
 * stored lengths. The optional sections of a data type have no stored offsets, so each is found by
 * walking those before it: sub-items, GUID, copy mask, methods, attributes, enumeration values.
 * Returned views and nested entries point into the caller's buffer and must not outlive it.
 */
#include "upload_entries.h"

#include <cstring>

#include "code_page_text.h"

namespace OrvixPyx {

namespace {

// Sums of entry positions never wrap: every operand is at most a 32-bit length or a 16-bit count times a
// small width, added in 64 bits.
std::size_t after(std::size_t at, uint64_t length) {
    uint64_t const end = static_cast<uint64_t>(at) + length;
    // Can only be true where size_t is narrower than 64 bits.
    if (end > SIZE_MAX) throw MalformedEntry();
    return static_cast<std::size_t>(end);
}

// Walks `count` nested entries from `at`; each starts with its own length.
std::vector<EntryBytes> nested_entries(EntryBytes const& entry, std::size_t at, std::size_t count, std::size_t header,
                                       std::size_t* end = nullptr) {
    std::vector<EntryBytes> entries;
    // The count comes from the data, so the reservation is capped by what could fit: a 100-byte
    // entry with 42-byte headers reserves at most 100 / 42 + 1 = 3 places. The inner max avoids a
    // division by zero.
    entries.reserve(std::min<std::size_t>(count, entry.size() / std::max<std::size_t>(header, 1) + 1));
    for (std::size_t i = 0; i < count; ++i) {
        EntryBytes const item = entry.nested(at, header);
        entries.push_back(item);
        // The item is cut to its stated length, so its size is the distance to the next one.
        at += item.size();
    }
    // Set only after a complete walk; with a count of 0 it equals the starting position.
    if (end != nullptr) *end = at;
    return entries;
}

}  // namespace

void EntryBytes::require(std::size_t end) const {
    // The end is one past the last byte needed, so an end equal to the size passes.
    if (end > bytes_.size()) throw MalformedEntry();
}

uint8_t EntryBytes::u8(std::size_t at) const {
    require(after(at, 1));
    return bytes_[at];
}

uint16_t EntryBytes::u16(std::size_t at) const { return static_cast<uint16_t>(unsigned_le(at, 2)); }

uint32_t EntryBytes::u32(std::size_t at) const { return static_cast<uint32_t>(unsigned_le(at, 4)); }

// Combines up to eight bytes, lowest first: 2A 01 gives 0x2A + 0x01 * 256 = 298. A larger width is
// still checked against the entry in full, but only its first eight bytes enter the value; a width
// of 0 gives 0.
uint64_t EntryBytes::unsigned_le(std::size_t at, std::size_t width) const {
    require(after(at, width));
    uint64_t value = 0;
    for (std::size_t i = 0; i < width && i < 8; ++i) value |= static_cast<uint64_t>(bytes_[at + i]) << (8 * i);
    return value;
}

std::string_view EntryBytes::text(std::size_t at, std::size_t length) const {
    // A text of length 5 at 30 needs 36 bytes: 30 before it, 5 of its own and 1 for the
    // terminator.
    require(after(after(at, length), 1));
    return std::string_view(reinterpret_cast<char const*>(bytes_.data()) + at, length);
}

EntryBytes EntryBytes::nested(std::size_t at, std::size_t header) const {
    // Must come before subspan, which has undefined behaviour for an offset beyond the span.
    require(after(at, 4));
    return entry_at(bytes_.subspan(at), header);
}

EntryBytes entry_at(std::span<uint8_t const> bytes, std::size_t header) {
    if (bytes.size() < 4) throw MalformedEntry();
    uint32_t const length = EntryBytes(bytes).u32(0);
    // The test against 4 matters when a caller passes a smaller header: an entry can't be shorter
    // than its own length field, and a length of 0 would stop a walk from advancing.
    if (length < header || length < 4 || length > bytes.size()) throw MalformedEntry();
    return EntryBytes(bytes.first(length));
}

std::size_t attribute_section_end(EntryBytes const& entry, std::size_t at) {
    std::size_t const count = entry.u16(at);
    at = after(at, 2);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const name_length = entry.u8(at);
        std::size_t const value_length = entry.u8(at + 1);
        // The 4 stands for two length bytes and two terminators: a name of 3 and a value of 5 take
        // 12 bytes.
        std::size_t const next = after(at, name_length + value_length + 4);
        // The texts are skipped rather than read, so their bounds have to be checked here.
        entry.require(next);
        at = next;
    }
    return at;
}

void read_attribute_section(EntryBytes const& entry, std::size_t at, uint32_t code_page, PlcAttributes& out) {
    std::size_t const count = entry.u16(at);
    at = after(at, 2);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const name_length = entry.u8(at);
        std::size_t const value_length = entry.u8(at + 1);
        std::string_view const name = entry.text(at + 2, name_length);
        // The value follows two length bytes, the name and the name's terminator. For a name of 3
        // it starts 6 bytes into the pair.
        std::string_view const value = entry.text(at + 3 + name_length, value_length);
        // Pairs are added as they are read, so if a later pair is malformed, the earlier ones are
        // already in out.
        out.add(to_utf8(name, code_page), to_utf8(value, code_page));
        at = after(at, name_length + value_length + 4);
    }
}

// ---- Symbol entries

SymbolEntry::SymbolEntry(EntryBytes bytes) : bytes_(bytes) {
    if (bytes_.size() < kHeaderSize) throw MalformedEntry();
    // Every text must lie inside the entry, whether it is read or not.
    comment();
}

std::string_view SymbolEntry::name() const { return bytes_.text(30, bytes_.u16(24)); }

std::string_view SymbolEntry::type_text() const {
    // 31 is the 30-byte header plus the name's terminator; each text passed adds one such byte,
    // which gives 32 for the comment and 33 for what follows it.
    return bytes_.text(31 + std::size_t{bytes_.u16(24)}, bytes_.u16(26));
}

std::string_view SymbolEntry::comment() const {
    return bytes_.text(32 + std::size_t{bytes_.u16(24)} + bytes_.u16(26), bytes_.u16(28));
}

// Finds the first byte behind the three texts and the optional 16-byte GUID. Lengths 5, 3 and 0
// give 33 + 8 = 41, or 57 with a GUID. The position is not checked here, and it holds a section
// only if kHasAttributes is set.
std::size_t SymbolEntry::attribute_section() const {
    std::size_t at = 33 + std::size_t{bytes_.u16(24)} + bytes_.u16(26) + bytes_.u16(28);
    if ((flags() & kHasGuid) != 0) at += 16;
    return at;
}

void SymbolEntry::read_attributes(uint32_t code_page, PlcAttributes& out) const {
    if ((flags() & kHasAttributes) == 0) return;
    read_attribute_section(bytes_, attribute_section(), code_page, out);
}

// ---- Data-type entries

DatatypeEntry::DatatypeEntry(EntryBytes bytes) : bytes_(bytes) {
    if (bytes_.size() < kHeaderSize) throw MalformedEntry();
    // The comment is the last of the three texts, so its bounds check covers the name and type
    // text as well.
    comment();
}

std::string_view DatatypeEntry::name() const { return bytes_.text(42, bytes_.u16(32)); }

std::string_view DatatypeEntry::type_text() const {
    return bytes_.text(43 + std::size_t{bytes_.u16(32)}, bytes_.u16(34));
}

std::string_view DatatypeEntry::comment() const {
    return bytes_.text(44 + std::size_t{bytes_.u16(32)} + bytes_.u16(34), bytes_.u16(36));
}

std::size_t DatatypeEntry::dimensions_start() const {
    // The 42-byte header, three terminators and the three text lengths.
    return 45 + std::size_t{bytes_.u16(32)} + bytes_.u16(34) + bytes_.u16(36);
}

// Each dimension takes 8 bytes, a signed lower bound and then the element count: FF FF FF FF 05 00
// 00 00 reads as lower bound -1 with 5 elements. The index must be below dimension_count(),
// because only the end of the entry is checked.
ArrayDimension DatatypeEntry::dimension(std::size_t index) const {
    std::size_t const at = dimensions_start() + 8 * index;
    ArrayDimension dimension;
    dimension.lower_bound = static_cast<int32_t>(bytes_.u32(at));
    dimension.element_count = bytes_.u32(at + 4);
    return dimension;
}

std::vector<EntryBytes> DatatypeEntry::sub_items() const {
    return nested_entries(bytes_, dimensions_start() + 8 * std::size_t{dimension_count()}, sub_item_count(),
                          kHeaderSize);
}

std::size_t DatatypeEntry::sub_items_end() const {
    std::size_t end = 0;
    nested_entries(bytes_, dimensions_start() + 8 * std::size_t{dimension_count()}, sub_item_count(), kHeaderSize,
                   &end);
    return end;
}

// Skips the sections that carry no length of their own: 16 bytes for the GUID, then as many copy
// mask bytes as raw_size() states. The order of the two additions follows the layout.
std::size_t DatatypeEntry::tail_start() const {
    std::size_t at = sub_items_end();
    if ((flags() & kHasGuid) != 0) at = after(at, 16);
    if ((flags() & kHasCopyMask) != 0) at = after(at, raw_size());
    // Nothing in the skipped sections was read, so this is what keeps them inside the entry.
    bytes_.require(at);
    return at;
}

uint16_t DatatypeEntry::method_count() const {
    if ((flags() & kHasMethods) == 0) return 0;
    return bytes_.u16(tail_start());
}

std::vector<EntryBytes> DatatypeEntry::methods() const {
    if ((flags() & kHasMethods) == 0) return {};
    std::size_t const at = tail_start();
    // The first method starts behind the 16-bit count.
    return nested_entries(bytes_, at + 2, bytes_.u16(at), MethodEntry::kHeaderSize);
}

std::size_t DatatypeEntry::method_section_end() const {
    std::size_t at = tail_start();
    // Without the flag there is not even a count, so the section ends where it would have started.
    if ((flags() & kHasMethods) == 0) return at;
    std::size_t end = 0;
    nested_entries(bytes_, at + 2, bytes_.u16(at), MethodEntry::kHeaderSize, &end);
    return end;
}

std::size_t DatatypeEntry::attribute_section() const { return method_section_end(); }

uint16_t DatatypeEntry::attribute_count() const {
    if ((flags() & kHasAttributes) == 0) return 0;
    return bytes_.u16(attribute_section());
}

void DatatypeEntry::read_attributes(uint32_t code_page, PlcAttributes& out) const {
    if ((flags() & kHasAttributes) == 0) return;
    read_attribute_section(bytes_, attribute_section(), code_page, out);
}

// An absent attribute section takes no bytes, so the enumeration section then starts at the same
// position.
std::size_t DatatypeEntry::enum_section() const {
    std::size_t const at = attribute_section();
    if ((flags() & kHasAttributes) == 0) return at;
    return attribute_section_end(bytes_, at);
}

uint16_t DatatypeEntry::enum_count() const {
    if ((flags() & kHasEnumValues) == 0) return 0;
    return bytes_.u16(enum_section());
}

// Each entry holds a length byte, the label, its terminator and width value bytes. For the label
// Run and a width of 2, the value lies at 5 and the next entry at 7. Values are not sign-extended:
// -1 in two bytes comes back as 65535, and the caller has to apply the type.
std::vector<DatatypeEntry::RawEnumValue> DatatypeEntry::enum_values(std::size_t width) const {
    std::vector<RawEnumValue> values;
    if ((flags() & kHasEnumValues) == 0) return values;
    std::size_t at = enum_section();
    std::size_t const count = bytes_.u16(at);
    at += 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const length = bytes_.u8(at);
        std::string_view label = bytes_.text(at + 1, length);
        // Cuts the label at an embedded zero byte; if there is none, find gives npos and the label
        // stays whole.
        label = label.substr(0, label.find('\0'));
        uint64_t const bits = bytes_.unsigned_le(after(at, 2 + length), width);
        values.push_back({label, bits});
        at = after(at, length + width + 2);
    }
    return values;
}

// ---- Methods and their parameters

MethodEntry::MethodEntry(EntryBytes bytes) : bytes_(bytes) {
    if (bytes_.size() < kHeaderSize) throw MalformedEntry();
    comment();
}

std::string_view MethodEntry::name() const { return bytes_.text(56, bytes_.u16(48)); }

std::string_view MethodEntry::return_type() const {
    return bytes_.text(57 + std::size_t{bytes_.u16(48)}, bytes_.u16(50));
}

std::string_view MethodEntry::comment() const {
    return bytes_.text(58 + std::size_t{bytes_.u16(48)} + bytes_.u16(50), bytes_.u16(52));
}

std::vector<EntryBytes> MethodEntry::parameters() const {
    // The 56-byte header plus three terminators, then the texts. The walk takes the parameter
    // count from 54.
    std::size_t const at = 59 + std::size_t{bytes_.u16(48)} + bytes_.u16(50) + bytes_.u16(52);
    return nested_entries(bytes_, at, bytes_.u16(54), MethodParameterEntry::kHeaderSize);
}

MethodParameterEntry::MethodParameterEntry(EntryBytes bytes) : bytes_(bytes) {
    if (bytes_.size() < kHeaderSize) throw MalformedEntry();
    comment();
}

std::string_view MethodParameterEntry::name() const { return bytes_.text(48, bytes_.u16(42)); }

std::string_view MethodParameterEntry::type_text() const {
    return bytes_.text(49 + std::size_t{bytes_.u16(42)}, bytes_.u16(44));
}

std::string_view MethodParameterEntry::comment() const {
    return bytes_.text(50 + std::size_t{bytes_.u16(42)} + bytes_.u16(44), bytes_.u16(46));
}

}  // namespace OrvixPyx
