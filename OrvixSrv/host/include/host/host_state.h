#pragma once

#include <cstdint>

namespace OrvixSrv {

enum class HostState : int32_t {
    Created = -1,
    Starting = 0,  // the storage is open
    Running = 1,
    Stopping = 2,
    Stopped = 3,
    Failed = 4,  // the start failed
};

// Created, Starting, Running or Stopping: the host still takes configuration reads, timers and new work.
constexpr bool is_active_state(HostState state) noexcept { return static_cast<int32_t>(state) + 1 <= 3; }

// Stopped or Failed: listeners are no longer registered or unregistered.
constexpr bool is_ended_state(HostState state) noexcept {
    return state == HostState::Stopped || state == HostState::Failed;
}

}  // namespace OrvixSrv
