#pragma once

// The server's handles on the processes it starts or adopts for extensions: the Node.js and Python extension
// processes, the tool runs that prepare them, and a .NET extension-container process attached to by its id.
//
// `ChildProcess` holds one process: started from a command text or an argument vector (never through a shell),
// in a process group of its own, or adopted by id. Ending it ends its group, so what the program started ends
// with it. Its waits look at the process without a signal handler of their own: only this object reaps its
// child. `AsyncChildProcess` adds pipes for the three standard handles and a reader thread that hands the
// program's output, chunk by chunk as it arrives, to two callbacks.
//
// A process that is still running when the last reference to it goes is ended (exit code 260).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "process/wait_clock.h"

namespace OrvixSrv {

// The exit status of a process that has not been seen to end.
inline constexpr uint32_t kStillActive = 259;
// The exit code a process gets when this library ends it.
inline constexpr uint32_t kTerminatedExitCode = 260;
// `ChildProcess::terminate` on an object whose process was detached.
inline constexpr int kInvalidHandleState = 1609;
// The result of a wait for the end of a process that did not end in time.
inline constexpr int kWaitTimedOut = 10060;

class ProcessRecord;

// Descriptors for the standard handles of a program; -1 keeps the server's own.
struct StandardHandles {
    int input = -1;
    int output = -1;
    int error = -1;
};

class ChildProcess {
public:
    // No process yet.
    explicit ChildProcess(std::string name);
    // Adopts the running process with that id (holding the environment lock, as every start does). Throws
    // std::system_error when there is no such process.
    ChildProcess(std::string name, pid_t process_id);
    // Starts the program of the command text with the given standard handles. Throws std::system_error.
    ChildProcess(std::string name, std::string const& command_text, bool lock, StandardHandles handles);
    // Starts the program with an argument vector in `working_directory` (the server's current one when empty)
    // with `environment` ("NAME=value" texts) as its whole environment, which the server's own never sees.
    // Throws std::system_error.
    ChildProcess(std::string name, std::string const& program, std::vector<std::string> const& arguments,
                 std::string const& working_directory, std::vector<std::string> const& environment,
                 StandardHandles handles);
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    virtual ~ChildProcess();

    // Lets the process go: it keeps running, `running` is false from now on, `terminate` answers 1609 and the
    // end of this object no longer ends it.
    virtual void detach();
    // Ends the process and its group now and waits for it (exit code 260). Success without a process; 1609
    // after `detach`.
    virtual std::error_code terminate();

    // True while the process runs; once it has been seen to end, its exit code is the exit status.
    bool running();
    // The exit status: 259 while the process has not been seen to end; 0 without a process.
    uint32_t exit_code() const;
    // 0 without a process.
    pid_t id() const;
    // True as soon as the process runs; false once the timeout has passed without that (looks every 100 ms).
    bool wait_until_running(std::chrono::milliseconds timeout);
    // Waits up to the timeout (looking every 10 ms) for the process to end; then ends it, after writing a dump
    // of it when the timeout is above 0, and lets go of the process. An ended process keeps its record.
    void wait_or_terminate(std::chrono::milliseconds timeout);

    std::string const& name() const noexcept { return name_; }
    // The clock of the waits; the steady one by default.
    void set_clock(std::shared_ptr<WaitClock> clock);

protected:
    std::shared_ptr<ProcessRecord> process() const;
    void set_process(std::shared_ptr<ProcessRecord> process);
    void drop_process();
    WaitClock& clock() const { return *clock_; }

    std::string name_;
    boost::asio::io_context io_context_;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProcessRecord> process_;
    std::shared_ptr<WaitClock> clock_ = WaitClock::steady();
};

class AsyncChildProcess : public ChildProcess {
public:
    // One chunk of the program's output as it was read: neither split into lines nor terminated.
    using OutputCallback = std::function<void(char const* data, std::size_t size)>;

    // The program of a command text, in the server's working directory or in `working_directory`. `lock`
    // holds the environment lock during the start (false when the caller holds it).
    AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                      std::string const& command_text, bool lock);
    AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                      std::string const& command_text, bool lock, std::string const& working_directory);
    // A program with an argument vector; with `environment` ("NAME=value" texts) as the program's whole
    // environment, which the server's own never sees.
    AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                      std::string const& executable, std::vector<std::string> const& arguments, bool lock,
                      std::string const& working_directory);
    AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                      std::string const& executable, std::vector<std::string> const& arguments, bool lock,
                      std::string const& working_directory, std::vector<std::string> const& environment);
    ~AsyncChildProcess() override;

    // Stops the reading first (no callback runs after it), then ends the process.
    std::error_code terminate() override;
    // Waits up to the timeout for the process to end and its output to be read to the end: success and
    // status 0; else the process is ended, and ec and status are 10060.
    void wait_for_exit(std::chrono::milliseconds timeout, std::error_code& ec);
    // 0 while the output channel is healthy; the error that ended the reading of a pipe; 10060 after a wait
    // that timed out.
    int32_t status() const noexcept { return status_.load(); }

private:
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
        std::string working_directory;
        std::optional<std::vector<std::string>> environment;
        bool lock = true;
    };

    AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr, Start start);
    void read(boost::asio::readable_pipe& pipe, OutputCallback const& callback);
    void close_pipes();
    void join_reader();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::thread reader_;
    boost::asio::writable_pipe input_;
    boost::asio::readable_pipe output_;
    boost::asio::readable_pipe error_;
    OutputCallback on_stdout_;
    OutputCallback on_stderr_;
    std::atomic<int32_t> status_{0};
    // Both pipes have ended, or the context was stopped: the reader thread has nothing left to run.
    std::atomic<bool> reader_done_{false};
};

}  // namespace OrvixSrv
