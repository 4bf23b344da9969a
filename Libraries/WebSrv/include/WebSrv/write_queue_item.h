#pragma once

// One entry of a connection's write queue: the request whose buffer goes out and which of its buffers.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "WebSrv/request.h"

namespace OrvixWebSrv {

enum class WritePart : uint32_t {
    Header = 0,
    Body = 1,
    WebSocket = 2,
};

struct WriteQueueItem {
    // Keeps the request alive until its write has completed.
    std::shared_ptr<IRequest> request;
    WritePart part = WritePart::Header;
    // The connection flags when the item was queued (set by the connection's write).
    uint32_t queued_flags = 0;
};

// The bytes an item writes: the frame in the data buffer of a WebSocket message, the header buffer of an
// HTTP message for its Header part, its data buffer for its Body part.
std::vector<uint8_t>& write_buffer(WriteQueueItem const& item);
// The bytes that go out in the same write behind write_buffer's: the shared body of an HTTP message's
// SingleBuffer Header part; empty for every other item.
std::span<uint8_t const> write_tail(WriteQueueItem const& item);

// "header", "body", "webSocket"; "default" for any other value.
char const* write_part_name(WritePart part);

}  // namespace OrvixWebSrv
