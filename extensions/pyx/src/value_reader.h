#pragma once

// The walk from the bytes of a controller variable to the `Value` a client sees: pointers and references are
// followed, arrays become vectors (one level per dimension, bits unpacked), structures become Struct values of
// their readable members in name order, base types are decoded one by one, BLOBs become binary values of
// exactly their type's size. A reader advances through a span of bytes (one symbol's, or a whole reply's) and
// never reads past it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "OrvixSrv/Value.h"
#include "datatype.h"
#include "extension_result.h"
#include "plc_attributes.h"
#include "runtime_config.h"
#include "symbol_info.h"

namespace OrvixPyx {

class ExtensionState;

using ByteSpan = std::span<uint8_t const>;

// The member types of one structured type, looked up once per read (and per array of structures), or once per
// reader when the runtime's access rules cannot make them differ from one path to the next.
struct MemberTypeEntry {
    DatatypePtr datatype;
    // 0 read, 1 indirect, 2 hidden.
    uint8_t state = 0;
    // A base value that is decoded in place, without the member's own path: nothing to follow, no array,
    // structure or BLOB, and wide enough for its id.
    bool plain_base = false;
    PlcAttributes attributes;
};

struct MemberTypeCache {
    std::string type_name;
    std::vector<MemberTypeEntry> entries;
};

class ValueReader {
public:
    ValueReader(ExtensionState* state, RuntimeConfigPtr runtime, uint64_t offset);

    void reset(uint64_t offset) {
        offset_ = offset;
        bit_index_ = 0;
    }
    uint64_t offset() const { return offset_; }

    // A symbol of a sum read: its type looked up by the given text, or by the symbol's when that is empty.
    OrvixSrv::ExtensionResult read_symbol_value(std::string const& path, std::string const& type_text,
                                                SymbolInfo const& symbol, ByteSpan span, OrvixSrv::ValueRef target);
    // The same with the type already looked up for the path (the one the read was planned with).
    OrvixSrv::ExtensionResult read_symbol_value_as(std::string const& path, DatatypePtr const& type,
                                                   SymbolInfo const& symbol, ByteSpan span, OrvixSrv::ValueRef target);
    // State 2 (hidden) reads Null; with `direct` the attributes are used as given.
    OrvixSrv::ExtensionResult read_checked(std::string const& path, DatatypePtr const& datatype, ByteSpan span,
                                           OrvixSrv::ValueRef target, PlcAttributes const& attributes, uint8_t state,
                                           bool direct);
    OrvixSrv::ExtensionResult read(std::string const& path, DatatypePtr const& datatype, ByteSpan span,
                                   OrvixSrv::ValueRef target, PlcAttributes const& attributes);
    OrvixSrv::ExtensionResult read_value(std::string const& path, DatatypePtr const& datatype, ByteSpan span,
                                         OrvixSrv::ValueRef target, PlcAttributes const& attributes,
                                         MemberTypeCache& cache);
    OrvixSrv::ExtensionResult read_array_dimension(std::string const& path, DatatypePtr const& datatype,
                                                   uint64_t dimension, ByteSpan span, OrvixSrv::ValueRef target,
                                                   PlcAttributes const& attributes, MemberTypeCache& cache);
    OrvixSrv::ExtensionResult read_struct(std::string const& path, Datatype const& datatype, ByteSpan span,
                                          OrvixSrv::ValueRef target, MemberTypeCache& cache);

private:
    // The member types kept for the life of the reader, with the type they belong to held so that its address
    // names no other type meanwhile.
    struct SharedMemberTypes {
        DatatypePtr owner;
        MemberTypeCache cache;
    };

    OrvixSrv::ExtensionResult member_types(std::string const& path, Datatype const& datatype, MemberTypeCache& cache);
    // `read_struct` whose member types may come from the reader's own store when `owner` is given.
    OrvixSrv::ExtensionResult read_struct_members(std::string const& path, Datatype const& datatype,
                                                  DatatypePtr const* owner, ByteSpan span, OrvixSrv::ValueRef target,
                                                  MemberTypeCache& cache);
    // A base value that `decodes_in_place` can be decoded here, as `read_value` would, when it lies within the
    // span and one more nesting level is allowed.
    bool fits_in_place(Datatype const& type, ByteSpan span) const;
    OrvixSrv::ExtensionResult decode_in_place(Datatype const& type, PlcAttributes const& attributes, ByteSpan span,
                                              OrvixSrv::ValueRef target, std::string_view path) const;
    bool has_context() const { return state_ != nullptr && runtime_ != nullptr; }
    // The runtime has no access rule that tells one path from another (asked once per reader): no path is
    // hidden, and a type's members are the same under every symbol.
    bool no_path_rules();

    ExtensionState* state_ = nullptr;
    RuntimeConfigPtr runtime_;
    uint32_t bit_index_ = 0;
    uint64_t offset_ = 0;
    uint32_t nesting_ = 0;
    // 0 not yet asked, 1 no path rules, 2 rules: looked up per path.
    uint8_t path_rules_state_ = 0;
    std::unordered_map<Datatype const*, SharedMemberTypes> shared_members_;
};

// One base value of the width its id has, without swap or attributes (the runtime watcher's time stamps).
OrvixSrv::ExtensionResult read_base_value(uint32_t data_type_id, ByteSpan bytes, OrvixSrv::ValueRef target,
                                          bool whole_byte);
// A text marked UTF-8 whose bytes are not fails with HMI_PYX_E_INVALID_DATA naming `path`: passed on, such bytes
// would make the whole reply unwritable as JSON.
OrvixSrv::ExtensionResult decode_base_value(uint32_t data_type_id, bool swap, uint32_t size, ByteSpan bytes,
                                            OrvixSrv::ValueRef target, uint32_t bit_index,
                                            PlcAttributes const& attributes, bool whole_byte,
                                            std::string_view path = {});

}  // namespace OrvixPyx
