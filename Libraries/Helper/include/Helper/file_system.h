#pragma once

// The calls that the file, file buffer, directory, data directory and archive code make on the file system,
// behind one narrow interface, so that tests can put a file system in their place that fails a chosen call
// (a full disk, an I/O error) and walk every error path. Each call has the meaning, the result and the errno
// of the system call it is named for. The process uses one current file system: the system's own unless a
// test has put another in place with `ScopedFileSystem`.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <string>

namespace OrvixSrv::File {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual int open(char const* path, int flags, mode_t mode) = 0;
    // open() that refuses, with ELOOP, a path with a symbolic link in any of its components, so that what
    // it opens lies where the path's text says. A file system without such a call answers -1 with ENOSYS,
    // and the caller finds out where the file lies another way.
    virtual int open_without_links(char const* /*path*/, int /*flags*/) {
        errno = ENOSYS;
        return -1;
    }
    virtual int close(int descriptor) = 0;
    virtual ssize_t read(int descriptor, void* buffer, std::size_t count) = 0;
    virtual ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t position) = 0;
    virtual ssize_t write(int descriptor, void const* buffer, std::size_t count) = 0;
    virtual off_t lseek(int descriptor, off_t offset, int whence) = 0;
    virtual int fsync(int descriptor) = 0;
    virtual int ftruncate(int descriptor, off_t length) = 0;
    virtual int fstat(int descriptor, struct stat* status) = 0;
    virtual int fchmod(int descriptor, mode_t mode) = 0;
    virtual int futimens(int descriptor, timespec const times[2]) = 0;

    virtual int stat(char const* path, struct stat* status) = 0;
    virtual int lstat(char const* path, struct stat* status) = 0;
    // The path with every link resolved; "" with errno when it cannot be resolved.
    virtual std::string real_path(char const* path) = 0;
    virtual ssize_t readlink(char const* path, char* buffer, std::size_t size) = 0;
    virtual int symlink(char const* text, char const* path) = 0;
    virtual int rename(char const* from, char const* to) = 0;
    virtual int unlink(char const* path) = 0;
    virtual int mkdir(char const* path, mode_t mode) = 0;
    virtual int rmdir(char const* path) = 0;
};

// The system's own file system; it lives as long as the process.
FileSystem& posix_file_system();

// The current file system. A caller keeps the pointer for the whole of one operation, so that a test that
// puts its file system back meanwhile cannot pull it away mid-way.
std::shared_ptr<FileSystem> current_file_system();

// Makes `replacement` the current file system until the scope ends, then puts back the one before it.
// Scopes nest; they end in the reverse order of their start.
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(std::shared_ptr<FileSystem> replacement);
    ~ScopedFileSystem();
    ScopedFileSystem(ScopedFileSystem const&) = delete;
    ScopedFileSystem& operator=(ScopedFileSystem const&) = delete;

private:
    std::shared_ptr<FileSystem> previous_;
};

}  // namespace OrvixSrv::File
