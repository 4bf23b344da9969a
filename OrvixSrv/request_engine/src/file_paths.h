#pragma once

// The path forms of the file commands: a client's path brought into request-path form, and the paths below
// an extension's base directory that belong to the server and its built-in extensions.

#include <string>
#include <string_view>

namespace OrvixSrv {

// '/' separated, one leading '/', repeated separators collapsed (sanitize_path's cleaning), no trailing
// separator except for "/" itself: "a\b\" gives "/a/b", "" gives "/".
std::string normalize_virtual_path(std::string_view path);

// Whether a path relative to its base directory ('/' or '\' separated) must not be touched: it has a "." or
// ".." component, or, its empty components dropped, it begins (ignoring case) with "OrvixSrv.",
// "OrvixTextStorage.", "OrvixSqliteStorage.", "OrvixLua." or "AppDomain.", or is "Config" or "storage".
bool is_reserved_project_path(std::string_view path);

}  // namespace OrvixSrv
