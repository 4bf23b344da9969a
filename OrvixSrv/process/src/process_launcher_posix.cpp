/*
 * Starts a program, collects its output if asked to, waits for it up to a time limit and can end
 * it with its whole process group. start() resets the object and goes through launch(); run() does
 * the same and turns a non-zero exit code into an error. The waits poll look(), which notes the
 * end of the program without reaping it, so that the id still names its group when a signal is
 * sent. reap() gives the id up and therefore comes after the last signal.
 */
#include "process/process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Helper/directory.h"
#include "Helper/error_values.h"
#include "process/command_line.h"
#include "spawn_posix.h"

namespace OrvixSrv {

namespace {

constexpr char kTooLong[] = "Too many command line parameters.";
constexpr char kNoRedirect[] = "Unable to redirect output.";
constexpr std::size_t kOutputChunk = 8000;
constexpr int32_t kTimedWaitStep = 100;
constexpr auto kPoliteLook = std::chrono::milliseconds(10);
// 500 looks with pauses of 10 ms give the group about 5 seconds to end after SIGTERM; the 100
// looks after SIGKILL give about one.
constexpr int kPoliteLooks = 500;
// After SIGKILL: how long the end may take before the program counts as still running.
constexpr int kKillLooks = 100;

// Closes what it holds when the launch returns.
struct Descriptor {
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    // Setting -1 lets launch() close the pipe's write end early without the destructor closing the
    // same number again, which might by then belong to another file.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;
};

}  // namespace

Process::Process(std::string executable, std::string arguments, std::string working_directory, std::string window_title)
    : executable_(std::move(executable)), arguments_(std::move(arguments)),
      working_directory_(std::move(working_directory)), window_title_(std::move(window_title)) {
    // launch() only measures this text against the length limit; the program is started from
    // executable_ and the split arguments.
    command_line_ = "\"" + executable_ + "\" " + arguments_;
}

// WNOHANG keeps the destructor from blocking on a program that still runs.
Process::~Process() {
    // The program runs on; one that has ended is reaped, so that it leaves no entry behind.
    if (process_id_ != 0 && !reaped_) ::waitpid(process_id_, nullptr, WNOHANG);
    process_id_ = 0;
}

void Process::set_clock(std::shared_ptr<WaitClock> clock) {
    if (clock) clock_ = std::move(clock);
}

ResultPair Process::start(uint8_t flags, int32_t timeout_ms) {
    if (working_directory_.empty()) working_directory_ = File::current_directory();
    output_.clear();
    // Cleared before the launch, so that after a failed one look() and terminate() find no
    // process.
    process_id_ = 0;
    return launch(flags, timeout_ms);
}

ResultPair Process::run(uint8_t flags, int32_t timeout_ms) {
    ResultPair const launched = start(flags, timeout_ms);
    if (launched.result() != ErrorValue::SUCCESS) return launched;
    // look() fills in the exit code during the timed wait of launch(). Without a timeout above 0
    // it is still the 0 that launch() has set.
    if (exit_code_ != 0) {
        return ResultPair(exit_code_to_error_value(static_cast<int32_t>(exit_code_)), output_.c_str());
    }
    return ResultPair();
}

bool Process::look() {
    if (process_id_ == 0 || ended_) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended program as a zombie, which keeps its id taken. A failing call means
    // there is no such child to wait for, so it also counts as reaped and no later waitpid is
    // tried.
    if (::waitid(P_PID, static_cast<id_t>(process_id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        ended_ = true;
        reaped_ = true;
        return false;
    }
    // With WNOHANG the call also succeeds when nothing has ended; si_pid then still has the 0 from
    // the initialisation.
    if (info.si_pid == 0) return true;
    ended_ = true;
    exit_code_ = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                            : 128U + static_cast<uint32_t>(info.si_status);
    return false;
}

// Blocks until the program has ended, so it is called after a kill or once look() has seen the
// end.
void Process::reap() {
    if (process_id_ != 0 && !reaped_) ::waitpid(process_id_, nullptr, 0);
    reaped_ = true;
    ended_ = true;
}

bool Process::is_running() { return look(); }

ResultPair Process::launch(uint8_t flags, int32_t timeout_ms) {
    bool const elevated = (flags & ProcessFlags::Elevated) != 0;
    std::string const& text = elevated ? arguments_ : command_line_;
    // Refused whole: a cut command line would start the program with other arguments than asked for.
    if (text.size() > kMaxCommandLine) return ResultPair(ErrorValue::INVALID_PARAMETER, kTooLong);
    if (elevated) return ResultPair(ErrorValue::NOT_IMPLEMENTED);

    bool const capture = (flags & ProcessFlags::Capture) != 0;
    bool const silent = (flags & ProcessFlags::Silent) != 0;
    Descriptor null_device;
    Descriptor read_end;
    Descriptor write_end;
    ProcessSpawn::Request request;
    request.program = executable_;
    request.arguments = ProcessText::split_arguments(arguments_);
    request.working_directory = working_directory_;
    if (capture || silent) {
        null_device.fd = ProcessSpawn::open_null_device();
        if (null_device.fd < 0) return ResultPair(ErrorValue::UNEXPECTED);
        request.standard_input = null_device.fd;
        // Silent wins over Capture: with both flags there is no pipe and output_ stays empty.
        if (silent) {
            request.standard_output = null_device.fd;
            request.standard_error = null_device.fd;
        } else {
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) != 0) return ResultPair(ErrorValue::UNEXPECTED, kNoRedirect);
            read_end.fd = ends[0];
            write_end.fd = ends[1];
            request.standard_output = write_end.fd;
            request.standard_error = write_end.fd;
        }
    }
    try {
        process_id_ = ProcessSpawn::start(request);
    } catch (std::system_error const& failure) {
        std::string const reason =
            "Create process " + executable_ + " failed with error " + std::to_string(failure.code().value());
        return ResultPair(ErrorValue::UNEXPECTED, reason.c_str());
    }
    ended_ = false;
    reaped_ = false;
    exit_code_ = 0;
    // The server's own copy of the write end must go before the reading starts, or read() would
    // never report the end of the output.
    write_end.reset();

    if (read_end.fd >= 0) {
        // The whole output first: the timed wait begins once the program has closed it.
        char chunk[kOutputChunk];
        while (true) {
            ssize_t const count = ::read(read_end.fd, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            output_.append(chunk, static_cast<std::size_t>(count));
        }
    }
    if (timeout_ms <= 0) return ResultPair();
    int32_t remaining = timeout_ms;
    // With 250 ms the remainder goes 250, 150, 50, and the group is killed after the third pause,
    // at about 300 ms: the limit is in effect rounded up to whole steps.
    while (look()) {
        clock_->sleep_for(std::chrono::milliseconds(kTimedWaitStep));
        if (remaining <= kTimedWaitStep) {
            ProcessSpawn::kill_group(process_id_);
            reap();
            exit_code_ = 0;
            return ResultPair(ErrorValue::SESSION_TIMEOUT);
        }
        remaining -= kTimedWaitStep;
    }
    return ResultPair();
}

// Returns 1 when there is no process or it ended without SIGKILL, 0 when SIGKILL ended it, and 3
// when it still runs after that.
uint32_t Process::terminate() {
    if (process_id_ == 0) return 1;
    // Politely first: the whole group is asked to end (there are no windows to close on Linux).
    if (look()) ::kill(-process_id_, SIGTERM);
    for (int i = 0; i < kPoliteLooks && look(); ++i) clock_->sleep_for(kPoliteLook);
    if (!look()) return 1;
    ProcessSpawn::kill_group(process_id_);
    for (int i = 0; i < kKillLooks && look(); ++i) clock_->sleep_for(kPoliteLook);
    if (look()) return 3;
    // Replaces the 137 (128 + 9) that look() has just stored for the SIGKILL.
    exit_code_ = 0;
    reap();
    return 0;
}

}  // namespace OrvixSrv
