#pragma once

// What the process tests share: a clock whose time passes as fast as the waits ask, the live members of a
// process group as /proc lists them, and a scratch folder.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/wait_clock.h"

namespace OrvixSrv::Testing {

// Each pause lets the time pass at once, with a real pause of a millisecond so that the processes under test
// still get to run.
class FastWaitClock final : public WaitClock {
public:
    TimePoint now() override {
        std::lock_guard const lock(mutex_);
        return now_;
    }
    void sleep_for(Duration pause) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard const lock(mutex_);
        now_ += pause;
        ++pauses_;
    }
    int pauses() {
        std::lock_guard const lock(mutex_);
        return pauses_;
    }

private:
    std::mutex mutex_;
    TimePoint now_{};
    int pauses_ = 0;
};

// The state letter of a process (R, S, Z, ...), and its process group; false when there is no such process.
inline bool process_facts(pid_t pid, char& state, pid_t& group) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may hold blanks: the fields go on after the last ')'.
    std::size_t const close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 2));
    pid_t parent = 0;
    fields >> state >> parent >> group;
    return static_cast<bool>(fields);
}

// The processes of the group that still run (zombies, which only wait to be reaped, do not count).
inline std::vector<pid_t> live_members(pid_t group) {
    std::vector<pid_t> members;
    DIR* const proc = ::opendir("/proc");
    if (proc == nullptr) return members;
    while (dirent* const entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        char state = 0;
        pid_t member_group = 0;
        if (process_facts(static_cast<pid_t>(pid), state, member_group) && member_group == group && state != 'Z') {
            members.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return members;
}

// Whether the process exists and is not a zombie.
inline bool alive(pid_t pid) {
    char state = 0;
    pid_t group = 0;
    return process_facts(pid, state, group) && state != 'Z';
}

// Waits, up to a generous ceiling, until `condition` holds.
template <typename Condition>
bool eventually_true(Condition condition, std::chrono::seconds ceiling = std::chrono::seconds(30)) {
    auto const deadline = std::chrono::steady_clock::now() + ceiling;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A fresh folder below the temporary one, removed with the object.
class ProcessScratch {
public:
    explicit ProcessScratch(std::string const& label)
        : path_(std::filesystem::temp_directory_path() / (label + "." + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ProcessScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ProcessScratch(ProcessScratch const&) = delete;
    ProcessScratch& operator=(ProcessScratch const&) = delete;
    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace OrvixSrv::Testing
