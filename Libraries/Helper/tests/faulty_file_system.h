#pragma once

// A file system that passes every call to the system's own but fails the Nth open, write, fsync or rename
// (counted together, from 1) with the chosen errno, as a full disk or a failing device would. Every other
// call, and every counted call after the Nth, goes through, so the code's own clean-up still works. A test
// walks an operation's error paths by failing step 1, 2, ... until the operation no longer reaches step N.

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "Helper/file_system.h"

namespace OrvixSrv::File::testing {

class FaultyFileSystem final : public FileSystem {
public:
    FaultyFileSystem(int fail_at, int error) : fail_at_(fail_at), error_(error) {}

    // Whether the operation reached the Nth counted call (and so saw the failure).
    bool fired() const { return fired_.load(); }
    int counted() const { return count_.load(); }
    // Deletions asked for, failed or not: retries show up here without timing them.
    int unlinks() const { return unlinks_.load(); }

    int open(char const* path, int flags, mode_t mode) override {
        return fail_now() ? -1 : real().open(path, flags, mode);
    }
    ssize_t write(int descriptor, void const* buffer, std::size_t count) override {
        return fail_now() ? -1 : real().write(descriptor, buffer, count);
    }
    int fsync(int descriptor) override { return fail_now() ? -1 : real().fsync(descriptor); }
    int rename(char const* from, char const* to) override { return fail_now() ? -1 : real().rename(from, to); }

    int close(int descriptor) override { return real().close(descriptor); }
    ssize_t read(int descriptor, void* buffer, std::size_t count) override {
        return real().read(descriptor, buffer, count);
    }
    ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t position) override {
        return real().pread(descriptor, buffer, count, position);
    }
    off_t lseek(int descriptor, off_t offset, int whence) override { return real().lseek(descriptor, offset, whence); }
    int ftruncate(int descriptor, off_t length) override { return real().ftruncate(descriptor, length); }
    int fstat(int descriptor, struct stat* status) override { return real().fstat(descriptor, status); }
    int fchmod(int descriptor, mode_t mode) override { return real().fchmod(descriptor, mode); }
    int futimens(int descriptor, timespec const times[2]) override { return real().futimens(descriptor, times); }
    int stat(char const* path, struct stat* status) override { return real().stat(path, status); }
    int lstat(char const* path, struct stat* status) override { return real().lstat(path, status); }
    std::string real_path(char const* path) override { return real().real_path(path); }
    ssize_t readlink(char const* path, char* buffer, std::size_t size) override {
        return real().readlink(path, buffer, size);
    }
    int symlink(char const* text, char const* path) override { return real().symlink(text, path); }
    int unlink(char const* path) override {
        unlinks_.fetch_add(1);
        return real().unlink(path);
    }
    int mkdir(char const* path, mode_t mode) override { return real().mkdir(path, mode); }
    int rmdir(char const* path) override { return real().rmdir(path); }

private:
    static FileSystem& real() { return posix_file_system(); }

    bool fail_now() {
        if (count_.fetch_add(1) + 1 != fail_at_) {
            return false;
        }
        fired_.store(true);
        errno = error_;
        return true;
    }

    int const fail_at_;
    int const error_;
    std::atomic<int> count_{0};
    std::atomic<int> unlinks_{0};
    std::atomic<bool> fired_{false};
};

}  // namespace OrvixSrv::File::testing
