#pragma once

// The frames between the device-protocol client library and a message router (the simulated runtime, over TCP
// or in the same process). Every frame is a 12-byte header and a body:
//
//   header: body length (u32), invoke id (u32), command (u16), flags (u16)
//   request body: target net id (6), target port (u16), index group (u32), index offset (u32),
//                 read length (u32), device-protocol state (u16), device state (u16), data length (u32), data
//   reply body:   result (i32), device-protocol state (u16), device state (u16), version (u8), revision (u8),
//                 build (u16), net id (6), name length (u16), name, data length (u32), data
//
// All numbers little-endian. Each command uses the fields it needs and leaves the others zero. One TCP
// connection is one port of the client; its invoke ids tell a late reply from the one awaited.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ZtPyx::Wire {

enum class Command : uint16_t {
    Open = 1,
    LocalAddress = 3,
    Read = 4,
    Write = 5,
    ReadWrite = 6,
    ReadState = 7,
    WriteControl = 8,
    DeviceInfo = 9,
};

inline constexpr std::size_t kHeaderSize = 12;
// A body above this is refused by both sides before anything is allocated for it: the largest answer a
// request may ask for stays far below.
inline constexpr uint32_t kMaxBodySize = 64u * 1024u * 1024u;
// Reply flag: the router reports no byte count for this answer (the client then leaves the caller's count as
// it was).
inline constexpr uint16_t kFlagCountUnset = 0x0001;
// The longest device name a reply carries.
inline constexpr std::size_t kMaxNameSize = 254;

struct Target {
    uint8_t net_id[6] = {};
    uint16_t port = 0;
};

struct Request {
    Command command = Command::Open;
    uint32_t invoke_id = 0;
    Target target;
    uint32_t index_group = 0;
    uint32_t index_offset = 0;
    uint32_t read_length = 0;
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    std::vector<uint8_t> data;
};

struct Reply {
    Command command = Command::Open;
    uint32_t invoke_id = 0;
    uint16_t flags = 0;
    int32_t result = 0;
    uint16_t pyx_state = 0;
    uint16_t device_state = 0;
    uint8_t version = 0;
    uint8_t revision = 0;
    uint16_t build = 0;
    uint8_t net_id[6] = {};
    std::string name;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> encode(Request const& request);
std::vector<uint8_t> encode(Reply const& reply);

// The whole frame's size once its first four bytes are known: nullopt while fewer are there, 0 when the body
// it announces is larger than kMaxBodySize.
std::optional<std::size_t> frame_size(std::span<uint8_t const> prefix);

// A whole frame (header and body); false for a frame that is cut short, too long for its fields, or of an
// unknown command.
bool decode(std::span<uint8_t const> frame, Request& request);
bool decode(std::span<uint8_t const> frame, Reply& reply);

}  // namespace ZtPyx::Wire
