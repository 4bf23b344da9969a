/*
 * Turns a runtime's symbols and types into the binary upload tables a client reads, and answers
 * reads of them in chunks. upload_blocks() is the centre: TypeOrder collects the types,
 * DatatypeWriter and symbol_entry() turn each type and symbol into one entry of bytes, and the
 * result is kept in the runtime for later calls. upload_read(), vmc_file() and same_upload() work
 * from those blocks, so the network answers and the file carry the same bytes. Entries are built
 * inside out: parameters go into methods, members and methods into types, each a finished entry
 * with its own length word.
 */
#include "sim_upload.h"

#include <algorithm>
#include <set>

#include "Helper/encoding.h"
#include "pyx/pyx_result_codes.h"
#include "sim_values.h"

namespace PyxSim {

namespace {

// Must be set in the offset of a chunk read; the remaining 31 bits are then the index of the first
// entry wanted, not a byte position. 0x80000005 starts at entry 5.
constexpr uint32_t kFromEntryFlag = 0x80000000u;

// Data-type entry flags.
constexpr uint32_t kDatatypeFlag = 0x0001;
// Marks an entry nested in a type, a member or property, where kDatatypeFlag marks the type's own
// entry.
constexpr uint32_t kDataItemFlag = 0x0002;
constexpr uint32_t kPropertyFlag = 0x0040;
// This flag and the next two announce optional sections at the end of an entry. A section carries
// no mark of its own, so flag and section must be written under the same condition.
constexpr uint32_t kMethodsFlag = 0x0800;
constexpr uint32_t kAttributesFlag = 0x1000;
constexpr uint32_t kEnumFlag = 0x2000;
// Symbol entry flag.
constexpr uint16_t kSymbolAttributesFlag = 0x1000;
// Method parameter flags.
constexpr uint32_t kInputParameter = 0x1;
// An in-out parameter carries both bits, 0x3.
constexpr uint32_t kOutputParameter = 0x2;

// Written for structures, unions and function blocks alike, whatever id the type itself holds.
constexpr uint32_t kStructureTypeId = 65;
constexpr uint32_t kPointerTypeId = 21;

// Builds one entry: a length word filled in at the end.
class EntryWriter {
public:
    // The first four bytes hold the place of the length word until finish() knows the size.
    EntryWriter() : bytes_(4, 0) {}
    void u8(uint64_t value) { put(value, 1); }
    void u16(uint64_t value) { put(value, 2); }
    void u32(uint64_t value) { put(value, 4); }
    void u64(uint64_t value) { put(value, 8); }
    void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    // The terminating zero is written here but is not part of the length fields, which callers
    // fill from size().
    void text(std::string const& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }
    void raw(std::vector<uint8_t> const& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    // The length counts the whole entry including its own four bytes, so a reader can step from
    // one entry to the next. The buffer is moved out, so a writer is good for one entry only.
    std::vector<uint8_t> finish() {
        write_le(bytes_.data(), 4, bytes_.size());
        return std::move(bytes_);
    }

private:
    void put(uint64_t value, std::size_t width) {
        // The position is taken before the resize and the pointer after it, since growing the
        // vector may move its bytes.
        std::size_t const at = bytes_.size();
        bytes_.resize(at + width);
        write_le(bytes_.data() + at, width, value);
    }
    std::vector<uint8_t> bytes_;
};

// Lengths of texts fit their fields: 16 bits for names, types and comments, 8 bits in attribute entries.
std::string clipped(std::string text, std::size_t limit) {
    // The limit counts bytes of the text as already encoded, not characters.
    if (text.size() > limit) text.resize(limit);
    return text;
}

// Layout: a 16-bit count, then per attribute two length bytes followed by both texts with their
// zeros. Name "ZtEncoding" with value "UTF-8" gives 10, 5, 11 bytes and 6 bytes, 19 in all.
void write_attributes(EntryWriter& writer, Attributes const& attributes, uint32_t code_page) {
    writer.u16(std::min<std::size_t>(attributes.size(), 0xFFFF));
    std::size_t written = 0;
    for (Attribute const& attribute : attributes) {
        // Stops at the same limit as the count above, so the count always matches the attributes
        // that follow.
        if (++written > 0xFFFF) break;
        std::string const name = clipped(encoded_text(attribute.name, code_page), 0xFF);
        std::string const value = clipped(encoded_text(attribute.value, code_page), 0xFF);
        writer.u8(name.size());
        writer.u8(value.size());
        writer.text(name);
        writer.text(value);
    }
}

// The three texts' lengths, then the texts themselves, for the layouts that keep them so.
struct Texts {
    std::string name;
    std::string type;
    std::string comment;

    // Encoding comes before clipping and measuring because it changes the length: "ü" is two bytes
    // in UTF-8 and one in code page 1252.
    Texts(std::string_view n, std::string_view t, std::string_view c, uint32_t code_page)
        : name(clipped(encoded_text(n, code_page), 0xFFFF)), type(clipped(encoded_text(t, code_page), 0xFFFF)),
          comment(clipped(encoded_text(c, code_page), 0xFFFF)) {}
    // Kept apart from write() because some layouts put further fields between the lengths and the
    // texts, such as the parameter count in method_entry().
    void lengths(EntryWriter& writer) const {
        writer.u16(name.size());
        writer.u16(type.size());
        writer.u16(comment.size());
    }
    void write(EntryWriter& writer) const {
        writer.text(name);
        writer.text(type);
        writer.text(comment);
    }
};

// The fixed part is 48 bytes: length word, size, 8 zeros, flags, 22 zeros and three text lengths.
// The texts start right after it, so the zero runs must keep their widths.
std::vector<uint8_t> parameter_entry(std::string const& name, std::string const& type_text, uint32_t size,
                                     uint32_t flags, std::string const& comment, uint32_t code_page) {
    EntryWriter writer;
    writer.u32(size);
    writer.zeros(8);
    writer.u32(flags);
    writer.zeros(22);
    Texts const texts(name, type_text, comment, code_page);
    texts.lengths(writer);
    texts.write(writer);
    return writer.finish();
}

// Any direction other than "out" and "in_out" counts as an input.
uint32_t direction_flags(std::string const& direction) {
    if (direction == "out") return kOutputParameter;
    if (direction == "in_out") return kInputParameter | kOutputParameter;
    return kInputParameter;
}

// A method gathered before it is written, so that declared methods and the accessors made from
// properties go through the same method_entry(). The parameters are already finished entries.
struct MethodText {
    std::string name;
    std::string return_type;
    std::string comment;
    std::vector<std::vector<uint8_t>> parameters;
};

// The fixed part is 56 bytes: length word, 44 zeros, three text lengths and the parameter count.
// The parameter entries follow the texts, each with its own length word.
std::vector<uint8_t> method_entry(MethodText const& method, uint32_t code_page) {
    EntryWriter writer;
    writer.zeros(44);
    Texts const texts(method.name, method.return_type, method.comment, code_page);
    texts.lengths(writer);
    writer.u16(method.parameters.size());
    texts.write(writer);
    for (std::vector<uint8_t> const& parameter : method.parameters) writer.raw(parameter);
    return writer.finish();
}

class DatatypeWriter {
public:
    DatatypeWriter(TypeTable& types, uint32_t code_page) : types_(types), code_page_(code_page) {}

    // The error text is dropped: callers take null as "leave it out" or "size 0". An empty text,
    // such as the return type of a method that returns nothing, never reaches the table.
    TypePtr resolve(std::string const& text) {
        std::string ignored;
        return text.empty() ? nullptr : types_.resolve(text, ignored);
    }

    // An unknown type gives 0, so a parameter keeps its entry and its place in the list even when
    // its type cannot be resolved.
    uint32_t size_of(std::string const& text) {
        TypePtr const type = resolve(text);
        return type ? type->size : 0;
    }

    // Shares the 42-byte fixed part of entry(), with the dimension and item counts written as 0: a
    // member that is itself a structure or array is described by the entry of its type, found
    // through the type name.
    std::vector<uint8_t> sub_item(std::string const& name, Type const& type, uint32_t offset, uint32_t flags,
                                  Attributes const& attributes, std::string const& comment) {
        EntryWriter writer;
        writer.zeros(12);
        writer.u32(type.size);
        writer.u32(offset);
        writer.u32(type_id_of(type));
        writer.u32(flags | kDataItemFlag | (attributes.empty() ? 0 : kAttributesFlag));
        Texts const texts(name, type.name, comment, code_page_);
        texts.lengths(writer);
        writer.u16(0);
        writer.u16(0);
        texts.write(writer);
        if (!attributes.empty()) write_attributes(writer, attributes, code_page_);
        return writer.finish();
    }

    // Gathers items and methods first, because their counts and the flags stand ahead of them in
    // the entry. The order written is fixed part, texts, dimensions, items, methods, attributes,
    // enumeration values.
    std::vector<uint8_t> entry(Type const& type) {
        std::vector<std::vector<uint8_t>> items;
        for (Member const& member : type.members) {
            // Members without a type get no entry; the item count is taken from items, not from
            // type.members, and so stays right.
            if (member.type) {
                // A BIT member's offset counts bits.
                uint32_t const offset =
                    member.bit >= 0 ? member.offset * 8 + static_cast<uint32_t>(member.bit) : member.offset;
                // For a bit member at byte 2, bit 3, the offset passed is 2 * 8 + 3 = 19.
                items.push_back(sub_item(member.name, *member.type, offset, 0, member.attributes, member.comment));
            }
        }
        std::vector<MethodText> methods;
        for (Property const& property : type.properties) {
            TypePtr const property_type = resolve(property.type_text);
            // An unresolved property loses its accessors too, as they name the same type.
            if (!property_type) continue;
            items.push_back(
                sub_item(property.name, *property_type, 0, kPropertyFlag, property.attributes, property.comment));
            // A property also shows as methods: "Speed" gives "__getSpeed", returning the
            // property's type, and "__setSpeed", taking one input named "Speed".
            if (property.get) methods.push_back({"__get" + property.name, property_type->name, "", {}});
            if (property.set) {
                MethodText setter{"__set" + property.name, "", "", {}};
                setter.parameters.push_back(parameter_entry(property.name, property_type->name, property_type->size,
                                                            kInputParameter, "", code_page_));
                methods.push_back(std::move(setter));
            }
        }
        for (Method const& method : type.methods) {
            MethodText text{method.name, method.return_type, method.comment, {}};
            for (Parameter const& parameter : method.parameters) {
                text.parameters.push_back(
                    parameter_entry(parameter.name, parameter.type_text, size_of(parameter.type_text),
                                    direction_flags(parameter.direction), parameter.comment, code_page_));
            }
            methods.push_back(std::move(text));
        }

        uint32_t flags = kDatatypeFlag;
        // Tests the gathered list, not type.methods, since a type with properties alone can still
        // have accessors.
        if (!methods.empty()) flags |= kMethodsFlag;
        if (!type.attributes.empty()) flags |= kAttributesFlag;
        if (!type.enum_values.empty()) flags |= kEnumFlag;

        EntryWriter writer;
        writer.zeros(12);
        writer.u32(type.size);
        writer.u32(0);
        writer.u32(type_id_of(type));
        writer.u32(flags);
        Texts const texts(type.name, type_text_of(type), type.comment, code_page_);
        texts.lengths(writer);
        writer.u16(type.dimensions.size());
        writer.u16(items.size());
        texts.write(writer);
        for (Dimension const& dimension : type.dimensions) {
            // A dimension is written as lower border and element count, not as two borders:
            // [-1..3] gives 0xFFFFFFFF and 5.
            writer.u32(static_cast<uint32_t>(dimension.lower));
            writer.u32(dimension.count());
        }
        for (std::vector<uint8_t> const& item : items) writer.raw(item);
        if (!methods.empty()) {
            writer.u16(methods.size());
            for (MethodText const& method : methods) writer.raw(method_entry(method, code_page_));
        }
        if (!type.attributes.empty()) write_attributes(writer, type.attributes, code_page_);
        if (!type.enum_values.empty()) {
            writer.u16(type.enum_values.size());
            for (EnumValue const& value : type.enum_values) {
                std::string const label = clipped(encoded_text(value.name, code_page_), 0xFF);
                writer.u8(label.size());
                writer.text(label);
                // Each value takes as many bytes as the enumeration itself: 300 in a 2-byte type
                // is 2C 01, and -1 is FF FF. At most 8 bytes come from the value; further ones
                // stay zero.
                std::vector<uint8_t> bytes(type.size, 0);
                write_le(bytes.data(), std::min<std::size_t>(type.size, 8), static_cast<uint64_t>(value.value));
                writer.raw(bytes);
            }
        }
        return writer.finish();
    }

private:
    static uint32_t type_id_of(Type const& type) {
        switch (type.kind) {
        case TypeKind::Struct:
        case TypeKind::Union:
        case TypeKind::FunctionBlock: return kStructureTypeId;
        case TypeKind::Pointer:
        case TypeKind::Reference: return kPointerTypeId;
        default: return type.type_id;
        }
    }

    // Arrays name their element, aliases and enumerations their base; everything else names itself (an
    // empty text).
    static std::string type_text_of(Type const& type) {
        switch (type.kind) {
        case TypeKind::Array:
        case TypeKind::Alias:
        case TypeKind::Enum: return type.target ? type.target->name : std::string();
        default: return std::string();
        }
    }

    // Held by reference, so the table must outlive the writer. Resolving a text may lay out a type
    // not met before, which is why it is not const.
    TypeTable& types_;
    uint32_t code_page_;
};

// Every type a runtime uses, each after the types it is made of.
class TypeOrder {
public:
    explicit TypeOrder(TypeTable& types) : types_(types) {}

    void visit(TypePtr const& type) {
        // The name is marked before its parts are visited, which ends the recursion for a
        // structure that points at itself. Upper case makes different spellings of a name count as
        // one type.
        if (!type || !seen_.insert(upper_ascii(type->name)).second) return;
        visit(type->target);
        // A pointer into a layout that was still being made has only the target's text; it is
        // looked up here so that the target is listed as well.
        if (!type->target && !type->target_text.empty()) visit(resolve(type->target_text));
        for (Member const& member : type->members) visit(member.type);
        for (Property const& property : type->properties) visit(resolve(property.type_text));
        for (Method const& method : type->methods) {
            visit(resolve(method.return_type));
            for (Parameter const& parameter : method.parameters) visit(resolve(parameter.type_text));
        }
        // Appended after its parts, so an element or member type comes before the type using it.
        // Only in a cycle can a part come later.
        order.push_back(type);
    }

    TypePtr resolve(std::string const& text) {
        std::string ignored;
        return text.empty() ? nullptr : types_.resolve(text, ignored);
    }

    std::vector<TypePtr> order;

private:
    TypeTable& types_;
    std::set<std::string> seen_;
};

uint64_t total_size(std::vector<std::vector<uint8_t>> const& entries) {
    uint64_t total = 0;
    for (std::vector<uint8_t> const& entry : entries) total += entry.size();
    return total;
}

// Fills the answer with entries from the given index on until length bytes are reached. The last
// entry may be cut: with three entries of 100 bytes and a length of 250, the third gives 50 bytes.
// An index past the last entry fails, and so does any index into an empty list.
Answer chunk_of(std::vector<std::vector<uint8_t>> const& entries, uint32_t offset, uint32_t length,
                uint32_t min_chunk_kb) {
    if ((offset & kFromEntryFlag) == 0) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET);
    uint32_t const first = offset & ~kFromEntryFlag;
    if (first >= entries.size()) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDOFFSET);
    // Both sides are widened to 64 bits so that the product cannot wrap. A minimum of 64 refuses
    // reads below 65536 bytes; a minimum of 0 refuses none.
    if (static_cast<uint64_t>(length) < static_cast<uint64_t>(min_chunk_kb) * 1024) {
        return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
    }
    Answer answer;
    for (std::size_t i = first; i < entries.size() && answer.data.size() < length; ++i) {
        // Cannot wrap below zero, as the loop runs only while the answer is shorter than length.
        std::size_t const room = length - answer.data.size();
        std::vector<uint8_t> const& entry = entries[i];
        answer.data.insert(answer.data.end(), entry.begin(),
                           entry.begin() + static_cast<std::ptrdiff_t>(std::min(room, entry.size())));
    }
    return answer;
}

}  // namespace

std::string encoded_text(std::string_view text, uint32_t code_page) {
    // 65001 is the code page number of UTF-8, the form the texts already have. Any other number is
    // treated as code page 1252.
    if (code_page == 65001) return std::string(text);
    return OrvixSrv::Encoding::utf8_to_cp1252(text);
}

// The fixed part is 30 bytes, followed by the texts and, if flagged, the attributes. A symbol
// without a resolved type is still listed, with size and type id 0 and its type text as written.
std::vector<uint8_t> symbol_entry(Symbol const& symbol, uint32_t code_page) {
    EntryWriter writer;
    writer.u32(symbol.group);
    writer.u32(symbol.offset);
    writer.u32(symbol.type ? symbol.type->size : 0);
    writer.u32(symbol.type ? symbol.type->type_id : 0);
    writer.u16(symbol.flags | (symbol.attributes.empty() ? 0 : kSymbolAttributesFlag));
    writer.u16(0);
    Texts const texts(symbol.name, symbol.type ? symbol.type->name : symbol.type_text, symbol.comment, code_page);
    texts.lengths(writer);
    texts.write(writer);
    if (!symbol.attributes.empty()) write_attributes(writer, symbol.attributes, code_page);
    return writer.finish();
}

// Built on the first call and kept in runtime.upload. Later changes to the symbols, types or code
// page do not show until that pointer is cleared, which also ends the life of the returned
// reference unless another owner holds the blocks.
UploadBlocks const& upload_blocks(Runtime& runtime) {
    if (runtime.upload) return *runtime.upload;
    auto blocks = std::make_shared<UploadBlocks>();
    TypeOrder order(runtime.types);
    // Types reached from symbols come first, then declared types no symbol uses. TypeOrder skips
    // those already listed, so the second loop adds no duplicates.
    for (Symbol const& symbol : runtime.symbols) order.visit(symbol.type);
    for (TypeDeclaration const& declaration : runtime.types.declarations())
        order.visit(order.resolve(declaration.name));
    DatatypeWriter writer(runtime.types, runtime.code_page);
    for (TypePtr const& type : order.order) blocks->datatypes.push_back(writer.entry(*type));
    for (Symbol const& symbol : runtime.symbols) blocks->symbols.push_back(symbol_entry(symbol, runtime.code_page));
    // Bytes without a value below stay zero. The counts and byte totals tell a client how much to
    // read before it asks for entries.
    blocks->info.assign(kUploadInfoSize, 0);
    write_le(blocks->info.data(), 4, blocks->symbols.size());
    write_le(blocks->info.data() + 4, 4, total_size(blocks->symbols));
    write_le(blocks->info.data() + 8, 4, blocks->datatypes.size());
    write_le(blocks->info.data() + 12, 4, total_size(blocks->datatypes));
    write_le(blocks->info.data() + 28, 4, runtime.code_page);
    runtime.upload = std::move(blocks);
    return *runtime.upload;
}

Answer upload_read(Runtime& runtime, uint32_t group, uint32_t offset, uint32_t length) {
    UploadBlocks const& blocks = upload_blocks(runtime);
    switch (group) {
    case kUploadInfoGroup:
        // A longer read is accepted and still gets just the block; the offset plays no part in
        // this group.
        if (length < kUploadInfoSize) return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDSIZE);
        return {0, blocks.info};
    case kSymbolUploadGroup: return chunk_of(blocks.symbols, offset, length, runtime.min_upload_chunk_kb);
    case kDatatypeUploadGroup: return chunk_of(blocks.datatypes, offset, length, runtime.min_upload_chunk_kb);
    default: return failure_answer(OrvixSrv::PYXERR_DEVICE_INVALIDGRP);
    }
}

// Header, then all symbol entries, then all type entries, with nothing between them. A reader
// finds the types by adding the symbol bytes at offset 8 to the header size at offset 2.
std::vector<uint8_t> vmc_file(Runtime& runtime) {
    UploadBlocks const& blocks = upload_blocks(runtime);
    std::vector<uint8_t> file(kVmcHeaderSize, 0);
    write_le(file.data() + 2, 2, kVmcHeaderSize);
    write_le(file.data() + 4, 4, blocks.symbols.size());
    write_le(file.data() + 8, 4, total_size(blocks.symbols));
    write_le(file.data() + 12, 4, blocks.datatypes.size());
    write_le(file.data() + 16, 4, total_size(blocks.datatypes));
    write_le(file.data() + 24, 4, runtime.code_page);
    for (std::vector<uint8_t> const& entry : blocks.symbols) file.insert(file.end(), entry.begin(), entry.end());
    for (std::vector<uint8_t> const& entry : blocks.datatypes) file.insert(file.end(), entry.begin(), entry.end());
    return file;
}

// Compares the entries byte for byte and in order, so the same symbols in another order count as
// different. The code page itself is not compared: two runtimes that differ only there match while
// their texts are plain ASCII. Builds the blocks of either runtime if needed.
bool same_upload(Runtime& a, Runtime& b) {
    UploadBlocks const& first = upload_blocks(a);
    UploadBlocks const& second = upload_blocks(b);
    return first.symbols == second.symbols && first.datatypes == second.datatypes;
}

}  // namespace PyxSim
