#pragma once

// `OrvixSrv::Process` starts one program, optionally captures its output, waits for it with a time limit and
// ends it politely or by force; the process shell uses it for the server's own restarts, service instances and
// one-shot runs. Beside it, two searches along PATH for an executable. Neither ever starts a shell: the
// program gets an argument vector made from its argument text (`ProcessText::split_arguments`).
//
// Linux has no elevated start through the shell: the elevated flag is refused (NOT_IMPLEMENTED), and a window
// title, which would pick the windows to close politely, has nothing to pick; the polite end is SIGTERM to the
// program's process group.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "process/wait_clock.h"

namespace OrvixSrv {

// The flags of `Process::start` and `Process::run`.
struct ProcessFlags {
    // Standard input from the null device; standard output and error into one pipe, read into `output`.
    static constexpr uint8_t Capture = 1;
    // Standard input, output and error on the null device.
    static constexpr uint8_t Silent = 2;
    // Elevated through the shell: no such start on Linux (NOT_IMPLEMENTED).
    static constexpr uint8_t Elevated = 4;
};

// The longest command line a start accepts, in bytes.
inline constexpr std::size_t kMaxCommandLine = 8000;

class Process {
public:
    // Starts nothing. An empty working directory means the server's current one at the start.
    Process(std::string executable, std::string arguments, std::string working_directory, std::string window_title);
    // The program gets these words as its arguments exactly, with no splitting or quoting rules in between.
    Process(std::string executable, std::vector<std::string> arguments, std::string working_directory,
            std::string window_title);
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;
    // Leaves the program running.
    ~Process();

    // Starts the program; with a timeout above 0 waits for it (looking every 100 ms) and ends it when it is
    // still running once the time is up: SESSION_TIMEOUT (4107). The captured output is read within the same
    // time, so a program that hangs with its output open is ended too. 269 "Too many command line parameters." for
    // a command line above 8000 bytes (nothing starts), 272 for the elevated flag, 258 "Create process <exe>
    // failed with error <errno>" when the program cannot start, 258 "Unable to redirect output." when the
    // capture pipe cannot be made.
    ResultPair start(uint8_t flags, int32_t timeout_ms);
    // As start; then a non-zero exit code becomes its error value with the captured output as text.
    ResultPair run(uint8_t flags, int32_t timeout_ms);
    // SIGTERM to the program's group, up to 500 looks 10 ms apart, then SIGKILL: 1 when the program had ended
    // (or there is none), 0 when it had to be killed and is gone, 3 when it still runs.
    uint32_t terminate();
    // True while the program runs; once it has ended, its exit code is kept.
    bool is_running();
    // The process id; 0 before a start.
    pid_t handle() const noexcept { return process_id_; }
    pid_t process_id() const noexcept { return process_id_; }
    std::string const& output() const noexcept { return output_; }
    uint32_t exit_code() const noexcept { return exit_code_; }
    // The command line as it is checked: the executable in double quotes, a blank and the arguments.
    std::string const& command_line() const noexcept { return command_line_; }
    // The clock of the waits; the steady one by default.
    void set_clock(std::shared_ptr<WaitClock> clock);
    // Text for the program's standard input, which then is a channel the start writes the text into and
    // closes, so that the program reads the text and then the end of its input. A secret handed over this way
    // never stands on a command line, which every account may read. With a timeout the writing shares it; a
    // start without one writes what the channel takes at once (a password always fits).
    void set_standard_input(std::string text) { standard_input_ = std::move(text); }

private:
    ResultPair launch(uint8_t flags, int32_t timeout_ms);
    // Looks at the program without reaping it; records the exit code once it has ended.
    bool look();
    void reap();

    // Atomic: a supervisor publishes the object before its start, and status pages read the id meanwhile.
    std::atomic<pid_t> process_id_{0};
    std::string output_;
    uint32_t exit_code_ = 0;
    std::string executable_;
    std::string arguments_;
    // The words themselves when the object was made from them.
    std::optional<std::vector<std::string>> words_;
    std::optional<std::string> standard_input_;
    std::string working_directory_;
    std::string window_title_;
    std::string command_line_;
    bool ended_ = false;
    bool reaped_ = false;
    std::shared_ptr<WaitClock> clock_ = WaitClock::steady();
};

// The executable file that `name` stands for along PATH (split at ':', empty pieces skipped): its path with
// `full_path`, else the directory of its final form (links followed). Empty when none is found.
std::string find_executable(std::string const& name, bool full_path);

// Every regular file named `name` in the directories of PATH, in PATH's order (a directory named twice gives
// its file twice); empty pieces are skipped.
std::vector<std::string> find_all_in_path(std::string const& name);

}  // namespace OrvixSrv
