#pragma once

// The simulated world behind one message router: the local system, the devices it routes to, their router
// ports and system services, and the runtimes on their ports with memory, data types, symbols and handles.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"
#include "sim_types.h"
#include "sim_values.h"

namespace PyxSim {

using NetId = std::array<uint8_t, 6>;

std::optional<NetId> parse_net_id(std::string_view text);
std::string net_id_text(NetId const& net_id);

// The outcome of one request to a runtime or service: a device-protocol result and the bytes answered.
struct Answer {
    uint32_t result = 0;
    std::vector<uint8_t> data;
};

inline Answer failure_answer(uint32_t result) { return {result, {}}; }

// A place in a runtime's memory and the type of what lies there.
struct Region {
    uint32_t group = 0;
    uint32_t offset = 0;
    TypePtr type;
    // A packed bit (an element of an array of BIT, a BIT member): its bit in the byte at `offset`; -1 otherwise.
    // Its handle reads and writes one byte, 0 or 1.
    int32_t bit = -1;
};

struct UploadBlocks;

struct Symbol {
    std::string name;
    std::string type_text;
    TypePtr type;
    uint32_t group = 0;
    uint32_t offset = 0;
    Attributes attributes;
    std::string comment;
    // More bits of the flag word of the symbol's upload entry (0x40 and 0x80 are marks the extension keeps);
    // the bits the entry's layout itself sets are added to them.
    uint16_t flags = 0;
};

// A variable named by a path for its handle and information: a symbol, a member or element, a property
// ('.' and its name) or a method ('#' and its name).
struct NamedVariable {
    Region region;
    std::string type_text;
    Attributes attributes;
    std::string comment;
    // For a method or property path: what it calls and the function block it belongs to.
    Method const* method = nullptr;
    Property const* property = nullptr;
    Region owner;
};

// What a variable handle stands for: memory, or a method or property of a function block.
struct HandleTarget {
    Region region;
    Method const* method = nullptr;
    Property const* property = nullptr;
    Region owner;
};

class Runtime {
public:
    uint16_t port = 0;
    uint16_t pyx_state = 5;
    uint16_t device_state = 0;
    uint8_t symbol_version = 1;
    uint32_t code_page = 1252;
    uint32_t online_change_counter = 0;
    std::string project_name;
    std::string application_name;
    // Seconds since 1970 (DATE_AND_TIME).
    uint32_t compiled_at = 0;
    // The application information by name (a runtime of the newer generation); without it only index group
    // 0x4080 tells the counter and the project name.
    bool application_info = true;
    // Live handles at most; a handle request beyond answers PYXERR_DEVICE_NOMOREHDLS.
    uint32_t max_handles = 10000;
    // Reads of the symbol and data-type upload shorter than this many kilobytes answer
    // PYXERR_DEVICE_INVALIDSIZE (a device whose entries need larger chunks).
    uint32_t min_upload_chunk_kb = 0;

    TypeTable types;
    std::vector<Symbol> symbols;
    std::map<uint32_t, std::vector<uint8_t>> memory;

    // The variable a path names: a symbol and its members (".name"), array elements ("[1]", "[1,2]", "[1][2]")
    // and what pointers and references point at ("^"; a reference also by "`", and by "." and "[" on its own).
    // Names compare without case. Null with PYXERR_DEVICE_SYMBOLNOTFOUND, or PYXERR_DEVICE_INVALIDOFFSET for
    // a pointer that points nowhere.
    std::optional<Region> resolve(std::string_view path, uint32_t& error);
    // `resolve`, and the properties and methods of function blocks; PYXERR_DEVICE_SYMBOLNOTFOUND for a method
    // reached by '.'.
    std::optional<NamedVariable> resolve_named(std::string_view path, uint32_t& error);
    CodecContext codec_context();
    // The value of a variable as JSON, and a new value from JSON.
    std::optional<OrvixSrv::Value> get_value(std::string_view path, std::string& error);
    bool set_value(std::string_view path, OrvixSrv::ConstValueRef value, std::string& error);
    // Raises the online-change counter, in the counter variable too.
    void online_change();

    // The memory of a region; null when it lies outside.
    uint8_t* bytes_at(uint32_t group, uint32_t offset, uint32_t size);
    // A device request by name for a reference at the end of a path (the device extension drops the mark it
    // writes after one) reaches what the reference refers to, as a controller's does; the control channel keeps
    // the reference's own value unless the path ends with the mark. False with the error of a reference that
    // refers to nothing.
    bool follow_final_reference(std::string_view path, Region& region, uint32_t& error);
    // The first `length` bytes of a variable, and new ones; a packed bit reads and takes one byte, 0 or 1.
    Answer region_read(Region const& region, uint32_t length);
    Answer region_write(Region const& region, std::span<uint8_t const> data);

    // Device requests to this runtime's port, sums excepted (the router runs their entries through these).
    Answer read(uint32_t group, uint32_t offset, uint32_t length);
    Answer write(uint32_t group, uint32_t offset, std::span<uint8_t const> data);
    Answer read_write(uint32_t group, uint32_t offset, uint32_t read_length, std::span<uint8_t const> data);

    std::size_t live_handles() const { return handles_.size(); }
    void release_all_handles() { handles_.clear(); }
    // Whether the newer handle write (0xF018) is served.
    bool extended_handle_writes = true;
    // The symbol and data-type upload, made on first use (sim_upload.h).
    std::shared_ptr<UploadBlocks const> upload;

private:
    Answer memory_read(uint32_t group, uint32_t offset, uint32_t length);
    Answer memory_write(uint32_t group, uint32_t offset, std::span<uint8_t const> data);
    Answer handle_by_name(uint32_t read_length, std::span<uint8_t const> name);
    Answer value_by_name(uint32_t read_length, std::span<uint8_t const> name);
    Answer symbol_info_by_name(uint32_t read_length, std::span<uint8_t const> name);
    Region const* find_handle(uint32_t handle) const;
    HandleTarget const* find_handle_target(uint32_t handle) const;
    Symbol const* find_symbol_at(uint64_t address) const;
    // A method called through its handle: the inputs stored, the return value and outputs answered.
    Answer call_method(HandleTarget const& target, uint32_t read_length, std::span<uint8_t const> data);
    // The member of the function block behind a property, or the region itself.
    Region property_region(HandleTarget const& target);

    std::map<uint32_t, HandleTarget> handles_;
    uint32_t next_handle_ = 0x1000;
};

struct RouterPort {
    uint16_t port = 0;
    std::string name;  // UTF-8; the port table holds it in Windows-1252
};

struct Device {
    std::string name;
    NetId net_id{};
    uint8_t version = 3;
    uint8_t revision = 1;
    uint16_t build = 0;
    uint16_t system_service_state = 5;
    uint8_t user_mode = 0;
    std::vector<RouterPort> ports;
    std::vector<std::unique_ptr<Runtime>> runtimes;

    Runtime* runtime(uint16_t port);
};

struct Route {
    std::string name;
    NetId net_id{};
};

struct World {
    NetId local_net_id{};
    std::vector<Route> routes;
    // The local system first (the device at the local net id, made when the description has none).
    std::vector<std::unique_ptr<Device>> devices;

    Device* device(NetId const& net_id);
    Device* local() { return devices.front().get(); }
};

// The world a description names (README.md); null with a text naming what is wrong.
std::unique_ptr<World> load_world(OrvixSrv::ConstValueRef description, std::string& error);

// The loopback net id that always means the local system.
inline constexpr NetId kLoopbackNetId{127, 0, 0, 1, 1, 1};
// Ports every device serves besides its runtimes.
inline constexpr uint16_t kRouterPort = 1;
inline constexpr uint16_t kSystemServicePort = 10000;
inline constexpr uint16_t kRouterStatePort = 30;
// Index groups a runtime serves besides its memory.
inline constexpr uint32_t kHandleByNameGroup = 0xF003;
inline constexpr uint32_t kValueByNameGroup = 0xF004;
inline constexpr uint32_t kValueByHandleGroup = 0xF005;
inline constexpr uint32_t kReleaseHandleGroup = 0xF006;
inline constexpr uint32_t kSymbolVersionGroup = 0xF008;
inline constexpr uint32_t kSymbolInfoByNameGroup = 0xF009;
inline constexpr uint32_t kExtendedHandleWriteGroup = 0xF018;
inline constexpr uint32_t kSumReadGroup = 0xF080;
inline constexpr uint32_t kSumWriteGroup = 0xF081;
inline constexpr uint32_t kSumReadWriteGroup = 0xF082;
inline constexpr uint32_t kLegacyApplicationGroup = 0x4080;
// Where symbols lie unless the description places them.
inline constexpr uint32_t kSymbolGroup = 0x4040;

}  // namespace PyxSim
