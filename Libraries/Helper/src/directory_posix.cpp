#include "Helper/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "Helper/environment.h"
#include "Helper/file_system.h"
#include "Helper/path_text.h"
#include "Helper/path_validation.h"
#include "Helper/string_helper.h"
#include "file_replacement.h"
#include "path_components.h"

namespace OrvixSrv::File {

namespace {

constexpr char const kTempDirectoryVariable[] = "TMPDIR";
constexpr char const kDefaultTempDirectory[] = "/tmp";
constexpr char const kCurrentDirectory[] = ".";
// The separators of the relative paths that `canonical_case_path` gets from clients.
constexpr char const kRelativeSeparators[] = "/\\";
// Characters that make a missing component a pattern rather than a name.
constexpr char const kPatternCharacters[] = "*?<>\"";
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// The system reads a path only up to its first NUL: a path holding one would act on another path than the
// text says, so it names nothing here.
bool holds_nul(std::string const& path) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return true;
    }
    return false;
}

bool is_real_directory(FileSystem& file_system, std::string const& path) {
    struct stat status {};
    return file_system.lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_link_to_directory(FileSystem& file_system, std::string const& path) {
    struct stat status {};
    return file_system.lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && directory_exists(path);
}

std::string with_trailing_separator(std::string path) {
    if (!path.empty() && path.back() != kSeparator) {
        path += kSeparator;
    }
    return path;
}

struct Entry {
    std::string name;
    bool directory = false;
};

// The entries of a directory other than "." and "..", in byte order of their names. The names are read
// completely before the caller acts on them, so a deep tree holds one descriptor at a time and entries
// removed or added meanwhile do not disturb the walk. With `follow_links` a link to a directory counts as
// a directory, and `path` may itself be such a link; otherwise links are entries like files and a `path`
// that is a link is refused (ELOOP). False with errno when the directory cannot be opened or read.
bool read_entries(FileSystem& file_system, std::string const& path, bool follow_links, std::vector<Entry>& entries) {
    entries.clear();
    if (holds_nul(path)) {
        return false;
    }
    int const flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    int descriptor;
    do {
        descriptor = file_system.open(path.empty() ? kCurrentDirectory : path.c_str(), flags, 0);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    DIR* const directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
        int const error = errno;
        (void)file_system.close(descriptor);
        errno = error;
        return false;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        dirent const* const entry = ::readdir(directory);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || (follow_links && entry->d_type == DT_LNK)) {
            struct stat status {};
            int const at_flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
            is_directory =
                ::fstatat(::dirfd(directory), entry->d_name, &status, at_flags) == 0 && S_ISDIR(status.st_mode);
        }
        entries.push_back(Entry{std::string(name), is_directory});
    }
    ::closedir(directory);
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.name < b.name; });
    errno = error;
    return error == 0;
}

bool remove_tree(FileSystem& file_system, std::string const& path, int32_t& retry_count) {
    std::vector<Entry> entries;
    // A directory that cannot be read (a link among them) is left to rmdir, whose error then tells why.
    if (read_entries(file_system, path, false, entries)) {
        for (Entry const& entry : entries) {
            std::string const child = path + kSeparator + entry.name;
            int error = 0;
            bool const removed =
                entry.directory ? remove_tree(file_system, child, retry_count) : delete_file(child, retry_count, error);
            if (!removed) {
                return false;
            }
        }
    }
    return file_system.rmdir(path.c_str()) == 0;
}

bool copy_contents(FileSystem& file_system, int from, int to) {
    std::vector<char> buffer(kCopyBufferSize);
    for (;;) {
        ssize_t const got = file_system.read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write_all(to, static_cast<uint64_t>(got), buffer.data())) {
            return false;
        }
    }
}

// Copies the content, permission bits and times of a file over the target: a new file beside it that
// replaces it whole, so a failed copy leaves the old target as it was. A read-only target is replaced
// like any other.
bool copy_file(FileSystem& file_system, std::string const& source, std::string const& target) {
    if (holds_nul(source) || holds_nul(target)) {
        return false;
    }
    int const from = file_system.open(source.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (from < 0) {
        return false;
    }
    struct stat source_status {};
    struct stat target_status {};
    bool copied = file_system.fstat(from, &source_status) == 0;
    // The target may be the source itself under another name; the copy would then be no copy at all.
    if (copied && file_system.stat(target.c_str(), &target_status) == 0 &&
        target_status.st_dev == source_status.st_dev && target_status.st_ino == source_status.st_ino) {
        errno = EBUSY;
        copied = false;
    }
    copied = copied && detail::replace_file(
                           file_system, target,
                           [&](int to) {
                               if (!copy_contents(file_system, from, to) ||
                                   file_system.fchmod(to, source_status.st_mode & 0777) != 0) {
                                   return false;
                               }
                               timespec const times[2] = {source_status.st_atim, source_status.st_mtim};
                               (void)file_system.futimens(to, times);
                               return true;
                           },
                           detail::ReplaceOptions{false, false});
    int const error = errno;
    (void)file_system.close(from);
    errno = error;
    return copied;
}

// A link to a directory is recreated with the same link text: entering it could copy the tree into itself
// without end.
bool copy_link(FileSystem& file_system, std::string const& source, std::string const& target) {
    std::string text(kMaxFullPathLength, '\0');
    ssize_t const length = file_system.readlink(source.c_str(), text.data(), text.size());
    if (length < 0) {
        return false;
    }
    if (static_cast<std::size_t>(length) >= text.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    text.resize(static_cast<std::size_t>(length));
    struct stat status {};
    if (file_system.lstat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            errno = EEXIST;
            return false;
        }
        if (file_system.unlink(target.c_str()) != 0) {
            return false;
        }
    }
    return file_system.symlink(text.c_str(), target.c_str()) == 0;
}

bool copy_tree(FileSystem& file_system, std::string const& source, std::string const& target,
               std::vector<std::string> const& excluded, std::string const& outer_target) {
    if (std::find(excluded.begin(), excluded.end(), source) != excluded.end()) {
        return true;
    }
    if (holds_nul(source) || holds_nul(target)) {
        return false;
    }
    if (is_link_to_directory(file_system, source)) {
        return copy_link(file_system, source, target);
    }
    if (!directory_exists(source)) {
        return copy_file(file_system, source, target);
    }
    if (!create_directories(target)) {
        if (errno == 0) {
            errno = EACCES;
        }
        return false;
    }
    // Read here rather than listed: a listing that cannot be read is empty, and the copy would then
    // report success without having copied anything.
    std::vector<Entry> children;
    if (!read_entries(file_system, source, true, children)) {
        return false;
    }
    std::string const directory = with_trailing_separator(source);
    for (Entry const& child : children) {
        std::string const entry = directory + child.name;
        // A target inside the source shows up in the listing; copying it would copy the copy again.
        if (entry == target || entry == outer_target) {
            continue;
        }
        if (!copy_tree(file_system, entry, combine(target, child.name), excluded, outer_target)) {
            return false;
        }
    }
    return true;
}

void list_into(std::vector<std::string>& names, std::string const& directory, std::string const& extension,
               uint32_t flags, std::vector<FileInfo>* details) {
    std::vector<Entry> entries;
    if (!read_entries(*current_file_system(), directory, true, entries)) {
        return;
    }
    bool const any = extension == kAnyExtension;
    std::string const pattern = "*." + extension;
    for (Entry const& entry : entries) {
        if (!any && !Strings::wildcard_match(pattern, entry.name)) {
            continue;
        }
        std::string const full = directory + entry.name;
        if ((flags & kListDescend) != 0 && entry.directory) {
            list_into(names, with_trailing_separator(full), extension, flags, details);
        }
        if (entry.directory ? (flags & kListDirectories) == 0 : (flags & kListNoFiles) != 0) {
            continue;
        }
        names.push_back(full);
        if (details != nullptr) {
            details->push_back(file_info(full));
        }
    }
}

}  // namespace

int32_t create_directory(std::string const& path) { return create_directory(path, 0777); }

int32_t create_directory(std::string const& path, uint32_t permissions) {
    if (holds_nul(path)) {
        return kDirectoryFailed;
    }
    if (current_file_system()->mkdir(path.c_str(), static_cast<mode_t>(permissions & 07777)) == 0) {
        return kDirectoryCreated;
    }
    return errno == EEXIST ? kDirectoryExisted : kDirectoryFailed;
}

bool create_directories(std::string const& path) {
    if (holds_nul(path)) {
        return false;
    }
    std::vector<std::string> pieces = Strings::split(path, std::string_view(&kSeparator, 1));
    if (pieces.empty()) {
        return true;
    }
    if (path.front() == kSeparator) {
        pieces.front().insert(pieces.front().begin(), kSeparator);
    }
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    std::string accumulated;
    for (std::string const& piece : pieces) {
        accumulated = combine(accumulated, piece);
        if (path_type(accumulated) == PathType::Directory) {
            continue;
        }
        if (file_system->mkdir(accumulated.c_str(), 0777) == 0) {
            continue;
        }
        // Someone else may have created the level meanwhile; a file or a dangling link there is no directory.
        if (errno != EEXIST) {
            return false;
        }
        if (!directory_exists(accumulated)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

bool remove_directory(std::string const& path, int32_t retry_count) {
    int error = 0;
    return remove_directory(path, retry_count, error);
}

bool remove_directory(std::string const& path, int32_t retry_count, int& error) {
    if (holds_nul(path)) {
        error = errno;
        return false;
    }
    std::string tree = path;
    if (!tree.empty() && tree.back() == kSeparator) {
        tree.pop_back();
    }
    // Without this, "/" would lose its separator and the walk would start in the working directory with
    // children named below the root.
    if (tree.empty()) {
        error = path.empty() ? ENOENT : EBUSY;
        errno = error;
        return false;
    }
    if (!remove_tree(*current_file_system(), tree, retry_count)) {
        error = errno;
        return false;
    }
    return true;
}

bool copy_directory(std::string const& source, std::string const& target, std::vector<std::string> const& excluded) {
    int error = 0;
    return copy_directory(source, target, excluded, error);
}

bool copy_directory(std::string const& source, std::string const& target, std::vector<std::string> const& excluded,
                    int& error) {
    std::string outer_target = without_trailing_separators(target);
    if (outer_target.empty()) {
        outer_target = target;
    }
    if (!copy_tree(*current_file_system(), source, target, excluded, outer_target)) {
        error = errno;
        return false;
    }
    return true;
}

bool move_path(std::string const& source, std::string const& target, uint32_t flags) {
    int error = 0;
    return move_path(source, target, flags, error);
}

bool move_path(std::string const& source, std::string const& target, uint32_t flags, int& error) {
    if (holds_nul(source) || holds_nul(target)) {
        error = errno;
        return false;
    }
    std::string destination = target;
    if (!directory_exists(source) && directory_exists(target)) {
        destination = combine(target, file_name(source));
    }
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    if (file_system->rename(source.c_str(), destination.c_str()) == 0) {
        return true;
    }
    if (errno != EXDEV || (flags & kMoveCopyFallback) == 0) {
        error = errno;
        return false;
    }
    if (!copy_directory(source, destination, {}, error)) {
        return false;
    }
    int32_t retry_count = 0;
    bool const removed = is_real_directory(*file_system, source) ? remove_directory(source, retry_count, error)
                                                                 : delete_file(source, retry_count, error);
    return removed;
}

void list_directory(std::vector<std::string>& names, std::string const& path, std::string const& extension,
                    uint32_t flags, bool is_directory, std::vector<FileInfo>* details) {
    // Cleared once here: the walk below appends to it at every level, in step with `names`.
    if (details != nullptr) {
        details->clear();
    }
    if (holds_nul(path)) {
        return;
    }
    // A file's directory without any separator is the working directory, listed with relative names.
    std::string const directory = with_trailing_separator(is_directory ? path : parent_path(path));
    list_into(names, directory, extension, flags, details);
}

std::pair<std::string, bool> canonical_case_path(std::string const& base, std::string const& relative) {
    std::string directory = long_path(base);
    if (directory.empty()) {
        return {std::string(), false};
    }
    std::string result;
    std::size_t position = 0;
    for (;;) {
        std::size_t const start = relative.find_first_not_of(kRelativeSeparators, position);
        if (start == std::string::npos) {
            result.append(relative, position, std::string::npos);
            return {result, true};
        }
        std::size_t end = relative.find_first_of(kRelativeSeparators, start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        std::string const component = relative.substr(start, end - start);
        std::string on_disk;
        if (!disk_name(directory, component, on_disk)) {
            if (component == "." || component == ".." ||
                component.find_first_of(kPatternCharacters) != std::string::npos) {
                return {std::string(), false};
            }
            result.append(relative, position, std::string::npos);
            return {result, true};
        }
        result.append(relative, position, start - position);
        result += on_disk;
        directory = combine(directory, on_disk);
        if (end == relative.size()) {
            return {result, true};
        }
        position = end;
    }
}

std::string resolved_path(std::string const& path) {
    if (holds_nul(path)) {
        return {};
    }
    std::string head = long_path(path);
    while (head.size() > 1 && head.back() == kSeparator) {
        head.pop_back();
    }
    if (head.empty()) {
        return {};
    }
    FileSystem& file_system = *current_file_system();
    std::string tail;
    for (;;) {
        std::string real = file_system.real_path(head.c_str());
        if (!real.empty()) {
            return tail.empty() ? real : combine(real, tail);
        }
        // Only a component that is not there at all may stand unresolved: a dangling link would lead
        // wherever its text says once something is created through it.
        struct stat status {};
        if (head == "/" || file_system.lstat(head.c_str(), &status) == 0 || errno != ENOENT) {
            return {};
        }
        std::size_t const slash = head.rfind(kSeparator);
        std::string const component = head.substr(slash + 1);
        tail = tail.empty() ? component : combine(component, tail);
        head = slash == 0 ? std::string(1, kSeparator) : head.substr(0, slash);
    }
}

bool resolves_inside(std::string const& path, std::string const& base) {
    std::string const resolved_base = resolved_path(base);
    std::string const resolved = resolved_path(path);
    return !resolved_base.empty() && !resolved.empty() && is_inside(resolved, resolved_base);
}

bool disk_name(std::string const& directory, std::string const& name, std::string& on_disk) {
    // A name in a directory holds no separator; anything else would be looked up below another directory.
    if (!is_plain_name(name) || name.find(kSeparator) != std::string::npos) {
        return false;
    }
    std::string const path = combine(directory, name);
    struct stat status {};
    if (holds_nul(path) || current_file_system()->lstat(path.c_str(), &status) != 0) {
        return false;
    }
    // The file systems here are case-sensitive: a name that exists is spelled exactly as on disk.
    on_disk = name;
    return true;
}

std::string current_directory() { return detail::working_directory(); }

void set_current_directory(std::string const& path) {
    if (!holds_nul(path)) {
        (void)::chdir(path.c_str());
    }
}

std::string temp_directory() {
    std::string directory = Environment::get(kTempDirectoryVariable);
    if (directory.empty()) {
        directory = kDefaultTempDirectory;
    }
    directory = with_trailing_separator(std::move(directory));
    if (directory.size() >= kMaxFullPathLength) {
        return {};
    }
    return directory;
}

}  // namespace OrvixSrv::File
