#pragma once

// The tray's menu as data, and the face of the notification-area icon that shows it. The icon of a desktop
// lives in a library of its own ("liborvix_tray_gtk.so" beside the program), loaded only by the tray run, so
// that the server never links a toolkit; without a display or without that library the tray speaks the
// same menu as JSON lines on its standard streams (sys_tray.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OrvixSrv {

// One item of the tray menu: a command (id > 0), a separator, or a server's sub-menu (`items`, id 0).
struct TrayMenuItem {
    int id = 0;
    std::string text;
    // The server's process id for a server's items and sub-menu, else 0.
    int32_t pid = 0;
    bool separator = false;
    // Set for a server in creator mode: its sub-menu shows the creator mark.
    bool creator = false;
    std::vector<TrayMenuItem> items;

    bool operator==(TrayMenuItem const&) const = default;
};

// What the icon shows: whether it is there, the waiting picture, the tooltip and the menu.
struct TrayView {
    bool visible = false;
    bool waiting = true;
    std::string tooltip;
    std::vector<TrayMenuItem> items;

    bool operator==(TrayView const&) const = default;
};

class ITrayIcon {
public:
    ITrayIcon() = default;
    ITrayIcon(ITrayIcon const&) = delete;
    ITrayIcon& operator=(ITrayIcon const&) = delete;
    virtual ~ITrayIcon() = default;

    // Shows the view (any thread); the icon keeps its own copy.
    virtual void show(TrayView const& view) = 0;
    // Runs on the calling thread until `quit`; menu choices reach `activate` on that thread.
    virtual void run(std::function<void(int id)> activate) = 0;
    // Ends `run` (any thread, also before `run`).
    virtual void quit() = 0;
};

// The entry point of the icon library: an icon on the display of the environment, or null when none can be
// made there.
using TrayIconFactory = ITrayIcon* (*)();
inline constexpr char kTrayIconFactoryName[] = "orvix_tray_icon_create";
inline constexpr char kTrayIconLibrary[] = "liborvix_tray_gtk.so";

}  // namespace OrvixSrv
