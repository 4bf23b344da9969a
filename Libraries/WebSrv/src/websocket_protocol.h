#pragma once

// Facts of the WebSocket framing that the frame code, the message object and the compression extension share.

#include <cstddef>
#include <cstdint>

namespace OrvixWebSrv {

// A control frame carries at most this many payload bytes.
inline constexpr std::size_t kControlPayloadMax = 125;
// The first header byte's bit that marks a compressed message.
inline constexpr uint8_t kRsv1 = 0x40;
// Incoming messages are inflated with the largest window, which reads what any peer's window produced.
inline constexpr int kInflateWindowBits = 15;

}  // namespace OrvixWebSrv
