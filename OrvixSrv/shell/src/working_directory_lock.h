#pragma once

// An exclusive lock on a directory, held as an open lock file for the life of the object, so that two
// processes never work on the same directory (for the server: the same storage). A holder that ends
// without releasing it leaves a file that no process holds, which the next holder takes at once.

#include <string>

namespace OrvixSrv {

class WorkingDirectoryLock {
public:
    // A relative path is resolved against the current directory at the time of `acquire`. With `write_pid`
    // the holder's process id is written, in decimal and without a line end, into the path with ".pid".
    WorkingDirectoryLock(std::string path, bool write_pid);
    ~WorkingDirectoryLock();
    WorkingDirectoryLock(WorkingDirectoryLock const&) = delete;
    WorkingDirectoryLock& operator=(WorkingDirectoryLock const&) = delete;

    // Up to `tries` attempts, `interval_ms` apart; false when another process held the lock at every
    // attempt, and at once for 0 tries. Throws HmiSrvException INSUFFICIENT_ACCESS when the lock file
    // cannot be created. True also when this object holds the lock already.
    bool acquire(int tries, int interval_ms);
    // Deletes the companion file and the lock file, then lets the lock go. Nothing when not held.
    void release() noexcept;

    bool held() const noexcept { return handle_ >= 0; }
    std::string const& path() const noexcept { return path_; }
    std::string pid_path() const { return path_ + ".pid"; }

private:
    std::string path_;
    bool write_pid_;
    // The open lock file while the lock is held, else -1.
    int handle_ = -1;
};

}  // namespace OrvixSrv
