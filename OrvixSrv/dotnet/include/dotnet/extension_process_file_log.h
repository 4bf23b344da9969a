#pragma once

// The reader of a .NET extension-container process's output file. Before its WebSocket is connected the
// process has no channel to the server, so it writes records into a file: log lines, and the lines meant for
// the server (among them its WebSocket address). A record is a four-character tag, a space, the text (which
// may span lines), a space, the same tag and CR LF:
//
//     [II] started [II]\r\n        [EC] ws://127.0.0.1:41234 [EC]\r\n
//
// `create` waits for the file while the process runs (at most 20 s, looking every 100 ms); from then on a job
// on the connection's pool reads what was appended every 100 ms for as long as the process runs. Log lines
// become log entries of the extension's domain, the first line of the first "[EE]" text is kept as the reason
// for a failed start, and the "[EC]" texts are queued for `wait_line`. When the process has ended (or the
// pool stops) the file is closed and deleted.
//
// A record that a read cuts in two (the process was still writing it) is kept and completed by the next read,
// so it is handled once, whole.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "Helper/mutex.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

class ChildProcess;
class Threading;

class ExtensionProcessFileLog : public std::enable_shared_from_this<ExtensionProcessFileLog> {
public:
    // How often the file is looked for and read.
    static constexpr int64_t kPollMs = 100;
    // How long `create` waits for the file at most.
    static constexpr int64_t kFileWaitMs = 20000;
    // The most one read takes.
    static constexpr uint64_t kReadLimit = 104857600;

    // Waits for the file at `path`, opens it and starts the polling on `pool`. SUCCESS with `log` set;
    // FILE_NOT_FOUND when the process ended or 20 s passed without the file; FILE_IN_USE when it exists but
    // cannot be opened; both with the path as text.
    static void create(ResultPair& result, std::string const& path, std::string const& name, Threading& pool,
                       std::shared_ptr<ChildProcess> process, std::shared_ptr<ExtensionProcessFileLog>& log);

    // The oldest queued "[EC]" text, waiting up to `timeout_ms` for one. False when none came in time. The end
    // of the polling is handed out once, as an empty text, to the first caller after what was queued before
    // it; every call after that answers false at once.
    bool wait_line(std::string& line, int64_t timeout_ms);
    std::string first_error() const;
    // From now on "[EE]" texts are no longer kept as the first error.
    void stop_error_capture() noexcept { error_capture_stopped_.store(true); }
    bool finished() const noexcept { return finished_.load(); }

    virtual ~ExtensionProcessFileLog();

    ExtensionProcessFileLog(std::string name, Threading& pool, std::shared_ptr<ChildProcess> process);
    ExtensionProcessFileLog(ExtensionProcessFileLog const&) = delete;
    ExtensionProcessFileLog& operator=(ExtensionProcessFileLog const&) = delete;

private:
    struct PollState;

    static void schedule(std::weak_ptr<ExtensionProcessFileLog> weak, std::shared_ptr<PollState> state);
    static void poll(std::weak_ptr<ExtensionProcessFileLog> const& weak, std::shared_ptr<PollState> const& state,
                     bool cancelled);
    // Handles the records of `text`; a trailing record that is not complete yet is left in `carry`.
    void handle(std::string& carry);
    void handle_record(std::string const& tag, std::string const& text);
    void push_line(std::string text);
    void finish(PollState& state);

    std::string const name_;
    Threading& pool_;
    std::shared_ptr<ChildProcess> const process_;
    std::atomic<bool> error_capture_stopped_{false};
    std::atomic<bool> finished_{false};

    // Lets one waiter in at a time.
    std::mutex waiter_mutex_;
    // Guards the queue between the polling job and the waiter (a standard mutex: the condition waits on it).
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::string> lines_;

    mutable Mutex error_mutex_;
    std::string first_error_ GUARDED_BY(error_mutex_);
};

}  // namespace OrvixSrv
