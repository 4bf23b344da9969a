#pragma once

// The records of the file-access decisions: where a request path lies on disk (its virtual directory), the
// settings a caller's access is decided with, and what the decision grants. The evaluation itself is
// ConfigHandler's (file_access.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// File access bits.
inline constexpr uint8_t kFileAccessRead = 1;
inline constexpr uint8_t kFileAccessWrite = 2;
inline constexpr uint8_t kFileAccessFull = kFileAccessRead | kFileAccessWrite;

// Where a request path lies: the member of VIRTUALDIRECTORIES it falls under and the file it names.
struct VirtualDirectoryMatch {
    // The member's name; empty when nothing matched.
    std::string name;
    // The member's folder with its "@{NAME}" references expanded; empty when they could not be, when
    // nothing matched, or when the path would lead out of the folder.
    std::string physical_path;
    // The file the path names inside that folder; empty whenever `physical_path` is.
    std::string target_path;
    // The path is the member's name itself.
    bool is_directory_itself = false;

    bool resolved() const noexcept { return !physical_path.empty(); }
};

// What the file rules decide for a path and a caller.
struct FileAccess {
    std::string login_page;
    // FILESHTTPHEADERS of the FILES rule that won, and of the last FILESREGEX rule that matched.
    std::string files_headers;
    std::string regex_headers;
    // 0 when no rule sets one.
    int32_t status_code = 0;
    uint8_t access = kFileAccessFull;
    bool gzip = false;
    bool cache = true;
    bool chunking = true;

    // Whether the access shares a bit with `bits`.
    bool has_access(uint8_t bits) const noexcept { return (access & bits) != 0; }
};

// One group of the caller: USERGROUPS::<name> of the server configuration, Null when there is none.
struct UserGroupSettings {
    Value settings;
    std::string name;
};

// What a file command reads once and decides every path of the command with.
struct FileSettings {
    Value files;
    Value files_regex;
    Value virtual_directories;
    std::vector<UserGroupSettings> groups;
};

// The FILES rule that holds one setting so far: how long its key is, the key, whether one holds it at all,
// and whether it matched the path with its exact case.
struct FileRuleSlot {
    std::size_t key_length = 0;
    std::string key;
    bool set = false;
    bool exact = false;
};

}  // namespace OrvixSrv
