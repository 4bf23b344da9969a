/*
 * Keeps one child process behind an object: the program is started or a running one adopted, and
 * the methods that ask about it copy its record from process_ under mutex_ first. The waits poll
 * that record and pause on the clock between looks. The asynchronous kind makes three pipes,
 * starts the child on its ends, queues one read per output pipe and only then starts the thread
 * that runs io_context_. Each finished read calls its callback and queues the next. Once both
 * pipes have ended, the context runs out of work and the thread sets reader_done_, which
 * wait_for_exit needs besides the end of the process.
 */
#include "process/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>

#include "Helper/environment.h"
#include "process/command_line.h"
#include "process_dump.h"
#include "process_record.h"
#include "spawn_posix.h"

namespace OrvixSrv {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr auto kRunningPause = std::chrono::milliseconds(100);
constexpr auto kEndPause = std::chrono::milliseconds(10);

// The two ends of a pipe, both closed on exec; whichever end is not taken over is closed with the object.
struct PipeEnds {
    PipeEnds() {
        int ends[2] = {-1, -1};
        // Another thread may start a program at this moment; without the flag it could inherit
        // these ends, and a stray copy of a write end would hold back the end of the output.
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = ends[0];
        write = ends[1];
    }
    ~PipeEnds() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    PipeEnds(PipeEnds const&) = delete;
    PipeEnds& operator=(PipeEnds const&) = delete;
    // The -1 left behind tells the destructor that the descriptor now belongs to someone else and
    // must not be closed a second time.
    int take_read() { return std::exchange(read, -1); }
    int take_write() { return std::exchange(write, -1); }

    int read = -1;
    int write = -1;
};

}  // namespace

// ---- ChildProcess

ChildProcess::ChildProcess(std::string name) : name_(std::move(name)) {}

ChildProcess::ChildProcess(std::string name, pid_t process_id) : name_(std::move(name)) {
    std::lock_guard const lock(Environment::mutex());
    set_process(ProcessRecord::adopted(process_id));
}

ChildProcess::ChildProcess(std::string name, std::string const& command_text, bool lock, StandardHandles handles)
    : name_(std::move(name)) {
    std::vector<std::string> words = ProcessText::split_command(command_text);
    if (words.empty()) throw std::system_error(ENOENT, std::generic_category(), "empty command");
    ProcessSpawn::Request request;
    request.program = words.front();
    // The program is not repeated among its arguments: "node app.js" gives the program node and
    // the single argument app.js.
    request.arguments.assign(words.begin() + 1, words.end());
    request.standard_input = handles.input;
    request.standard_output = handles.output;
    request.standard_error = handles.error;
    request.lock_environment = lock;
    set_process(ProcessRecord::started(ProcessSpawn::start(request)));
}

ChildProcess::ChildProcess(std::string name, std::string const& program, std::vector<std::string> const& arguments,
                           std::string const& working_directory, std::vector<std::string> const& environment,
                           StandardHandles handles)
    : name_(std::move(name)) {
    if (program.empty()) throw std::system_error(ENOENT, std::generic_category(), "empty command");
    ProcessSpawn::Request request;
    request.program = program;
    request.arguments = arguments;
    request.working_directory = working_directory;
    request.environment = environment;
    request.standard_input = handles.input;
    request.standard_output = handles.output;
    request.standard_error = handles.error;
    set_process(ProcessRecord::started(ProcessSpawn::start(request)));
}

ChildProcess::~ChildProcess() { drop_process(); }

// Hands out a counted reference, so a caller can go on using the record without the mutex while
// another thread drops it.
std::shared_ptr<ProcessRecord> ChildProcess::process() const {
    std::lock_guard const lock(mutex_);
    return process_;
}

void ChildProcess::set_process(std::shared_ptr<ProcessRecord> process) {
    std::lock_guard const lock(mutex_);
    process_ = std::move(process);
}

void ChildProcess::drop_process() {
    // Declared outside the locked block so that the last reference goes after the mutex is free:
    // the end of a record may end a process and wait for it, and other threads asking for the
    // record must not be held up by that.
    std::shared_ptr<ProcessRecord> gone;
    {
        std::lock_guard const lock(mutex_);
        gone.swap(process_);
    }
}

void ChildProcess::set_clock(std::shared_ptr<WaitClock> clock) {
    // A null clock is ignored, because clock() dereferences the pointer without a check.
    if (clock) clock_ = std::move(clock);
}

void ChildProcess::detach() {
    if (std::shared_ptr<ProcessRecord> const record = process()) record->release_handle();
}

std::error_code ChildProcess::terminate() {
    std::shared_ptr<ProcessRecord> const record = process();
    if (!record) return {};
    return record->terminate(kTerminatedExitCode);
}

bool ChildProcess::running() {
    std::shared_ptr<ProcessRecord> const record = process();
    return record && record->running();
}

uint32_t ChildProcess::exit_code() const {
    std::shared_ptr<ProcessRecord> const record = process();
    return record ? record->exit_status() : 0;
}

pid_t ChildProcess::id() const {
    std::shared_ptr<ProcessRecord> const record = process();
    return record ? record->id() : 0;
}

bool ChildProcess::wait_until_running(std::chrono::milliseconds timeout) {
    WaitClock::TimePoint const start = clock().now();
    while (true) {
        if (running()) return true;
        // The state is looked at once more when the time is up, so a start during the last moments
        // still counts. A timeout of 0 therefore looks twice and does not pause.
        if (clock().now() - start >= timeout) return running();
        clock().sleep_for(kRunningPause);
    }
}

void ChildProcess::wait_or_terminate(std::chrono::milliseconds timeout) {
    std::shared_ptr<ProcessRecord> const record = process();
    if (!record) return;
    WaitClock::TimePoint const start = clock().now();
    while (true) {
        if (!record->running()) return;
        // Checked after the look, so even a timeout of 0 looks once. With 25 ms the looks come at
        // about 0, 10, 20 and 30 ms, and the last one finds the time used up.
        if (clock().now() - start >= timeout) break;
        clock().sleep_for(kEndPause);
    }
    // The dump needs the process alive, so it comes before the end. The destructor of
    // AsyncChildProcess passes 0 and so is not delayed by a dump.
    if (timeout.count() > 0) write_process_dump(name_, record->id());
    // The process may have been detached by another thread since the last look; then it has to be
    // left running.
    if (record->has_handle()) record->terminate(kTerminatedExitCode);
    drop_process();
}

// ---- AsyncChildProcess

AsyncChildProcess::AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                                     std::string const& command_text, bool lock)
    : AsyncChildProcess(std::move(name), std::move(on_stdout), std::move(on_stderr), command_text, lock,
                        std::string()) {}

AsyncChildProcess::AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                                     std::string const& command_text, bool lock, std::string const& working_directory)
    : AsyncChildProcess(std::move(name), std::move(on_stdout), std::move(on_stderr), [&] {
          std::vector<std::string> words = ProcessText::split_command(command_text);
          Start start;
          // A text without words leaves the program empty, and the constructor this one delegates
          // to refuses it with ENOENT.
          if (!words.empty()) {
              start.program = words.front();
              start.arguments.assign(words.begin() + 1, words.end());
          }
          start.working_directory = working_directory;
          start.lock = lock;
          return start;
      }()) {}

AsyncChildProcess::AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                                     std::string const& executable, std::vector<std::string> const& arguments,
                                     bool lock, std::string const& working_directory)
    : AsyncChildProcess(std::move(name), std::move(on_stdout), std::move(on_stderr),
                        Start{executable, arguments, working_directory, std::nullopt, lock}) {}

AsyncChildProcess::AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr,
                                     std::string const& executable, std::vector<std::string> const& arguments,
                                     bool lock, std::string const& working_directory,
                                     std::vector<std::string> const& environment)
    : AsyncChildProcess(std::move(name), std::move(on_stdout), std::move(on_stderr),
                        Start{executable, arguments, working_directory, environment, lock}) {}

// The other constructors all end up here. The three pipe records own their descriptors until the
// start has succeeded, so a start that throws closes all six ends.
AsyncChildProcess::AsyncChildProcess(std::string name, OutputCallback on_stdout, OutputCallback on_stderr, Start start)
    : ChildProcess(std::move(name)), strand_(boost::asio::make_strand(io_context_)), input_(io_context_),
      output_(io_context_), error_(io_context_), on_stdout_(std::move(on_stdout)), on_stderr_(std::move(on_stderr)) {
    if (start.program.empty()) throw std::system_error(ENOENT, std::generic_category(), "empty command");
    PipeEnds input;
    PipeEnds output;
    PipeEnds error;
    ProcessSpawn::Request request;
    request.program = start.program;
    request.arguments = std::move(start.arguments);
    request.working_directory = std::move(start.working_directory);
    request.environment = std::move(start.environment);
    request.standard_input = input.read;
    request.standard_output = output.write;
    request.standard_error = error.write;
    request.lock_environment = start.lock;
    set_process(ProcessRecord::started(ProcessSpawn::start(request)));
    // The child's ends are closed here (with the pipe records), so that a pipe ends when the child's does.
    input_.assign(input.take_write());
    output_.assign(output.take_read());
    error_.assign(error.take_read());
    // The reads are queued before the thread starts; otherwise run() would find no work and return
    // at once. Nothing is queued on input_, so it does not keep the thread alive.
    read(output_, on_stdout_);
    read(error_, on_stderr_);
    try {
        reader_ = std::thread([this] {
            // Returns when both output pipes have ended or the context is stopped. Nothing here
            // catches an exception, so the callbacks must not throw.
            io_context_.run();
            reader_done_.store(true);
        });
    } catch (std::system_error const&) {
        // The constructor fails here, so ~AsyncChildProcess does not run; the base class
        // destructor drops the record of the program that was already started.
        io_context_.stop();
        throw;
    }
}

// Ends the process first, then stops and joins the reader before the members go, since queued
// reads refer to the pipes and callbacks of this object. The separate drop is for a process that
// had already ended, whose record wait_or_terminate keeps.
AsyncChildProcess::~AsyncChildProcess() {
    wait_or_terminate(std::chrono::milliseconds(0));
    drop_process();
    io_context_.stop();
    join_reader();
    close_pipes();
}

// Has one read under way per pipe, each with a buffer of its own that the handler keeps alive.
// Output of 10000 bytes arrives in at least three chunks, as one read takes at most 4096.
void AsyncChildProcess::read(boost::asio::readable_pipe& pipe, OutputCallback const& callback) {
    auto buffer = std::make_shared<std::array<char, kReadChunk>>();
    pipe.async_read_some(
        boost::asio::buffer(*buffer),
        boost::asio::bind_executor(
            strand_, [this, &pipe, &callback, buffer](boost::system::error_code const& failure, std::size_t count) {
                // The normal end of a pipe arrives here as a failure too, so status_ is not 0
                // after it until wait_for_exit stores 0. No new read is queued, which is how the
                // context runs out of work.
                if (failure) {
                    status_.exchange(failure.value());
                    return;
                }
                // The data is valid only during the call. The next read waits for the callback to
                // return, so a slow one can let the pipe fill and block the program. Without a
                // callback the output is still read and thrown away.
                if (callback) callback(buffer->data(), count);
                read(pipe, callback);
            }));
}

void AsyncChildProcess::close_pipes() {
    boost::system::error_code ignored;
    input_.close(ignored);
    output_.close(ignored);
    error_.close(ignored);
}

void AsyncChildProcess::join_reader() {
    // A thread cannot join itself, so a call from within a callback skips the join.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::error_code AsyncChildProcess::terminate() {
    io_context_.stop();
    return ChildProcess::terminate();
}

void AsyncChildProcess::wait_for_exit(std::chrono::milliseconds timeout, std::error_code& ec) {
    WaitClock::TimePoint const start = clock().now();
    while (true) {
        // The end of the process and of its output: a program it started may still hold the pipes.
        bool const ended = !running();
        if (ended && reader_done_.load()) {
            join_reader();
            close_pipes();
            io_context_.stop();
            ec.clear();
            // Replaces the value the end of the pipes left behind; the reader has finished by now,
            // so no handler can overwrite it.
            status_.store(0);
            return;
        }
        if (clock().now() - start >= timeout) break;
        clock().sleep_for(kEndPause);
    }
    terminate();
    // Stopping the context does not wait for a callback under way; the join does, before the pipes
    // are closed and the final status is stored.
    join_reader();
    close_pipes();
    status_.store(kWaitTimedOut);
    ec = std::error_code(kWaitTimedOut, std::system_category());
}

}  // namespace OrvixSrv
