// The symbol information a runtime answers by name (index group 0xF009), and the handles of property and
// method paths: an entry per path with the variable's size, device data-type id, name, type text, comment and
// attributes, cut to the read length asked for while its own length field keeps the full length.

#include <algorithm>

#include "pyx/pyx_result_codes.h"
#include "sim_world.h"

namespace PyxSim {

namespace {

// Set for every entry, as the 16 zero bytes after the comment are written for every entry too.
constexpr uint16_t kEntryHasSkippedBlock = 0x0008;
constexpr uint16_t kEntryHasAttributes = 0x1000;

void put(std::vector<uint8_t>& bytes, std::size_t size, uint64_t value) {
    std::size_t const at = bytes.size();
    bytes.resize(at + size);
    write_le(bytes.data() + at, size, value);
}

void put_text(std::vector<uint8_t>& bytes, std::string const& text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}

// Takes the bytes up to the first null; with no null, all of them are the name.
std::string name_text(std::span<uint8_t const> data) {
    std::string_view const text(reinterpret_cast<char const*>(data.data()), data.size());
    return std::string(text.substr(0, text.find('\0')));
}

// Looks through aliases, and gives null for the kinds in which resolve_named has no members,
// methods or properties to search.
Type const* structured(Type const& type) {
    Type const& resolved = type.resolved();
    bool const has_items = resolved.kind == TypeKind::Struct || resolved.kind == TypeKind::Union ||
                           resolved.kind == TypeKind::FunctionBlock;
    return has_items ? &resolved : nullptr;
}

}  // namespace

// Tries four readings in order: a symbol's full name, a method after '#', a memory path, and a
// property of the parent. Symbols are compared whole before the path is split, and a member is
// found before a property of the same name. For MAIN.fb#Run the last separator gives the parent
// MAIN.fb and the element Run.
std::optional<NamedVariable> Runtime::resolve_named(std::string_view path, uint32_t& error) {
    std::string const text(trimmed(path));
    NamedVariable variable;
    for (Symbol const& symbol : symbols) {
        if (!equal_ignoring_case(symbol.name, text)) continue;
        variable.region = {symbol.group, symbol.offset, symbol.type};
        variable.type_text = symbol.type->name;
        variable.attributes = symbol.attributes;
        variable.comment = symbol.comment;
        error = 0;
        return variable;
    }
    std::size_t const last = text.find_last_of(".#");
    std::optional<Region> parent;
    if (last != std::string::npos && last > 0) {
        uint32_t ignored = 0;
        parent = resolve(std::string_view(text).substr(0, last), ignored);
    }
    std::string const element = last == std::string::npos ? std::string() : text.substr(last + 1);
    Type const* const owner = parent ? structured(*parent->type) : nullptr;
    if (last != std::string::npos && text[last] == '#') {
        // Methods are reached by '#' only.
        error = PYXERR_DEVICE_SYMBOLNOTFOUND;
        if (owner == nullptr) return std::nullopt;
        auto const method = std::find_if(owner->methods.begin(), owner->methods.end(),
                                         [&](Method const& m) { return equal_ignoring_case(m.name, element); });
        if (method == owner->methods.end()) return std::nullopt;
        std::string ignored;
        TypePtr const returned = method->return_type.empty() ? nullptr : types.resolve(method->return_type, ignored);
        // A method is given the address of its owner. Without a resolvable return type the owner's
        // type stands in, because symbol_info_by_name dereferences region.type, and the empty
        // type_text tells the two cases apart.
        variable.region = {parent->group, parent->offset, returned ? returned : parent->type};
        variable.type_text = returned ? returned->name : std::string();
        variable.attributes = method->attributes;
        // Points into the owner's type, so it is valid only while that type exists.
        variable.method = &*method;
        variable.owner = *parent;
        error = 0;
        return variable;
    }
    if (std::optional<Region> const region = resolve(text, error)) {
        variable.region = *region;
        variable.type_text = region->type->name;
        // An array element such as items[2] matches no member name and so gets no attributes or
        // comment.
        if (owner != nullptr) {
            auto const member = std::find_if(owner->members.begin(), owner->members.end(),
                                             [&](Member const& m) { return equal_ignoring_case(m.name, element); });
            if (member != owner->members.end()) {
                variable.attributes = member->attributes;
                variable.comment = member->comment;
            }
        }
        return variable;
    }
    // error still holds what resolve reported for the whole path, and a failed property lookup
    // returns with that.
    if (owner == nullptr) return std::nullopt;
    auto const property = std::find_if(owner->properties.begin(), owner->properties.end(),
                                       [&](Property const& p) { return equal_ignoring_case(p.name, element); });
    if (property == owner->properties.end()) return std::nullopt;
    std::string ignored;
    TypePtr const type = types.resolve(property->type_text, ignored);
    if (!type) return std::nullopt;
    variable.region = {parent->group, parent->offset, type};
    variable.type_text = type->name;
    variable.attributes = property->attributes;
    variable.property = &*property;
    variable.owner = *parent;
    error = 0;
    return variable;
}

// The fixed fields take 30 bytes. For the path MAIN.n of type INT, without comment or attributes,
// 7 + 4 + 1 bytes of null-terminated texts and 16 zero bytes follow, 58 in all. The entry carries
// the path as the client spelled it, not as it was declared.
Answer Runtime::symbol_info_by_name(uint32_t read_length, std::span<uint8_t const> name) {
    std::string const path = name_text(name);
    uint32_t error = 0;
    std::optional<NamedVariable> const variable = resolve_named(path, error);
    if (!variable) return failure_answer(error);
    bool const method = path.find_last_of(".#") != std::string::npos && path[path.find_last_of(".#")] == '#';
    Type const& type = *variable->region.type;
    // Zero marks a method without a return type, since region.type is then the owner's and its
    // size would mislead.
    uint32_t const size = method && variable->type_text.empty() ? 0 : type.size;
    uint32_t const type_id = method && variable->type_text.empty() ? 0 : type.type_id;
    uint16_t flags = kEntryHasSkippedBlock;
    if (!variable->attributes.empty()) flags |= kEntryHasAttributes;

    std::vector<uint8_t> entry;
    put(entry, 4, 0);  // the entry length, below
    put(entry, 4, variable->region.group);
    put(entry, 4, variable->region.offset);
    put(entry, 4, size);
    put(entry, 4, type_id);
    put(entry, 2, flags);
    put(entry, 2, 0);
    // The three lengths leave out the terminating nulls that put_text adds.
    put(entry, 2, path.size());
    put(entry, 2, variable->type_text.size());
    put(entry, 2, variable->comment.size());
    put_text(entry, path);
    put_text(entry, variable->type_text);
    put_text(entry, variable->comment);
    entry.resize(entry.size() + 16, 0);
    if (!variable->attributes.empty()) {
        put(entry, 2, variable->attributes.size());
        for (Attribute const& attribute : variable->attributes) {
            // Each length has one byte, so length and text both stop at 255: a value of 300
            // characters is sent as 255 and a null.
            put(entry, 1, std::min<std::size_t>(attribute.name.size(), 255));
            put(entry, 1, std::min<std::size_t>(attribute.value.size(), 255));
            put_text(entry, attribute.name.substr(0, 255));
            put_text(entry, attribute.value.substr(0, 255));
        }
    }
    // The length goes in before the cut: an entry of 58 bytes read with a length of 40 returns 40
    // bytes whose first field says 58. Writing it afterwards would also overrun a buffer cut below
    // 4 bytes.
    write_le(entry.data(), 4, entry.size());
    if (entry.size() > read_length) entry.resize(read_length);
    return {0, std::move(entry)};
}

}  // namespace PyxSim
