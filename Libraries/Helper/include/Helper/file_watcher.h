#pragma once

// Notices changes below a directory by polling: each `scan` walks the whole tree, compares every entry's
// last write time with the one remembered from the scan before, and reports what was added, modified or
// removed since. It needs no change notifications from the system and sees changes made while no scan ran.
// Entries matching an exclusion pattern (dependency folders, build output, log files) never enter the
// comparison, and excluded directories are not walked. The script extension containers run `initialize`
// once and `scan` on a timer, reloading an extension when a scan reports a change.
//
// Paths are native UTF-8 ('/' separates, see path_text.h). A watcher holds no lock: its owner calls
// `initialize` and `scan` from one thread at a time. Nothing throws.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv::File {

// The bits of a scan result. Failed comes alone; the others combine.
struct WatchChange {
    static constexpr uint32_t Added = 1;
    static constexpr uint32_t Modified = 2;
    static constexpr uint32_t Removed = 4;
    static constexpr uint32_t Failed = 8;
};

// The texts of one entry that exclusion patterns are matched against.
struct WatchEntryTexts {
    std::string full_path;  // as the walk formed it from the root
    std::string name;       // its last component
    std::string relative;   // `FileWatcher::relative_path` of the full path against the root
};

class FileWatcher {
public:
    FileWatcher(std::string root, std::vector<std::string> exclusions);

    // The first scan, which fills the remembered entries; false only when it failed.
    bool initialize();

    // The changes since the scan before: Added and Modified from the walk (a directory's own time is
    // remembered but never reported), Removed for remembered entries that are gone. Failed when the root
    // cannot be walked or the time of an existing entry cannot be read; what was remembered up to then is
    // kept, so the next successful scan compares against it.
    uint32_t scan();

    // Whether `pattern` excludes the entry: "*.ext" matches names ending in ".ext"; a pattern equal to any
    // component of the relative path matches at any depth ("node_modules"); otherwise a relative path below
    // the root ("dist/cache", '\' read as '/') matches that entry and everything under it. Byte for byte.
    bool matches(WatchEntryTexts const& entry, std::string const& pattern) const;

    // The path relative to `base`, worked out from the text alone: ".." for each remaining component of the
    // base, then the path's remaining components, joined with '/'; "." when both name the same place; "" when
    // none exists (one absolute and the other not, or the base climbs above its start with "..").
    static std::string relative_path(std::string_view path, std::string_view base);

private:
    bool excluded(WatchEntryTexts const& entry) const;

    std::string root_;
    std::vector<std::string> exclusions_;
    // Full path to last write time in 100-ns ticks since 1601, the file-time unit the server keeps.
    std::map<std::string, int64_t> known_;
};

}  // namespace OrvixSrv::File
