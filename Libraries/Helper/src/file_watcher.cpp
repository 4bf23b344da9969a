/*
 * Decides which entries the watcher ignores and expresses one path relative to another. The
 * directory walk in scan() takes each entry's relative text from relative_path() and asks
 * excluded() before it records the entry or descends, so excluding a directory also leaves out
 * everything below it.
 */
#include "Helper/file_watcher.h"

#include <utility>

#include "Helper/path_text.h"

namespace OrvixSrv::File {

namespace {

// A path as its components: whether it starts at the root, then the names between separators. Runs of
// separators count as one; a trailing separator leaves an empty last name, so "a/" and "a" differ.
struct PathElements {
    bool rooted = false;
    std::vector<std::string_view> names;
};

// "/a//b/" gives rooted and the names "a", "b" and "". The names are views into `path`, whose text
// must outlive the result.
PathElements split_elements(std::string_view path) {
    PathElements elements;
    std::string_view const separators = separators_of(path);
    auto is_separator = [&](char c) { return separators.find(c) != std::string_view::npos; };
    std::size_t position = 0;
    if (!path.empty() && path.front() == kSeparator) {
        elements.rooted = true;
    }
    while (position < path.size() && is_separator(path[position])) {
        ++position;
    }
    while (position < path.size()) {
        std::size_t end = position;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        elements.names.push_back(path.substr(position, end - position));
        position = end;
        while (position < path.size() && is_separator(path[position])) {
            ++position;
        }
        if (position == path.size() && end < path.size()) {
            elements.names.push_back(std::string_view{});
        }
    }
    return elements;
}

}  // namespace

FileWatcher::FileWatcher(std::string root, std::vector<std::string> exclusions)
    : root_(std::move(root)), exclusions_(std::move(exclusions)) {}

// The first scan fills the table of known entries; what it reports as added is dropped here, so
// later scans report only differences from this state.
bool FileWatcher::initialize() { return scan() != WatchChange::Failed; }

// Three kinds of pattern are tried in turn. "*.log" compares only the end of the name and is never
// tried as anything else; a plain "build" matches that name at any depth, as in "src/build/x.o";
// the rest is taken as a path under the root.
bool FileWatcher::matches(WatchEntryTexts const& entry, std::string const& pattern) const {
    if (pattern.size() >= 2 && pattern.starts_with("*.")) {
        return std::string_view(entry.name).ends_with(std::string_view(pattern).substr(1));
    }
    for (std::string_view const element : split_elements(entry.relative).names) {
        if (element == pattern) {
            return true;
        }
    }
    std::string const candidate = combine(root_, to_forward_slashes(pattern));
    if (entry.full_path == candidate) {
        return true;
    }
    // The separator check keeps a candidate "/srv/logs/old" from matching "/srv/logs/older", while
    // "/srv/logs/old/a" does match.
    return entry.full_path.size() > candidate.size() && entry.full_path.starts_with(candidate) &&
           entry.full_path[candidate.size()] == kSeparator;
}

bool FileWatcher::excluded(WatchEntryTexts const& entry) const {
    for (std::string const& pattern : exclusions_) {
        if (matches(entry, pattern)) {
            return true;
        }
    }
    return false;
}

// Works on text alone, without asking the file system. From base "/a/d" to "/a/b/c" the common
// part is "a", one name of the base remains, and the result is "../b/c". An empty result means
// that no relative path can be given.
std::string FileWatcher::relative_path(std::string_view path, std::string_view base) {
    PathElements const from = split_elements(path);
    PathElements const to = split_elements(base);
    // Linux has no drive or server roots: the root directory alone makes a path absolute.
    if (from.rooted != to.rooted) {
        return {};
    }
    std::size_t common = 0;
    while (common < from.names.size() && common < to.names.size() && from.names[common] == to.names[common]) {
        ++common;
    }
    if (common == from.names.size() && common == to.names.size()) {
        return ".";
    }
    // Counts the levels to climb from the base: "x/../y" counts 1 - 1 + 1 = 1. A negative sum
    // means the base itself climbs above the common part, into a directory whose name is unknown.
    int64_t count = 0;
    for (std::size_t i = common; i < to.names.size(); ++i) {
        std::string_view const name = to.names[i];
        if (name == "..") {
            --count;
        } else if (!name.empty() && name != ".") {
            ++count;
        }
    }
    if (count < 0) {
        return {};
    }
    // Paths that differ only in a trailing separator, such as "/a/" and "/a", are the same place.
    if (count == 0 && (common == from.names.size() || from.names[common].empty())) {
        return ".";
    }
    std::string result;
    for (int64_t i = 0; i < count; ++i) {
        if (!result.empty()) {
            result.push_back(kSeparator);
        }
        result += "..";
    }
    for (std::size_t i = common; i < from.names.size(); ++i) {
        if (!result.empty()) {
            result.push_back(kSeparator);
        }
        result += from.names[i];
    }
    return result;
}

}  // namespace OrvixSrv::File
