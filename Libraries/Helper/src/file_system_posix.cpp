#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "Helper/file_system.h"

namespace OrvixSrv::File {

namespace {

class PosixFileSystem final : public FileSystem {
public:
    int open(char const* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int open_without_links(char const* path, int flags) override {
#ifdef SYS_openat2
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
#else
        return FileSystem::open_without_links(path, flags);
#endif
    }
    int close(int descriptor) override { return ::close(descriptor); }
    ssize_t read(int descriptor, void* buffer, std::size_t count) override { return ::read(descriptor, buffer, count); }
    ssize_t pread(int descriptor, void* buffer, std::size_t count, off_t position) override {
        return ::pread(descriptor, buffer, count, position);
    }
    ssize_t write(int descriptor, void const* buffer, std::size_t count) override {
        return ::write(descriptor, buffer, count);
    }
    off_t lseek(int descriptor, off_t offset, int whence) override { return ::lseek(descriptor, offset, whence); }
    int fsync(int descriptor) override { return ::fsync(descriptor); }
    int ftruncate(int descriptor, off_t length) override { return ::ftruncate(descriptor, length); }
    int fstat(int descriptor, struct stat* status) override { return ::fstat(descriptor, status); }
    int fchmod(int descriptor, mode_t mode) override { return ::fchmod(descriptor, mode); }
    int futimens(int descriptor, timespec const times[2]) override { return ::futimens(descriptor, times); }

    int stat(char const* path, struct stat* status) override { return ::stat(path, status); }
    int lstat(char const* path, struct stat* status) override { return ::lstat(path, status); }
    std::string real_path(char const* path) override {
        char resolved[PATH_MAX];
        return ::realpath(path, resolved) == nullptr ? std::string() : std::string(resolved);
    }
    ssize_t readlink(char const* path, char* buffer, std::size_t size) override {
        return ::readlink(path, buffer, size);
    }
    int symlink(char const* text, char const* path) override { return ::symlink(text, path); }
    int rename(char const* from, char const* to) override { return ::rename(from, to); }
    int unlink(char const* path) override { return ::unlink(path); }
    int mkdir(char const* path, mode_t mode) override { return ::mkdir(path, mode); }
    int rmdir(char const* path) override { return ::rmdir(path); }
};

// The system's own file system, owned by no one: it is never destroyed, and copies of this pointer touch
// no shared count.
std::shared_ptr<FileSystem> system_file_system() {
    return std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &posix_file_system());
}

// Never destroyed: file code may still run while the process's static objects are torn down.
struct CurrentFileSystem {
    std::mutex mutex;
    std::shared_ptr<FileSystem> current;  // guarded by `mutex`
    // Whether `current` is another than the system's own. Every file call asks for the current file
    // system, so outside tests it is answered from this flag alone, without the lock.
    std::atomic<bool> replaced{false};
};

// Kept in static storage rather than on the heap: a plug-in links its own copy of this library, and a heap
// object whose only pointer lies in a plug-in that was unloaded would be a leak.
CurrentFileSystem& current_slot() {
    alignas(CurrentFileSystem) static unsigned char storage[sizeof(CurrentFileSystem)];
    static CurrentFileSystem* const slot = new (storage) CurrentFileSystem{{}, system_file_system()};
    return *slot;
}

std::shared_ptr<FileSystem> exchange_current(std::shared_ptr<FileSystem> replacement) {
    CurrentFileSystem& slot = current_slot();
    std::lock_guard<std::mutex> const lock(slot.mutex);
    slot.replaced.store(replacement.get() != &posix_file_system(), std::memory_order_release);
    return std::exchange(slot.current, std::move(replacement));
}

}  // namespace

FileSystem& posix_file_system() {
    alignas(PosixFileSystem) static unsigned char storage[sizeof(PosixFileSystem)];
    static PosixFileSystem* const instance = new (storage) PosixFileSystem;
    return *instance;
}

std::shared_ptr<FileSystem> current_file_system() {
    CurrentFileSystem& slot = current_slot();
    if (!slot.replaced.load(std::memory_order_acquire)) {
        return system_file_system();
    }
    std::lock_guard<std::mutex> const lock(slot.mutex);
    return slot.current;
}

ScopedFileSystem::ScopedFileSystem(std::shared_ptr<FileSystem> replacement)
    : previous_(exchange_current(std::move(replacement))) {}

ScopedFileSystem::~ScopedFileSystem() { exchange_current(std::move(previous_)); }

}  // namespace OrvixSrv::File
