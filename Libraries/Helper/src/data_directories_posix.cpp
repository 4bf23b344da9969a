// Where the server's files live on this system: the program's directory from /proc/self/exe, the
// machine-wide data under /var/lib, and the per-user data under XDG_DATA_HOME (default ~/.local/share).
// Each data directory can be moved by its environment variable (see data_directories.h).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/file.h"
#include "Helper/file_system.h"
#include "Helper/path_text.h"
#include "posix_facts.h"

namespace OrvixSrv::File {

namespace {

constexpr char kXdgDataHome[] = "XDG_DATA_HOME";
constexpr char kHome[] = "HOME";
constexpr char kDefaultDataHome[] = ".local/share";
constexpr char kPrivateTempPrefix[] = "orvix-";

struct ProgramDirectoryCache {
    std::mutex mutex;
    std::string text;
};

ProgramDirectoryCache& program_directory_cache() {
    static ProgramDirectoryCache cache;
    return cache;
}

std::string home_directory() {
    std::string home = Environment::get(kHome);
    if (!home.empty()) {
        return home;
    }
    std::vector<char> buffer(1024);
    for (;;) {
        passwd record{};
        passwd* found = nullptr;
        int const error = ::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found);
        if (error == 0 && found != nullptr && found->pw_dir != nullptr) {
            return found->pw_dir;
        }
        if (error != ERANGE || buffer.size() >= kPasswordBufferLimit) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Creates every missing level of an absolute path with mode 0700; levels that exist are left as they are.
// True when the whole path is a directory afterwards.
bool create_private_directories(std::string const& path) {
    if (path.empty() || path.front() != kSeparator) {
        return false;
    }
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    for (std::size_t end = path.find(kSeparator, 1);; end = path.find(kSeparator, end + 1)) {
        std::string const level = path.substr(0, end);
        if (!level.empty() && level.back() != kSeparator && file_system->mkdir(level.c_str(), 0700) != 0 &&
            errno != EEXIST) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
    }
    return directory_exists(path);
}

// A directory in the shared temporary directory that only this account can use: made with mode 0700 and
// taken only when it is a real directory owned by this account with no access for anyone else, since
// anybody may have placed something under that name first.
std::string private_temp_directory() {
    std::string const temp = temp_directory();
    if (temp.empty()) {
        return {};
    }
    std::string const path = combine(temp, kPrivateTempPrefix + std::to_string(::geteuid()));
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    if (file_system->mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    struct stat status {};
    if (file_system->lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0) {
        return {};
    }
    return path;
}

}  // namespace

std::string application_directory() {
    ProgramDirectoryCache& cache = program_directory_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.text.empty()) {
            return cache.text;
        }
    }
    std::array<char, kMaxFullPathLength> buffer{};
    ssize_t const length = current_file_system()->readlink(kSelfExecutable, buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return {};
    }
    std::string const program(buffer.data(), static_cast<std::size_t>(length));
    std::string directory = parent_path(program);
    if (directory.empty()) {
        return {};
    }
    if (directory.back() != kSeparator) {
        directory.push_back(kSeparator);
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.text = directory;
    return directory;
}

std::string machine_data_directory() {
    std::string const moved = Environment::get(kMachineDataDirVariable);
    if (!moved.empty()) {
        std::string const path = without_trailing_separators(moved);
        return path.empty() ? moved : make_absolute(path);
    }
    return combine(kMachineDataBase, kVendorFolder, kMachineProductFolder);
}

std::string user_data_directory() {
    std::string const moved = Environment::get(kUserDataDirVariable);
    if (!moved.empty()) {
        std::string const path = make_absolute(without_trailing_separators(moved));
        return create_private_directories(path) ? path : std::string();
    }
    // Relative values of XDG_DATA_HOME are to be ignored.
    std::string base = Environment::get(kXdgDataHome);
    if (base.empty() || is_relative(base)) {
        std::string const home = home_directory();
        base = home.empty() || is_relative(home) ? std::string() : combine(home, kDefaultDataHome);
    }
    if (!base.empty()) {
        std::string const candidate = combine(base, kVendorFolder, kUserProductFolder);
        if (create_private_directories(candidate)) {
            return candidate;
        }
    }
    return private_temp_directory();
}

}  // namespace OrvixSrv::File
