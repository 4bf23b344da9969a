// The lock is an flock(2) on the lock file. The lock file is never deleted to find out whether another
// process holds it: Linux deletes a file that is open, so a second server would create a new file under
// the same name and lock that one while the first still works on the directory. After the lock is taken,
// the locked file must still be the one at the path (same device and inode): a holder that released the
// lock meanwhile has deleted the file it locked, and that file guards nothing any more.

#include "working_directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "Helper/file.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/threading.h"

namespace OrvixSrv {

namespace {

// The open file is the file at the path.
bool still_at_path(int handle, std::string const& path) {
    struct stat opened {};
    struct stat named {};
    if (fstat(handle, &opened) != 0 || stat(path.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

WorkingDirectoryLock::WorkingDirectoryLock(std::string path, bool write_pid)
    : path_(std::move(path)), write_pid_(write_pid) {}

WorkingDirectoryLock::~WorkingDirectoryLock() { release(); }

bool WorkingDirectoryLock::acquire(int tries, int interval_ms) {
    if (held()) return true;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int const handle = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (handle < 0) {
            throw HmiSrvException(ErrorValue::INSUFFICIENT_ACCESS, "Unable to create the lock file " + path_);
        }
        if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
            if (still_at_path(handle, path_)) {
                handle_ = handle;
                break;
            }
            // The file was released and deleted between the open and the lock: try the new one at once.
            ::close(handle);
            continue;
        }
        ::close(handle);
        if (attempt + 1 < tries) sleep_ms(static_cast<uint64_t>(interval_ms));
    }
    if (!held()) return false;
    if (write_pid_) {
        // The process id is a courtesy for people looking for the holder; the lock holds without it.
        (void)File::write_file(std::to_string(::getpid()), pid_path(), File::kModeWrite);
    }
    return true;
}

void WorkingDirectoryLock::release() noexcept {
    if (!held()) return;
    // Deleted while still locked, so that nobody locks the file in between and then works on a file that is
    // gone; one who opened it before finds it no longer at the path.
    if (write_pid_) (void)::unlink(pid_path().c_str());
    (void)::unlink(path_.c_str());
    ::close(handle_);
    handle_ = -1;
}

}  // namespace OrvixSrv
