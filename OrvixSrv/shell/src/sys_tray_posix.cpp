// The tray's Linux layer: its lock and the probe of it, the start of the tray program, the processes it hands
// addresses and commands to (xdg-open, the handshake run, pkexec with systemctl), the icon library loaded with
// dlopen, and the headless form of the icon on the standard streams.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "Helper/data_directories.h"
#include "Helper/file.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"
#include "named_pipes.h"
#include "sys_tray.h"
#include "systemd_unit.h"
#include "working_directory_lock.h"

extern char** environ;

namespace OrvixSrv {

namespace {

// 20 tries 50 ms apart, so a second tray gives up after about a second.
constexpr int kTrayLockTries = 20;
constexpr int kTrayLockIntervalMs = 50;
constexpr int kTrayProbeIntervalMs = 100;
// With 100 ms between probes, a held lock is watched for about five seconds.
constexpr int kTrayStartProbes = 50;
constexpr int kHandshakeReadMs = 10000;
constexpr uint32_t kTrayCommandTries = 6;
// Also the longest time the headless loop takes to notice a stop while no input comes.
constexpr int kStdinPollMs = 100;
constexpr char kActivatePrefix[] = "activate ";
constexpr char kUnitFileName[] = "OrvixSrv.service";

std::mutex g_active_tray_mutex;
std::shared_ptr<SysTray> g_active_tray;

bool has_display() {
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        char const* const value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

std::string this_program() {
    std::string path(4096, '\0');
    // readlink writes no terminating null, so its result alone gives the length. Callers take the
    // empty text as failure and start nothing.
    ssize_t const length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// Starts the argument vector (never through a shell) with its standard streams on /dev/null, in a session of
// its own when `detach`; its process id, or -1. A child that is not detached is reaped by a thread.
pid_t spawn_quietly(std::vector<std::string> const& words, bool search_path, bool detach) {
    if (words.empty()) return -1;
    std::vector<char*> argv;
    // The pointers lead into words, which must stay unchanged until the spawn call has returned.
    for (std::string const& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // The headless tray's own standard streams carry its commands and its view, so a child must
    // neither read from the one nor write into the other.
    for (int fd : {0, 1, 2})
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (detach) ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // The PATH search is for tools named without a directory, such as xdg-open; this program is
    // started by its full path. Both calls return an error number and do not report through errno.
    int const failed = search_path ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                                   : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0) return -1;
    // Without a waitpid the ended child would stay a zombie as long as this process lives. The
    // thread waits so that the caller need not.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return pid;
}

bool open_with_desktop(std::string const& url) {
    // Checked here as well as in activate, because open_service_web_interface comes here without a
    // check of its own.
    if (!is_openable_tray_url(url)) return false;
    return spawn_quietly({"xdg-open", url}, true, false) > 0;
}

std::string fetch_handshake_token(uint32_t& error) {
    std::string const program = this_program();
    if (program.empty() || spawn_quietly({program, "--serviceHandshake"}, false, false) <= 0) {
        error = static_cast<uint32_t>(ENOENT);
        return {};
    }
    // The process just started forwards the token through this pipe and may need a while to get
    // there, hence the retries for up to ten seconds.
    PipeReadResult const read =
        Pipe::read_message_with_retry(LocalPipe::full_name(kServiceForwardPipeName, false), true, kHandshakeReadMs);
    error = read.error;
    return read.error == 0 ? read.text : std::string();
}

void send_tray_command(std::string const& pid, std::string const& command) {
    (void)Pipe::send_message(LocalPipe::full_name(kTrayPipeName + pid, false), command, kTrayCommandTries);
}

// Only the installed program restarts the machine's service manager: the unit must run this very program.
void restart_installed_service() {
    UnitInstallation const installation = UnitInstallation::for_this_program("");
    std::string unit;
    if (!File::read_text_file(unit, File::combine(installation.unit_dir, kUnitFileName))) return;
    // The test for an empty path is needed because every text contains the empty string, and any
    // unit would then pass.
    if (installation.program.empty() || !Strings::contains(unit, installation.program)) return;
    (void)spawn_quietly({"pkexec", "systemctl", "restart", "OrvixSrv"}, true, false);
}

}  // namespace

TrayActions real_tray_actions() {
    TrayActions actions;
    actions.open_url = &open_with_desktop;
    actions.fetch_token = &fetch_handshake_token;
    actions.send_command = &send_tray_command;
    actions.restart_service = &restart_installed_service;
    actions.read_states = [] { return Pipe::read_all_messages(LocalPipe::full_name(kServerStatePipeName, false)); };
    return actions;
}

std::shared_ptr<SysTray> active_tray() {
    // The caller gets its own shared_ptr, so the tray stays alive while it is used even if
    // set_active_tray replaces it meanwhile.
    std::lock_guard const lock(g_active_tray_mutex);
    return g_active_tray;
}

void set_active_tray(std::shared_ptr<SysTray> tray) {
    std::lock_guard const lock(g_active_tray_mutex);
    g_active_tray = std::move(tray);
}

std::string tray_lock_path() { return File::combine(File::user_data_directory(), kTrayLockFile); }

// True only if the lock was held at every probe, so a tray that is just ending and lets go in time
// counts as not running. The first free probe answers at once, as does a file that cannot be
// opened.
bool is_tray_running(int polls) {
    std::string const path = tray_lock_path();
    for (int poll = 0; poll < polls; ++poll) {
        int const handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (handle < 0) return false;
        // A shared lock is enough to collide with an exclusive holder, and several probes do not
        // disturb each other. Closing the handle gives it back.
        bool const free = ::flock(handle, LOCK_SH | LOCK_NB) == 0;
        ::close(handle);
        if (free) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTrayProbeIntervalMs));
    }
    return true;
}

void start_tray_process() {
    // A tray started without a desktop would have nobody to show its menu to.
    if (!has_display() || is_tray_running(kTrayStartProbes)) return;
    std::string const program = this_program();
    if (!program.empty()) (void)spawn_quietly({program, "--systray=true"}, false, true);
}

// Each failure here returns null, and run then uses the headless form. The factory may also return
// null, when the toolkit cannot open the display.
std::unique_ptr<ITrayIcon> SysTray::load_icon() {
    if (!has_display()) return nullptr;
    std::string const library = File::combine(File::application_directory(), kTrayIconLibrary);
    // The library stays loaded for the life of the process: a toolkit does not take being unloaded.
    void* const handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto const factory = reinterpret_cast<TrayIconFactory>(::dlsym(handle, kTrayIconFactoryName));
    if (factory == nullptr) return nullptr;
    return std::unique_ptr<ITrayIcon>(factory());
}

void SysTray::run() {
    if ((mode_ & kTrayApplication) == 0) return;
    WorkingDirectoryLock lock(tray_lock_path(), true);
    try {
        // The lock comes before the icon, so a second tray never shows one.
        if (!lock.acquire(kTrayLockTries, kTrayLockIntervalMs)) return;
    } catch (HmiSrvException const&) {
        return;
    }
    std::unique_ptr<ITrayIcon> icon = load_icon();
    {
        std::lock_guard const guard(mutex_);
        view_.visible = true;
        view_.waiting = true;
        view_.tooltip = tray_tooltip(0, localize_);
        icon_ = icon.get();
        if (icon) {
            // The callback holds a bare pointer to the icon, so it must be cleared before the icon
            // is destroyed.
            on_view_ = [shown = icon.get()](TrayView const& view) { shown->show(view); };
        } else {
            // std::endl flushes, so a reader on a pipe gets each view at once.
            on_view_ = [](TrayView const& view) { std::cout << tray_view_json(view) << std::endl; };
        }
        // Seeds the comparison in poll_once, so a first poll that finds the same view does not
        // send it twice.
        shown_ = view_;
        on_view_(view_);
    }
    // A stop that came before icon_ was set found no icon to quit, so the flag is checked again
    // before the loops start.
    if (!running_.load()) {
        lock.release();
        return;
    }
    std::thread poller([this] { poll_loop(); });
    if (icon) {
        icon->run([this](int id) { activate(id); });
    } else {
        run_headless();
    }
    // The icon's loop can end without request_stop; the poller needs the flag to end, or the join
    // would never return.
    running_.store(false);
    poller.join();
    {
        // The order matters: the poller is joined, the pointers are cleared under the lock, then
        // the icon goes, and the file lock last, so that the next tray starts only after this icon
        // is gone.
        std::lock_guard const guard(mutex_);
        icon_ = nullptr;
        on_view_ = nullptr;
    }
    icon.reset();
    lock.release();
}

void SysTray::run_headless() {
    // A reader that goes away must not end the tray: a write to its closed pipe fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    bool input_open = true;
    std::string pending;
    while (running_.load()) {
        // A closed input ends only the commands; the views are still written until a stop.
        if (!input_open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStdinPollMs));
            continue;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int const ready = ::poll(&input, 1, kStdinPollMs);
        if (ready <= 0) continue;
        char buffer[512];
        ssize_t const got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input_open = false;
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // One read may bring several lines or part of one; the rest stays in pending for the next
        // read.
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string const line = Strings::trimmed(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (!Strings::starts_with(line, kActivatePrefix)) continue;
            char* stop = nullptr;
            // sizeof counts the terminating null, so one is taken off: "activate 7" leaves "7".
            std::string const number = line.substr(sizeof kActivatePrefix - 1);
            long const id = std::strtol(number.c_str(), &stop, 10);
            // The whole rest must be a number, so "7x" is refused. The upper bound also catches
            // strtol's overflow result and makes the cast to int fit.
            if (!number.empty() && stop != nullptr && *stop == '\0' && id > 0 && id < 1000000) {
                activate(static_cast<int>(id));
            }
        }
        // A line without an end is no command; an endless one is dropped.
        if (pending.size() > 4096) pending.clear();
    }
}

}  // namespace OrvixSrv
