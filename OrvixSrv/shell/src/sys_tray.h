#pragma once

// The tray: one notification-area icon for all servers of this account, with a menu per server (its
// configuration page, its start page, restart, shut down) and one entry for the service manager's web
// interface. It is the program run with "--systray=true".
//
// On Linux the server's own tray object needs no window: other processes stop a server by SIGTERM or by its
// command socket, so the server role does nothing. The tray role holds "systray.lock" in the per-user data
// directory (a second tray ends within about a second), reads every state socket ("OrvixSrvPipe" + pid) once
// a second, hides its icon after more than 3 polls in a row without an answer, and rebuilds the menu from the
// answers: for server k (0, 1, ...) the commands 5k+1 TRAY_CONFIG, 5k+2 TRAY_START, 5k+3 TRAY_RESTART and, unless
// the server is a service instance, 5k+4 TRAY_SHUTDOWN; 4001 opens the service manager's web interface with a
// fresh one-time token.
//
// The icon is the desktop's (tray_icon.h). Without a display, or without the icon library, the tray is headless:
// it writes its view as one JSON line on standard output whenever it changes,
//   {"visible": true, "tooltip": "...", "items": [{"id": 0, "text": "...", "pid": 12, "items": [...]}, ...]}
// (a separator is {"id": 0, "text": "", "pid": 0, "separator": true}), and takes "activate <id>" lines on
// standard input.
//
// What the tray opens: only http and https addresses on a loopback host, handed to xdg-open as an argument
// vector. Texts come from the server's language files beside the program, in the language of LANG.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvixSrv/Value.h"
#include "tray_icon.h"

namespace OrvixSrv {

// Mode bits of a tray object.
inline constexpr uint32_t kTrayApplication = 1;
inline constexpr uint32_t kTrayCreatorOrIde = 2;
inline constexpr uint32_t kTrayServiceInstance = 4;

inline constexpr int kTrayServiceCommand = 4001;
inline constexpr std::size_t kTrayTooltipLength = 127;
inline constexpr char kTrayLockFile[] = "systray.lock";

// One server of the last menu.
struct TrayServerEntry {
    std::string endpoint;
    std::string pid;
    bool creator_mode = false;
    bool service_mode = false;
};

// The localized text of a key of the domain "OrvixSrv" with "{0}", "{1}", ... filled; the key itself when
// there is no text.
using TrayLocalizer = std::function<std::string(std::string const& key, std::vector<std::string> const& parameters)>;

// Reads OrvixSrv.Language.<locale>.json, then OrvixSrv.Language.en.json, from the directory.
TrayLocalizer language_file_localizer(std::string const& directory, std::string const& locale);
// The two-letter language of LANG (LC_ALL and LC_MESSAGES first), "en" without one.
std::string tray_locale();

// The endpoint a server is opened at: wildcard hosts become loopback, https endpoints are passed over for the
// first plain loopback one, else the last endpoint; empty for none.
std::string choose_tray_endpoint(std::vector<std::string> const& endpoints);

// The menu built from the state answers, and the servers its commands refer to.
struct TrayMenu {
    std::vector<TrayMenuItem> items;
    std::vector<TrayServerEntry> entries;
};
TrayMenu build_tray_menu(std::vector<Value> const& states, uint16_t web_port, TrayLocalizer const& localize);
// The localized TRAY_TOOLTIP with the server count, cut at 127 characters (never inside a UTF-8 sequence).
std::string tray_tooltip(std::size_t servers, TrayLocalizer const& localize);
std::string tray_view_json(TrayView const& view);

// Whether `url` is an http or https address on a loopback host: the only addresses the tray opens.
bool is_openable_tray_url(std::string const& url);

// How the tray reaches the world; the defaults are the real ones (sys_tray_posix.cpp), tests replace them.
struct TrayActions {
    // Hands the address to the desktop's opener (xdg-open); false when it could not be started.
    std::function<bool(std::string const& url)> open_url;
    // Runs this program with "--serviceHandshake" and reads the token it forwards; the JSON text, or empty
    // with `error` set.
    std::function<std::string(uint32_t& error)> fetch_token;
    // Sends "Shutdown" or "Restart" to the server with the process id.
    std::function<void(std::string const& pid, std::string const& command)> send_command;
    // Restarts the service manager of the machine ("systemctl restart OrvixSrv" through pkexec).
    std::function<void()> restart_service;
    // One read of every state socket.
    std::function<std::vector<Value>()> read_states;
};
TrayActions real_tray_actions();

class SysTray {
public:
    explicit SysTray(uint32_t mode);
    SysTray(uint32_t mode, TrayLocalizer localize, TrayActions actions);
    ~SysTray();
    SysTray(SysTray const&) = delete;
    SysTray& operator=(SysTray const&) = delete;

    // Server role: nothing (see above). Tray role: runs the tray until it is asked to stop, then lets go of
    // its lock; returns at once when another tray holds the lock.
    void run();
    // Ends the tray's run; any thread.
    void request_stop();
    uint32_t mode() const noexcept { return mode_; }

    // One poll: reads the states and updates the view. Public for the tests, which poll without a thread.
    void poll_once();
    // The view as it stands after the last poll.
    TrayView view() const;
    // A menu command of the last menu (what a click or an "activate" line chooses).
    void activate(int id);
    // Opens the service manager's web interface at the port with a fresh token.
    void open_service_web_interface(uint16_t port);

private:
    void poll_loop();
    void run_headless();
    std::unique_ptr<ITrayIcon> load_icon();

    uint32_t const mode_;
    TrayLocalizer const localize_;
    TrayActions const actions_;
    std::atomic<bool> running_{true};

    mutable std::recursive_mutex mutex_;
    std::vector<Value> states_;
    std::vector<TrayServerEntry> entries_;
    uint16_t web_port_ = 0;
    int empty_polls_ = 0;
    TrayView view_;
    ITrayIcon* icon_ = nullptr;
    std::optional<TrayView> shown_;
    std::function<void(TrayView const&)> on_view_;
};

// The tray object of the tray run, for the signal handler; empty otherwise.
std::shared_ptr<SysTray> active_tray();
void set_active_tray(std::shared_ptr<SysTray> tray);

// Starts the tray program unless one already runs for this account or no desktop session is there.
void start_tray_process();
// Whether a tray holds "systray.lock" in the per-user data directory, watched for `polls` polls of 100 ms.
bool is_tray_running(int polls);
// The path of "systray.lock".
std::string tray_lock_path();

}  // namespace OrvixSrv
