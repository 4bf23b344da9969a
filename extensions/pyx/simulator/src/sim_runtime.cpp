/*
 * Serves the read, write and read-write requests of a simulated runtime from byte areas kept per
 * index group. A variable path goes through resolve, which turns it into a region of group,
 * offset, type and, for packed bits, a bit number; region_read and region_write then move the
 * bytes. A client can first trade a name for a handle, which stays in the handle table and serves
 * later requests until it is released. Method calls execute no program code: inputs are stored in
 * the owner's members and prepared answers come back. Failures travel as result codes inside the
 * answer.
 */
#include <algorithm>
#include <cstring>

#include "OrvixSrv/Views.h"
#include "pyx/pyx_result_codes.h"
#include "sim_upload.h"
#include "sim_world.h"

namespace PyxSim {

using namespace OrvixSrv;

namespace {

// Index offsets of the legacy application group.
constexpr uint32_t kLegacyProjectName = 1;
constexpr uint32_t kLegacyCounter = 3;
// The name field has this fixed size, and a read that asks for fewer bytes is refused.
constexpr uint32_t kLegacyProjectNameSize = 32;

// Cuts at the first NUL, so a terminator and anything after it are ignored. Without a NUL the
// whole request data is the name.
std::string name_of(std::span<uint8_t const> data) {
    std::string_view const text(reinterpret_cast<char const*>(data.data()), data.size());
    return std::string(text.substr(0, text.find('\0')));
}

// Where a path element's name ends.
std::size_t name_end(std::string_view path, std::size_t from) {
    // The closing bracket is not in the set, because index lists are consumed separately in
    // resolve.
    std::size_t const end = path.find_first_of(".[^`", from);
    return end == std::string_view::npos ? path.size() : end;
}

}  // namespace

// Walks the path from left to right while narrowing one region. The error is set to
// symbol-not-found up front, so a plain empty return reports that code; only a failed dereference
// replaces it, and only full success clears it. A path that ends on a reference yields the
// reference's own storage, which is why callers that want the referent use follow_final_reference.
std::optional<Region> Runtime::resolve(std::string_view path, uint32_t& error) {
    error = PYXERR_DEVICE_SYMBOLNOTFOUND;
    path = trimmed(path);
    Symbol const* symbol = nullptr;
    for (Symbol const& candidate : symbols) {
        std::size_t const size = candidate.name.size();
        if (size > path.size() || !equal_ignoring_case(path.substr(0, size), candidate.name)) continue;
        // The symbol name must end where a path element ends, otherwise a symbol MAIN.a would also
        // match the path MAIN.ab.
        if (size < path.size() && std::string_view(".[^`").find(path[size]) == std::string_view::npos) continue;
        // The longest match wins, since symbol names may themselves contain dots. With symbols
        // MAIN.fb and MAIN.fb.x, the path MAIN.fb.x.y starts from the second.
        if (symbol == nullptr || size > symbol->name.size()) symbol = &candidate;
    }
    if (symbol == nullptr) return std::nullopt;
    Region region{symbol->group, symbol->offset, symbol->type};
    std::size_t at = symbol->name.size();
    // Replaces the region with the one its stored address points to. The address is 8 bytes,
    // little-endian, with the group in the upper half and the offset in the lower:
    // 0x0000404000000010 means group 0x4040, offset 0x10. Storage that cannot be read counts as a
    // null address, and null fails with the invalid-offset code.
    auto follow = [&](Type const& indirect) -> bool {
        uint8_t const* const bytes = bytes_at(region.group, region.offset, 8);
        uint64_t const address = bytes == nullptr ? 0 : read_le(bytes, 8);
        TypePtr target = indirect.target;
        std::string ignored;
        // A target known only by its text is looked up when it is first needed here.
        if (!target) target = types.resolve(indirect.target_text, ignored);
        if (address == 0 || !target) {
            error = PYXERR_DEVICE_INVALIDOFFSET;
            return false;
        }
        region = {static_cast<uint32_t>(address >> 32), static_cast<uint32_t>(address), target};
        return true;
    };
    while (at < path.size()) {
        Type const* type = &region.type->resolved();
        char const mark = path[at];
        // '^' dereferences a pointer or a reference, the grave accent a reference only.
        if (mark == '^' || mark == '`') {
            if (type->kind != TypeKind::Reference && (mark == '`' || type->kind != TypeKind::Pointer)) {
                return std::nullopt;
            }
            if (!follow(*type)) return std::nullopt;
            ++at;
            continue;
        }
        // A reference stands for what it refers to.
        if (type->kind == TypeKind::Reference) {
            if (!follow(*type)) return std::nullopt;
            // The region has moved to the referent, so the type must be fetched again before the
            // mark is checked against it.
            type = &region.type->resolved();
        }
        if (mark == '.') {
            std::size_t const end = name_end(path, at + 1);
            std::string_view const name = path.substr(at + 1, end - at - 1);
            if (type->kind != TypeKind::Struct && type->kind != TypeKind::Union &&
                type->kind != TypeKind::FunctionBlock) {
                return std::nullopt;
            }
            auto const member = std::find_if(type->members.begin(), type->members.end(),
                                             [&](Member const& m) { return equal_ignoring_case(m.name, name); });
            if (member == type->members.end()) return std::nullopt;
            // Member offsets count from the start of the enclosing type, so they add up along the
            // path.
            region.offset += member->offset;
            region.type = member->type;
            // Carried over from the member, so that region_read and region_write touch one bit
            // only when the member is a packed bit.
            region.bit = member->bit;
            at = end;
            continue;
        }
        if (mark != '[' || type->kind != TypeKind::Array) return std::nullopt;
        // Indices of one bracket, then of the brackets that follow, take the dimensions in order.
        std::vector<int64_t> indices;
        // Collects indices so that [1,2] and [1][2] mean the same element.
        while (at < path.size() && path[at] == '[') {
            std::size_t const close = path.find(']', at);
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view list = path.substr(at + 1, close - at - 1);
            while (true) {
                std::size_t const comma = list.find(',');
                std::string_view const piece = trimmed(list.substr(0, comma));
                // Eleven characters are enough for -2147483648, and the cap keeps the conversion
                // below from overflowing.
                if (piece.empty() || piece.size() > 11) return std::nullopt;
                char* end = nullptr;
                std::string const copy(piece);
                long long const index = std::strtoll(copy.c_str(), &end, 10);
                // Refuses a piece with text left over after the number, such as 3x.
                if (end != copy.c_str() + copy.size()) return std::nullopt;
                indices.push_back(index);
                if (comma == std::string_view::npos) break;
                list = list.substr(comma + 1);
            }
            at = close + 1;
            // Once every dimension has its index, a further bracket belongs to the element type,
            // as in an array of arrays, and is left for the next round of the outer loop.
            if (indices.size() >= type->dimensions.size()) break;
        }
        // A single bracket is read whole before the count is tested, so [1,2,3] on a
        // two-dimensional array gets here and is refused.
        if (indices.size() > type->dimensions.size()) return std::nullopt;
        uint64_t element = 0;
        // Computes the element number with the last dimension running fastest. For ARRAY [1..3,
        // 0..4] the indices [2,3] give 1 after the first dimension, then 1 * 5 + 3 = 8. A missing
        // index counts as the lower bound, so [2] alone gives 5, the first element of that row.
        for (std::size_t i = 0; i < type->dimensions.size(); ++i) {
            Dimension const& dimension = type->dimensions[i];
            int64_t const index = i < indices.size() ? indices[i] : dimension.lower;
            if (index < dimension.lower || index > dimension.upper) return std::nullopt;
            element = element * dimension.count() + static_cast<uint64_t>(index - dimension.lower);
        }
        if (indices.size() < type->dimensions.size()) {
            // Some dimensions left: the rest of the array from the first element of the slice.
            std::string text = "ARRAY [";
            for (std::size_t i = indices.size(); i < type->dimensions.size(); ++i) {
                if (i > indices.size()) text += ",";
                text += std::to_string(type->dimensions[i].lower) + ".." + std::to_string(type->dimensions[i].upper);
            }
            text += "] OF " + type->target->name;
            std::string ignored;
            TypePtr const slice = types.resolve(text, ignored);
            // A row of packed bits starts at a byte only when the rows before it fill whole bytes.
            if (!slice || (type->is_bit_array() && element % 8 != 0)) return std::nullopt;
            region.offset += static_cast<uint32_t>(type->is_bit_array() ? element / 8 : element * type->target->size);
            region.type = slice;
            continue;
        }
        if (type->is_bit_array()) {
            // Eight elements share a byte, lowest bit first: element 13 lies in byte 1, bit 5.
            region.offset += static_cast<uint32_t>(element / 8);
            region.bit = static_cast<int32_t>(element % 8);
        } else {
            region.offset += static_cast<uint32_t>(element * type->target->size);
        }
        region.type = type->target;
    }
    error = 0;
    return region;
}

// Gives a pointer into the area itself, or null when the group is unknown or the range runs past
// the end. The sum is taken in 64 bits, so an offset near the 32-bit limit cannot wrap round and
// pass the test.
uint8_t* Runtime::bytes_at(uint32_t group, uint32_t offset, uint32_t size) {
    auto const area = memory.find(group);
    if (area == memory.end() || static_cast<uint64_t>(offset) + size > area->second.size()) return nullptr;
    return area->second.data() + offset;
}

// Resolves the path a second time with a grave accent appended, which resolve accepts only on a
// reference. A region that has no type or is no reference passes unchanged, and on failure the
// region keeps its old value.
bool Runtime::follow_final_reference(std::string_view path, Region& region, uint32_t& error) {
    if (!region.type || region.type->resolved().kind != TypeKind::Reference) return true;
    std::optional<Region> const referent = resolve(std::string(trimmed(path)) + "`", error);
    if (!referent) return false;
    region = *referent;
    return true;
}

// A negative bit number marks an ordinary byte region. A packed bit comes back as one byte holding
// 0 or 1: with the stored byte 0x28, bit 3 reads as 1 and bit 4 as 0. A length of zero still
// checks the address but returns no data.
Answer Runtime::region_read(Region const& region, uint32_t length) {
    if (region.bit < 0) return memory_read(region.group, region.offset, length);
    if (length > 1) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    Answer answer = memory_read(region.group, region.offset, 1);
    if (answer.result == 0) {
        answer.data[0] = static_cast<uint8_t>((answer.data[0] >> region.bit) & 1u);
        answer.data.resize(length);
    }
    return answer;
}

// For a packed bit, any nonzero byte sets it and zero clears it, leaving the seven neighbours
// alone: clearing bit 3 of 0xFF leaves 0xF7. Empty data changes nothing, yet a bad address is
// still reported.
Answer Runtime::region_write(Region const& region, std::span<uint8_t const> data) {
    if (region.bit < 0) return memory_write(region.group, region.offset, data);
    if (data.size() > 1) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    uint8_t* const byte = bytes_at(region.group, region.offset, 1);
    if (byte == nullptr) return failure_answer(PYXERR_DEVICE_INVALIDOFFSET);
    if (data.empty()) return {};
    uint8_t const mask = static_cast<uint8_t>(1u << region.bit);
    *byte = static_cast<uint8_t>(data[0] != 0 ? *byte | mask : *byte & ~mask);
    return {};
}

// Matches start addresses only, so an address inside a symbol finds nothing. If several symbols
// share an address, the first in the list is returned.
Symbol const* Runtime::find_symbol_at(uint64_t address) const {
    for (Symbol const& symbol : symbols) {
        if ((static_cast<uint64_t>(symbol.group) << 32 | symbol.offset) == address) return &symbol;
    }
    return nullptr;
}

// Both callbacks capture this runtime, so the context must not outlive it. They translate between
// variable paths and addresses packed with the group in the upper 32 bits.
CodecContext Runtime::codec_context() {
    CodecContext context;
    context.code_page = code_page;
    context.address_of = [this](std::string_view path) -> std::optional<uint64_t> {
        uint32_t error = 0;
        std::optional<Region> const region = resolve(path, error);
        if (!region) return std::nullopt;
        return static_cast<uint64_t>(region->group) << 32 | region->offset;
    };
    context.path_at = [this](uint64_t address) -> std::optional<std::string> {
        Symbol const* const symbol = find_symbol_at(address);
        if (symbol == nullptr) return std::nullopt;
        return symbol->name;
    };
    return context;
}

std::optional<Value> Runtime::get_value(std::string_view path, std::string& error) {
    uint32_t code = 0;
    std::optional<Region> const region = resolve(path, code);
    // An unresolved path becomes a failed answer here, so the region is dereferenced further down
    // only when it exists.
    Answer const read = region ? region_read(*region, region->type->size) : failure_answer(PYXERR_DEVICE_NOTFOUND);
    if (read.result != 0) {
        error = "no variable '" + std::string(path) + "'";
        return std::nullopt;
    }
    return decode_value(*region->type, read.data, codec_context());
}

// Reads the current bytes, encodes the new value over that copy and writes the whole copy back.
bool Runtime::set_value(std::string_view path, ConstValueRef value, std::string& error) {
    uint32_t code = 0;
    std::optional<Region> const region = resolve(path, code);
    Answer read = region ? region_read(*region, region->type->size) : failure_answer(PYXERR_DEVICE_NOTFOUND);
    if (read.result != 0) {
        error = "no variable '" + std::string(path) + "'";
        return false;
    }
    // Encoded into a copy, so that a value that does not fit changes nothing.
    if (!encode_value(*region->type, value, read.data, codec_context(), error)) return false;
    return region_write(*region, read.data).result == 0;
}

// The counter itself also answers legacy application reads, so it rises even without application
// info. A failure to update the variable is ignored.
void Runtime::online_change() {
    ++online_change_counter;
    std::string ignored;
    if (application_info) {
        set_value("Velmar_SystemInfoVarList._Appinfo.OnlineChangeCnt",
                  Value(static_cast<long long>(online_change_counter)), ignored);
    }
}

Region const* Runtime::find_handle(uint32_t handle) const {
    HandleTarget const* const target = find_handle_target(handle);
    return target == nullptr ? nullptr : &target->region;
}

// The pointer refers to the table entry, so it must not be used after that handle is released.
// Unknown handles give null.
HandleTarget const* Runtime::find_handle_target(uint32_t handle) const {
    auto const found = handles_.find(handle);
    return found == handles_.end() ? nullptr : &found->second;
}

// Finds the storage behind a property: the owner's offset plus that of the backing member, so an
// owner at 100 and a member at 8 give 108. The type stays the property's own rather than the
// member's. Without a property, backing member name, owner type or matching member, the target's
// own region is used.
Region Runtime::property_region(HandleTarget const& target) {
    if (target.property == nullptr || target.property->member.empty() || !target.owner.type) return target.region;
    Type const& owner = target.owner.type->resolved();
    for (Member const& member : owner.members) {
        if (equal_ignoring_case(member.name, target.property->member)) {
            return {target.owner.group, target.owner.offset + member.offset, target.region.type, member.bit};
        }
    }
    return target.region;
}

// The target must carry a method; read_write tests this before calling. Input bytes are checked
// and stored first, then the reply is built as the return value followed by the outputs in
// declaration order.
Answer Runtime::call_method(HandleTarget const& target, uint32_t read_length, std::span<uint8_t const> data) {
    Method const& method = *target.method;
    Type const* const owner = target.owner.type ? &target.owner.type->resolved() : nullptr;
    CodecContext const context = codec_context();
    auto type_of = [this](std::string const& text) {
        std::string ignored;
        return text.empty() ? TypePtr() : types.resolve(text, ignored);
    };
    // The inputs in declaration order, back to back.
    std::size_t at = 0;
    std::map<std::string, std::span<uint8_t const>> inputs;
    for (Parameter const& parameter : method.parameters) {
        if (!parameter.is_input()) continue;
        TypePtr const type = type_of(parameter.type_text);
        // The subtraction cannot wrap, since the position only advances after this test has
        // passed. An INT followed by a DINT takes bytes 0 to 1 and 2 to 5, with no padding between
        // them.
        if (!type || data.size() - at < type->size) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
        std::span<uint8_t const> const bytes = data.subspan(at, type->size);
        at += type->size;
        // Kept so that a parameter that is both input and output can be echoed. The span points
        // into the request data and is valid only during this call.
        inputs[parameter.name] = bytes;
        if (parameter.store.empty() || owner == nullptr) continue;
        for (Member const& member : owner->members) {
            if (!equal_ignoring_case(member.name, parameter.store) || !member.type) continue;
            uint8_t* const place = bytes_at(target.owner.group, target.owner.offset + member.offset, member.type->size);
            // Copies no more than the smaller of the two sizes, so a wider member keeps its
            // remaining bytes.
            if (place != nullptr)
                std::memcpy(place, bytes.data(), std::min<std::size_t>(bytes.size(), member.type->size));
        }
    }
    // Bytes left over after the last input mean the caller assumed a different signature.
    if (at != data.size()) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    std::vector<uint8_t> answer;
    // Builds one reply field in layers: zeros, then the fallback bytes, then the prepared value if
    // there is one. An output without a prepared answer therefore returns its input, or zeros if
    // it had none.
    auto append = [&](TypePtr const& type, std::optional<Value> const& value, std::span<uint8_t const> fallback) {
        std::vector<uint8_t> bytes(type->size, 0);
        std::copy_n(fallback.begin(), std::min(fallback.size(), bytes.size()), bytes.begin());
        std::string ignored;
        if (value) encode_value(*type, ConstValueRef(*value), bytes, context, ignored);
        answer.insert(answer.end(), bytes.begin(), bytes.end());
    };
    if (TypePtr const returned = type_of(method.return_type); returned && upper_ascii(method.return_type) != "VOID") {
        append(returned, method.returns, {});
    }
    for (Parameter const& parameter : method.parameters) {
        if (!parameter.is_output()) continue;
        TypePtr const type = type_of(parameter.type_text);
        if (!type) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
        auto const input = inputs.find(parameter.name);
        append(type, parameter.answer, input != inputs.end() ? input->second : std::span<uint8_t const>());
    }
    // A shorter reply is accepted and returned at its real length; only one that exceeds the
    // caller's buffer fails.
    if (answer.size() > read_length) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    return {0, std::move(answer)};
}

// Distinguishes a start beyond the area from a range that merely runs over its end. In an area of
// 100 bytes, offset 101 is an invalid offset, while offset 98 with length 4 is an invalid size.
// Offset 100 with length 0 succeeds.
Answer Runtime::memory_read(uint32_t group, uint32_t offset, uint32_t length) {
    auto const area = memory.find(group);
    if (area == memory.end()) return failure_answer(PYXERR_DEVICE_INVALIDGRP);
    if (offset > area->second.size()) return failure_answer(PYXERR_DEVICE_INVALIDOFFSET);
    if (static_cast<uint64_t>(offset) + length > area->second.size()) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    auto const begin = area->second.begin() + offset;
    return {0, std::vector<uint8_t>(begin, begin + length)};
}

// Applies the same checks as memory_read and copies only after all have passed, so a refused write
// changes nothing.
Answer Runtime::memory_write(uint32_t group, uint32_t offset, std::span<uint8_t const> data) {
    auto const area = memory.find(group);
    if (area == memory.end()) return failure_answer(PYXERR_DEVICE_INVALIDGRP);
    if (offset > area->second.size()) return failure_answer(PYXERR_DEVICE_INVALIDOFFSET);
    if (static_cast<uint64_t>(offset) + data.size() > area->second.size())
        return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    std::copy(data.begin(), data.end(), area->second.begin() + offset);
    return {};
}

// The group decides what the offset means: a handle, a selector within the legacy group, or a
// position in memory. Groups without a case of their own are treated as plain memory.
Answer Runtime::read(uint32_t group, uint32_t offset, uint32_t length) {
    switch (group) {
    case kValueByHandleGroup: {
        HandleTarget const* const target = find_handle_target(offset);
        if (target == nullptr) return failure_answer(PYXERR_DEVICE_NOTFOUND);
        if (target->property != nullptr && !target->property->get) return failure_answer(PYXERR_DEVICE_INVALIDACCESS);
        Region const region = property_region(*target);
        // Reading fewer bytes than the variable has is allowed and returns its beginning.
        if (length > region.type->size) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
        return region_read(region, length);
    }
    case kSymbolVersionGroup:
        if (length < 1) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
        return {0, {symbol_version}};
    case kUploadInfoGroup:
    case kSymbolUploadGroup:
    case kDatatypeUploadGroup: return upload_read(*this, group, offset, length);
    case kLegacyApplicationGroup:
        if (offset == kLegacyCounter) {
            if (length < 2) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
            // Only the low 16 bits are sent, low byte first, so a count of 65536 reads as 0.
            return {0, {static_cast<uint8_t>(online_change_counter), static_cast<uint8_t>(online_change_counter >> 8)}};
        }
        if (offset == kLegacyProjectName) {
            if (length < kLegacyProjectNameSize) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
            std::vector<uint8_t> name(kLegacyProjectNameSize, 0);
            // Copying at most 31 bytes into the zeroed field keeps a terminating zero even for a
            // longer project name.
            std::memcpy(name.data(), project_name.data(), std::min<std::size_t>(project_name.size(), 31));
            return {0, std::move(name)};
        }
        return failure_answer(PYXERR_DEVICE_INVALIDOFFSET);
    // Names and released handles arrive as request data, which a plain read does not carry.
    case kHandleByNameGroup:
    case kValueByNameGroup:
    case kReleaseHandleGroup:
    case kExtendedHandleWriteGroup: return failure_answer(PYXERR_DEVICE_INVALIDACCESS);
    default: return memory_read(group, offset, length);
    }
}

Answer Runtime::write(uint32_t group, uint32_t offset, std::span<uint8_t const> data) {
    switch (group) {
    case kExtendedHandleWriteGroup:
        if (!extended_handle_writes) return failure_answer(PYXERR_DEVICE_SRVNOTSUPP);
        // When enabled, this group behaves exactly like a write by handle.
        [[fallthrough]];
    case kValueByHandleGroup: {
        HandleTarget const* const target = find_handle_target(offset);
        if (target == nullptr) return failure_answer(PYXERR_DEVICE_NOTFOUND);
        if (target->property != nullptr && !target->property->set) return failure_answer(PYXERR_DEVICE_INVALIDACCESS);
        // A method handle has no value to set; it is called through read_write.
        if (target->method != nullptr) return failure_answer(PYXERR_DEVICE_INVALIDACCESS);
        Region const region = property_region(*target);
        if (data.size() > region.type->size) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
        return region_write(region, data);
    }
    case kReleaseHandleGroup: {
        if (data.size() != 4) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
        // The handle to release is in the data, not in the offset. Releasing it a second time
        // reports not found.
        uint32_t const handle = static_cast<uint32_t>(read_le(data.data(), 4));
        return handles_.erase(handle) == 1 ? Answer{} : failure_answer(PYXERR_DEVICE_NOTFOUND);
    }
    case kSymbolVersionGroup:
    case kLegacyApplicationGroup:
    case kHandleByNameGroup:
    case kValueByNameGroup: return failure_answer(PYXERR_DEVICE_INVALIDACCESS);
    default: return memory_write(group, offset, data);
    }
}

Answer Runtime::read_write(uint32_t group, uint32_t offset, uint32_t read_length, std::span<uint8_t const> data) {
    switch (group) {
    case kHandleByNameGroup: return handle_by_name(read_length, data);
    case kValueByNameGroup: return value_by_name(read_length, data);
    case kSymbolInfoByNameGroup: return symbol_info_by_name(read_length, data);
    case kValueByHandleGroup: {
        HandleTarget const* const target = find_handle_target(offset);
        if (target == nullptr) return failure_answer(PYXERR_DEVICE_NOTFOUND);
        // In this group a combined request is a method call, so handles of ordinary variables and
        // properties are refused.
        if (target->method == nullptr) return failure_answer(PYXERR_DEVICE_INVALIDACCESS);
        return call_method(*target, read_length, data);
    }
    default: return failure_answer(PYXERR_DEVICE_SRVNOTSUPP);
    }
}

// Every check comes before the table is changed, so a failed request uses up no handle.
Answer Runtime::handle_by_name(uint32_t read_length, std::span<uint8_t const> name) {
    if (read_length < 4) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    uint32_t error = 0;
    std::string const path = name_of(name);
    std::optional<NamedVariable> variable = resolve_named(path, error);
    if (!variable) return failure_answer(error);
    // The reference is followed once, now. The handle stays with this referent even if the
    // reference is later pointed elsewhere, whereas value_by_name follows it anew on each request.
    if (!follow_final_reference(path, variable->region, error)) return failure_answer(error);
    if (handles_.size() >= max_handles) return failure_answer(PYXERR_DEVICE_NOMOREHDLS);
    // Zero is never given out, and numbers still in use are skipped when the counter comes round
    // again.
    uint32_t handle = next_handle_++;
    while (handle == 0 || handles_.count(handle) != 0) handle = next_handle_++;
    handles_[handle] = {variable->region, variable->method, variable->property, variable->owner};
    std::vector<uint8_t> bytes(4);
    write_le(bytes.data(), 4, handle);
    return {0, std::move(bytes)};
}

Answer Runtime::value_by_name(uint32_t read_length, std::span<uint8_t const> name) {
    uint32_t error = 0;
    std::string const path = name_of(name);
    std::optional<Region> region = resolve(path, error);
    if (!region || !follow_final_reference(path, *region, error)) return failure_answer(error);
    if (read_length < region->type->size) return failure_answer(PYXERR_DEVICE_INVALIDSIZE);
    // Returns exactly the size of the type, even if the caller offered more room.
    return region_read(*region, region->type->size);
}

// Returns a borrowed pointer, or null if no runtime listens on that port; the device keeps
// ownership.
Runtime* Device::runtime(uint16_t number) {
    for (std::unique_ptr<Runtime>& runtime : runtimes) {
        if (runtime->port == number) return runtime.get();
    }
    return nullptr;
}

Device* World::device(NetId const& net_id) {
    // Tested before the list, so the loopback and local addresses reach the local device whatever
    // the list contains.
    if (net_id == kLoopbackNetId || net_id == local_net_id) return local();
    for (std::unique_ptr<Device>& device : devices) {
        if (device->net_id == net_id) return device.get();
    }
    return nullptr;
}

}  // namespace PyxSim
