// The tree walk and time queries of the file watcher: opendir/readdir/lstat. lstat never follows a link,
// so a link to a directory is an entry of its own and is not walked into.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "Helper/file_watcher.h"
#include "Helper/path_text.h"
#include "time_units.h"

namespace OrvixSrv::File {

namespace {

constexpr int64_t kFileTimeOf1970 = 116444736000000000;  // 100-ns ticks from 1601 to 1970

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

int64_t file_time_of(struct timespec const& time) {
    return kFileTimeOf1970 + static_cast<int64_t>(time.tv_sec) * Time::kTicksPerSecond + time.tv_nsec / 100;
}

// The errors that say the entry is no longer there (or a component of its path is no longer a directory).
bool is_missing_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::string child_path(std::string const& directory, char const* name) {
    std::string path = directory;
    if (path.empty() || path.back() != kSeparator) {
        path.push_back(kSeparator);
    }
    path += name;
    return path;
}

}  // namespace

uint32_t FileWatcher::scan() {
    uint32_t changes = 0;
    DirectoryStream stream(::opendir(root_.c_str()));
    if (!stream) {
        return WatchChange::Failed;
    }
    // Directories still to list; one stream is open at a time, however wide or deep the tree.
    std::vector<std::string> pending;
    std::string directory = root_;
    for (;;) {
        // A read error ends this directory's listing only; the walk goes on with the rest.
        while (dirent const* item = ::readdir(stream.get())) {
            std::string_view const name = item->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            WatchEntryTexts texts;
            texts.full_path = child_path(directory, item->d_name);
            texts.name = name;
            texts.relative = relative_path(texts.full_path, root_);
            if (excluded(texts)) {
                continue;
            }
            struct stat status {};
            if (::lstat(texts.full_path.c_str(), &status) != 0) {
                if (is_missing_error(errno)) {
                    continue;
                }
                return WatchChange::Failed;
            }
            bool const is_dir = S_ISDIR(status.st_mode);
            int64_t const written = file_time_of(status.st_mtim);
            auto const known = known_.find(texts.full_path);
            if (known == known_.end()) {
                known_.emplace(texts.full_path, written);
                changes |= WatchChange::Added;
            } else {
                if (!is_dir && known->second != written) {
                    changes |= WatchChange::Modified;
                }
                known->second = written;
            }
            if (is_dir) {
                pending.push_back(std::move(texts.full_path));
            }
        }
        stream.reset();
        // A subdirectory that cannot be opened (no permission, gone meanwhile) is skipped silently.
        while (!stream && !pending.empty()) {
            directory = std::move(pending.back());
            pending.pop_back();
            stream.reset(::opendir(directory.c_str()));
        }
        if (!stream) {
            break;
        }
    }
    for (auto it = known_.begin(); it != known_.end();) {
        struct stat status {};
        if (::lstat(it->first.c_str(), &status) != 0 && is_missing_error(errno)) {
            it = known_.erase(it);
            changes |= WatchChange::Removed;
        } else {
            ++it;
        }
    }
    return changes;
}

}  // namespace OrvixSrv::File
