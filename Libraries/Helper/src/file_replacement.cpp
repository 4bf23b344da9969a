/*
 * Looks at the target first: a link is resolved, a directory is refused, and something that exists
 * but is no regular file is written directly. Otherwise a new file is created beside the
 * destination, given its mode, filled, flushed, closed and renamed, strictly in that order, and
 * the directory is flushed last. Cleanup calls run under an ErrnoKeeper, so the caller still sees
 * the errno of the step that failed.
 */
#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "errno_keeper.h"

namespace OrvixSrv::File::detail {

namespace {

// Temporary names are tried a few times: O_EXCL refuses a name that another writer holds at the moment.
constexpr int kTemporaryNameAttempts = 8;
constexpr char kTemporaryPrefix[] = ".orvix-tmp.";

// Shared by all threads of the process. Relaxed order is enough because only the distinctness of
// the numbers matters, not their order against other memory.
std::atomic<unsigned long> temporary_counter{0};

// The directory part with its trailing '/', "" for a bare name (the working directory).
std::string directory_part(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// For "/etc/a.conf" in process 4242 the first name is "/etc/.orvix-tmp.4242.0". It lies in the
// destination's directory because rename cannot cross file systems. On success `name` holds the
// created file, which the caller must rename or unlink.
int create_temporary(FileSystem& file_system, std::string const& directory, std::string& name, mode_t permissions) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        name = directory + kTemporaryPrefix + std::to_string(::getpid()) + '.' +
               std::to_string(temporary_counter.fetch_add(1, std::memory_order_relaxed));
        int descriptor;
        do {
            descriptor = file_system.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
        } while (descriptor < 0 && errno == EINTR);
        // Only a taken name is worth another number; any other error would come back for each
        // name.
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return -1;
}

// Makes the rename itself last across a crash. The new content is in place already when this fails, so
// the write is not reported as failed for it.
void sync_directory(FileSystem& file_system, std::string const& directory) {
    ErrnoKeeper const keeper;
    int const descriptor =
        file_system.open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (descriptor >= 0) {
        (void)file_system.fsync(descriptor);
        (void)file_system.close(descriptor);
    }
}

// Opens without O_CREAT, so a target that has vanished meanwhile is an error and not a new file.
bool write_in_place(FileSystem& file_system, std::string const& target, std::function<bool(int)> const& fill) {
    int const descriptor = file_system.open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0);
    if (descriptor < 0) {
        return false;
    }
    bool const written = fill(descriptor);
    ErrnoKeeper const keeper;
    (void)file_system.close(descriptor);
    return written;
}

}  // namespace

bool replace_file(FileSystem& file_system, std::string const& target, std::function<bool(int)> const& fill,
                  ReplaceOptions const& options) {
    std::string destination = target;
    struct stat status {};
    if (file_system.lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        std::string resolved = file_system.real_path(target.c_str());
        if (!resolved.empty()) {
            destination = std::move(resolved);
        }
    }

    bool exists = false;
    // The probe has no O_TRUNC, so the old content survives it. O_NONBLOCK makes a pipe without a
    // reader fail at once instead of blocking here.
    if (options.require_writable) {
        // Opening for writing asks the same question of permissions as writing in place would.
        int const probe = file_system.open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
        if (probe >= 0) {
            exists = file_system.fstat(probe, &status) == 0;
            ErrnoKeeper const keeper;
            (void)file_system.close(probe);
            if (!exists) {
                return false;
            }
        } else if (errno != ENOENT) {
            return false;
        }
    } else if (file_system.stat(destination.c_str(), &status) == 0) {
        exists = true;
    } else if (errno != ENOENT) {
        return false;
    }
    if (exists && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        return write_in_place(file_system, destination, fill);
    }

    std::string const directory = directory_part(destination);
    std::string temporary;
    int const descriptor = create_temporary(file_system, directory, temporary, options.new_file_mode);
    if (descriptor < 0) {
        return false;
    }
    // The mode is set before any content is written, and fchmod is not subject to the umask. With
    // the default mask, st_mode 0100644 gives 0644. The fsync must precede the rename, or a crash
    // could leave the new name on content that never reached the disk.
    bool written = (!exists || !options.keep_target_mode ||
                    file_system.fchmod(descriptor, status.st_mode & options.kept_mode_mask & 07777) == 0) &&
                   fill(descriptor) && file_system.fsync(descriptor) == 0;
    if (written) {
        // A late write error may surface only at close, so its result still decides whether the
        // rename happens.
        written = file_system.close(descriptor) == 0;
    } else {
        ErrnoKeeper const keeper;
        (void)file_system.close(descriptor);
    }
    written = written && file_system.rename(temporary.c_str(), destination.c_str()) == 0;
    if (!written) {
        ErrnoKeeper const keeper;
        (void)file_system.unlink(temporary.c_str());
        return false;
    }
    sync_directory(file_system, directory);
    return true;
}

}  // namespace OrvixSrv::File::detail
