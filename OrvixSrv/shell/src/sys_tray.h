#pragma once

// The tray: an icon with the server's state and a menu, shown by a program of its own that the server
// starts. Linux has no tray here: the server's tray object, the tray application and the launcher do
// nothing, while the start-up keeps the runs that they end.

#include <cstdint>

namespace OrvixSrv {

// Mode bits of a tray object.
inline constexpr uint32_t kTrayApplication = 1;
inline constexpr uint32_t kTrayCreatorOrIde = 2;
inline constexpr uint32_t kTrayServiceInstance = 4;

class SysTray {
public:
    explicit SysTray(uint32_t mode) : mode_(mode) {}
    // The tray application runs until it ends; the server's object starts its side and returns.
    void run() {}
    uint32_t mode() const noexcept { return mode_; }

private:
    uint32_t mode_;
};

// Starts the tray program unless one already runs for this user.
void start_tray_process();
// Whether a tray runs for this user, watched for `polls` polls of 100 ms.
bool is_tray_running(int polls);

}  // namespace OrvixSrv
