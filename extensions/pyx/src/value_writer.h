#pragma once

// The walk from a `Value` to the bytes of a controller variable, laid out as its data type describes it:
// aliases, pointers and references are followed, arrays (any number of dimensions, bits packed), structures and
// unions member by member at their offsets, base types through the number converters and the string, bit and
// time rules here. The runtime's access rules (hidden, not whitelisted, read-only) are enforced on the way, and
// what cannot be written safely is refused. Every refusal is a result whose name is the node's path; a walk
// stops at the first one, and the bytes written before it stay in the buffer.

#include <cstdint>
#include <string>
#include <vector>

#include "OrvixSrv/Value.h"
#include "datatype.h"
#include "extension_result.h"
#include "plc_attributes.h"
#include "runtime_config.h"

namespace OrvixPyx {

class ExtensionState;

// Arrays, structures and dereferences nest at most this deep in one value (a structure that contains itself in
// device data would recurse without end).
inline constexpr uint32_t kMaxTypeNesting = 64;

// Counts one level of a value walk while it runs (the writer's and the reader's).
class NestingLevel {
public:
    explicit NestingLevel(uint32_t& count) : count_(count) { ++count_; }
    ~NestingLevel() { --count_; }
    NestingLevel(NestingLevel const&) = delete;
    NestingLevel& operator=(NestingLevel const&) = delete;
    bool too_deep() const { return count_ > kMaxTypeNesting; }

private:
    uint32_t& count_;
};

// Size limits of `ValueWriter::write_symbol_value`.
inline constexpr int64_t kGrowBuffer = -1;
inline constexpr int64_t kNoSizeCheck = -2;

class ValueWriter {
public:
    // Without the extension state or the runtime there are no access checks and no dereferencing, and arrays
    // and structures cannot be written.
    ValueWriter(bool read_before_write, RuntimeConfigPtr runtime, ExtensionState* state);

    // The value into the caller's buffer from the start offset and bit; with size limit kGrowBuffer the buffer
    // is sized to the type, with any other limit the type's size must equal it.
    OrvixSrv::ExtensionResult write_symbol_value(std::string const& path, DatatypePtr const& datatype,
                                                 OrvixSrv::ConstValueRef value, std::vector<uint8_t>& buffer,
                                                 uint64_t start_offset, PlcAttributes const& symbol_attributes,
                                                 uint64_t start_bit, int64_t size_limit);

    OrvixSrv::ExtensionResult write_value(std::string const& path, DatatypePtr const& datatype, uint64_t dimension,
                                          OrvixSrv::ConstValueRef value, PlcAttributes const& attributes,
                                          bool pack_bits, uint64_t depth, int64_t size_limit);
    OrvixSrv::ExtensionResult prepare_buffer(Datatype const& datatype, uint64_t depth, int64_t size_limit);
    OrvixSrv::ExtensionResult write_array(std::string const& path, DatatypePtr const& datatype, uint64_t dimension,
                                          OrvixSrv::ConstValueRef value, PlcAttributes const& attributes,
                                          uint64_t depth);
    OrvixSrv::ExtensionResult write_struct(std::string const& path, Datatype const& datatype,
                                           OrvixSrv::ConstValueRef value, uint64_t depth);
    OrvixSrv::ExtensionResult write_base_value(std::string const& path, Datatype const& datatype,
                                               OrvixSrv::ConstValueRef value, PlcAttributes const& attributes,
                                               bool pack_bits);

    uint64_t offset() const { return offset_; }
    uint64_t bit_index() const { return bit_index_; }

private:
    bool has_context() const { return state_ != nullptr && runtime_ != nullptr; }
    OrvixSrv::ExtensionResult access_failure(std::string const& path) const;
    std::string hidden_text() const;

    uint64_t offset_ = 0;
    uint64_t bit_index_ = 0;
    std::vector<uint8_t> buffer_;
    uint8_t read_before_write_ = 0;
    ExtensionState* state_ = nullptr;
    RuntimeConfigPtr runtime_;
    uint32_t nesting_ = 0;
};

}  // namespace OrvixPyx
