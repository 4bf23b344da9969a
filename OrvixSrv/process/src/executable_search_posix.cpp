/*
 * Finds executables along PATH, either one or all of them. Both functions read PATH under the
 * environment lock; find_all_in_path copies it and touches the files only after the lock is
 * released.
 */
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "Helper/environment.h"
#include "Helper/string_helper.h"
#include "process/process_launcher.h"
#include "spawn_posix.h"

namespace OrvixSrv {

std::string find_executable(std::string const& name, bool full_path) {
    std::string found;
    {
        std::lock_guard const lock(Environment::mutex());
        found = ProcessSpawn::search_path(name, Environment::get_unlocked("PATH"));
    }
    if (found.empty() || full_path) return found;
    std::error_code error;
    // If /usr/bin/tool is a link to /opt/tool/bin/tool, the answer is /opt/tool/bin. A path that
    // cannot be resolved counts as not found.
    std::filesystem::path const resolved = std::filesystem::canonical(found, error);
    if (error) return {};
    return resolved.parent_path().string();
}

std::vector<std::string> find_all_in_path(std::string const& name) {
    std::string path;
    {
        std::lock_guard const lock(Environment::mutex());
        path = Environment::get_unlocked("PATH");
    }
    std::vector<std::string> found;
    if (name.empty()) return found;
    for (std::string const& directory : Strings::split(path, ":")) {
        if (directory.empty()) continue;
        std::filesystem::path const candidate = std::filesystem::path(directory) / name;
        struct stat facts {};
        // stat follows links, so a link to a regular file counts; execute permission is not asked
        // for.
        if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) found.push_back(candidate.string());
    }
    return found;
}

}  // namespace OrvixSrv
