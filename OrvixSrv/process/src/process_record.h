#pragma once

// One process as this library holds it (the "process object" of a child process): its id and, for an adopted
// process, a pidfd; the exit status once it has been seen to end. A started process is looked at without being
// reaped (waitid with WNOWAIT), so that its id, which is also its process group's, cannot go to another process
// while the record may still signal the group; it is reaped when the record ends it or goes. Every operation
// takes the record's lock.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

namespace OrvixSrv {

class ProcessRecord {
public:
    // A child this library started, the leader of its own process group.
    static std::shared_ptr<ProcessRecord> started(pid_t pid);
    // Any running process. Throws std::system_error when it cannot be opened.
    static std::shared_ptr<ProcessRecord> adopted(pid_t pid);

    ProcessRecord(ProcessRecord const&) = delete;
    ProcessRecord& operator=(ProcessRecord const&) = delete;
    // A process still running is ended (exit code 260) with its group; an ended child is reaped.
    ~ProcessRecord();

    // Looks whether the process still runs; once it has ended, its exit code is the exit status.
    bool running();
    // Ends the process (a started one with its whole group) and waits for it; its exit status is `code` when
    // it was still running. 1609 for a record whose handle was taken away.
    std::error_code terminate(uint32_t code);
    // Takes the handle away: the process runs on and is never signalled or reaped by this record.
    void release_handle();

    uint32_t exit_status() const;
    pid_t id() const;
    bool has_handle() const;

private:
    ProcessRecord(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}

    // With the lock held: true while the process runs.
    bool look_locked();
    void end_locked(uint32_t code);

    mutable std::mutex mutex_;
    pid_t pid_;
    int pidfd_;
    bool child_;
    bool ended_ = false;
    bool reaped_ = false;
    uint32_t exit_status_ = 259;
};

}  // namespace OrvixSrv
