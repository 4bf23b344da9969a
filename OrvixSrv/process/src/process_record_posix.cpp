/*
 * Keeps track of one process and ends it on request or when the record goes. A started child is
 * watched with waitid and stays unreaped, which reserves its id; an adopted process is watched and
 * signalled through a pidfd, which cannot come to mean another process. The public methods take
 * the mutex and leave the work to look_locked() and end_locked(), which expect it to be held. A
 * pid_ of 0 marks a record whose handle was released.
 */
#include "process_record.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "process/child_process.h"
#include "spawn_posix.h"

namespace OrvixSrv {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_to_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

uint32_t code_of(siginfo_t const& info) {
    if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
    return 128U + static_cast<uint32_t>(info.si_status);
}

}  // namespace

std::shared_ptr<ProcessRecord> ProcessRecord::started(pid_t pid) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<ProcessRecord>(new ProcessRecord(pid, -1, true));
}

std::shared_ptr<ProcessRecord> ProcessRecord::adopted(pid_t pid) {
    // An id of 0 or below never reaches the system call and is reported as ESRCH.
    int const pidfd = pid > 0 ? open_pidfd(pid) : -1;
    if (pidfd < 0) {
        throw std::system_error(pid > 0 ? errno : ESRCH, std::generic_category(),
                                "open process " + std::to_string(pid));
    }
    return std::shared_ptr<ProcessRecord>(new ProcessRecord(pid, pidfd, false));
}

ProcessRecord::~ProcessRecord() {
    std::lock_guard const lock(mutex_);
    // The look comes first because it brings ended_ and reaped_ up to date; the wait in the other
    // branch then meets a child that has already ended and does not block.
    if (pid_ != 0 && look_locked()) {
        end_locked(kTerminatedExitCode);
    } else if (pid_ != 0 && child_ && !reaped_) {
        ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessRecord::look_locked() {
    if (pid_ == 0) return false;
    if (ended_) return false;
    siginfo_t info{};
    if (child_) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            // Not a child any more: someone else has reaped it.
            ended_ = true;
            reaped_ = true;
            exit_status_ = 0;
            return false;
        }
        if (info.si_pid == 0) return true;
        ended_ = true;
        exit_status_ = code_of(info);
        return false;
    }
    pollfd ready{pidfd_, POLLIN, 0};
    // A pidfd becomes readable when its process ends, so a poll without waiting that returns 0
    // means it still runs.
    if (::poll(&ready, 1, 0) == 0) return true;
    ended_ = true;
    // The exit code of a process that is not a child of the server cannot be read.
    exit_status_ = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0
                       ? code_of(info)
                       : 0;
    return false;
}

void ProcessRecord::end_locked(uint32_t code) {
    if (child_) {
        // The leader is not reaped yet, so its id still names its group and no other process.
        ProcessSpawn::kill_group(pid_);
        ::kill(pid_, SIGKILL);
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    } else {
        send_to_pidfd(pidfd_, SIGKILL);
        pollfd ready{pidfd_, POLLIN, 0};
        // Waits without a limit for the end of the process; a signal that interrupts the poll only
        // starts it again.
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {}
    }
    // An end seen earlier keeps its own status: a child seen to exit with 4 still reports 4 after
    // terminate(260).
    if (!ended_) exit_status_ = code;
    ended_ = true;
}

bool ProcessRecord::running() {
    std::lock_guard const lock(mutex_);
    return look_locked();
}

std::error_code ProcessRecord::terminate(uint32_t code) {
    std::lock_guard const lock(mutex_);
    if (pid_ == 0) return {kInvalidHandleState, std::system_category()};
    // Once the child is reaped its id may belong to another process, so nothing is signalled any
    // more.
    if (reaped_) return {};
    // An ended leader is ended again all the same: what it started in its group goes with it.
    end_locked(code);
    return {};
}

void ProcessRecord::release_handle() {
    std::lock_guard const lock(mutex_);
    pid_ = 0;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

// Gives the last status noted and does not look itself: it stays 259 until running() or
// terminate() has seen the end.
uint32_t ProcessRecord::exit_status() const {
    std::lock_guard const lock(mutex_);
    return exit_status_;
}

pid_t ProcessRecord::id() const {
    std::lock_guard const lock(mutex_);
    return pid_;
}

bool ProcessRecord::has_handle() const {
    std::lock_guard const lock(mutex_);
    return pid_ != 0;
}

}  // namespace OrvixSrv
