#pragma once

// The access plan of one command group for one runtime: every command's symbol path resolved to its native
// path, handles and symbol information fetched in one batch, then every cleanly resolved command sorted by
// what it does (a plain read or write, a method call, a property access, a previous value wanted) into lists of
// sub-requests. Each list becomes one batched device request; the order of a list's entries is the order in
// which the answers go back to the commands. Whatever fails here fails only the command concerned.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "datatype.h"
#include "device_addresses.h"
#include "extension_result.h"
#include "runtime_config.h"
#include "symbol_cache.h"
#include "symbol_info.h"
#include "value_writer.h"

namespace OrvixPyx {

class ExtensionState;

// A read planned above this is refused at planning: no device request may ask for more (kMaxResponseSize).
inline constexpr uint64_t kMaxPlannedReadLength = 16u * 1024u * 1024u;

// The commands that resolved without error and without warning, each with its native path.
struct RequestKeyMap {
    OrvixSrv::CommandTexts commands;
    // Of fetching handles and symbol information for the group.
    OrvixSrv::ExtensionResult result;
    // The symbol information of the commands as the resolution saw it, one per command when every path was
    // resolved before (empty otherwise); the plan takes it while the cache has not changed since.
    SymbolRecords symbols;
};

// The sub-requests of one sum read. The read-before-write list fills entries and total only.
struct SumRequestList {
    std::vector<IndexRange> entries;
    // The data the entries ask for (result words not counted).
    uint64_t total = 0;
    std::vector<uint32_t> lengths;
    std::vector<OrvixSrv::Command*> commands;
    // The data type each counted entry was planned with, for its decoding; empty where none was recorded.
    std::vector<DatatypePtr> datatypes;

    std::size_t count() const { return lengths.size(); }
    DatatypePtr const& planned_type(std::size_t entry) const {
        static DatatypePtr const none;
        return entry < datatypes.size() ? datatypes[entry] : none;
    }
    bool empty() const { return lengths.empty(); }
    // The packed 12-byte headers of the entries.
    std::vector<uint8_t> headers() const;
    // 4 bytes per entry and the data.
    uint64_t expected_length() const { return 4 * entries.size() + total; }
};

// Sub-requests that carry data: packed headers (12 bytes, or 16 for read-writes), then their data in order.
struct SumRequestBuffers {
    std::vector<uint8_t> headers;
    std::vector<uint8_t> data;
    int32_t count = 0;
    // The method list only: the read lengths of its sub-requests (result words not counted).
    uint64_t total = 0;
    // The command of each sub-request, in order.
    std::vector<OrvixSrv::Command*> commands;

    bool empty() const { return count == 0; }
    // Headers followed by data.
    std::vector<uint8_t> request() const;
};

struct SumRequestPlan {
    // Fills the lists from the resolved commands and gives failing commands their result.
    SumRequestPlan(ExtensionState& state, RequestKeyMap const& keys, RuntimeConfigPtr const& runtime);

    SumRequestList previous_values;
    SumRequestList reads;
    SumRequestList read_before_write;
    std::map<OrvixSrv::Command*, uint64_t> merge_sizes;
    SumRequestBuffers writes;
    SumRequestBuffers method_calls;
    SumRequestList getters;
    SumRequestBuffers setters;
    // The symbol information the plan was made from, one per command of the key map.
    SymbolRecords symbols;

private:
    // The type of a plain variable or property. Without access rules the lookup does not depend on the path,
    // and a group's symbols mostly share a few types: each type text is looked up once per plan then.
    DatatypePtr planned_datatype(RuntimeConfig& runtime, std::string const& stripped_path,
                                 std::string const& type_text);
    void plan_command(ExtensionState& state, RuntimeConfigPtr const& runtime, OrvixSrv::Command& command,
                      std::string const& native_path, SymbolInfoPtr const& symbol, ValueWriter& writer,
                      ValueWriter& parameters);

    bool types_by_text_ = false;
    std::unordered_map<std::string, DatatypePtr> planned_types_;
};

// The native paths resolved and their handles and information fetched through the port.
RequestKeyMap resolve_commands(ExtensionState& state, OrvixSrv::CommandTexts const& commands,
                               RuntimeConfigPtr const& runtime, int32_t port);

// Whether a write of the type must be merged into the variable's current bytes.
bool needs_read_before_write(std::string const& stripped_path, DatatypePtr const& datatype, ExtensionState& state,
                             RuntimeConfig& runtime);

void push_value_read(SumRequestList& list, SymbolInfo const& symbol, uint32_t length);
uint64_t push_read_before_write_entry(SumRequestList& list, SymbolInfo const& symbol, uint32_t size);
void push_value_write(SumRequestBuffers& list, SymbolInfo const& symbol, std::vector<uint8_t> const& bytes);
// A read of `length` bytes, counted into total, lengths and commands, decoded later as `datatype`.
void push_counted_read(SumRequestList& list, SymbolInfo const& symbol, uint32_t length, OrvixSrv::Command* command,
                       DatatypePtr datatype = nullptr);

// The command carries a write value (anything but Null).
bool has_write_value(OrvixSrv::Command const& command);
// Its extension data holds an object "OrvixSrv" with "previousValue".
bool wants_previous_value(OrvixSrv::Command const& command);
// The value type a read of the type gives: Binary for a BLOB, else the type's kind.
OrvixSrv::ValueType read_value_type(Datatype const& datatype, PlcAttributes const& symbol_attributes);

}  // namespace OrvixPyx
