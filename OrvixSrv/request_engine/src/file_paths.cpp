#include "file_paths.h"

#include <array>
#include <string>
#include <vector>

#include "Helper/path_text.h"
#include "Helper/string_helper.h"

namespace OrvixSrv {

namespace {

// The server's own files and folders in the working directory, and those of the extensions it ships with.
constexpr std::array<std::string_view, 5> kReservedPrefixes{"OrvixSrv.", "OrvixTextStorage.", "OrvixSqliteStorage.",
                                                            "OrvixLua.", "AppDomain."};
constexpr std::array<char const*, 2> kReservedNames{"Config", "storage"};

}  // namespace

std::string normalize_virtual_path(std::string_view path) {
    std::string normalized = File::sanitize_path("/" + File::to_forward_slashes(path));
    if (normalized.size() > 1) normalized = File::without_trailing_separators(normalized);
    return normalized.empty() ? std::string("/") : normalized;
}

bool is_reserved_project_path(std::string_view path) {
    std::string const forward = File::to_forward_slashes(path);
    std::vector<std::string> kept;
    for (std::string_view const component : Strings::split_views(forward, "/")) {
        if (component == "." || component == "..") return true;
        if (!component.empty()) kept.emplace_back(component);
    }
    // 8.3 short names do not exist here (has_short_name_component is false), so nothing is spelled anew.
    std::string const joined = Strings::join(kept, "/");
    for (std::string_view const prefix : kReservedPrefixes) {
        if (Strings::istarts_with(joined, prefix)) return true;
    }
    for (char const* name : kReservedNames) {
        if (Strings::iequals(joined, name)) return true;
    }
    return false;
}

}  // namespace OrvixSrv
