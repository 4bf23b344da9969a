/*
 * Maps a request path to a folder on disk through the configured directory table, and works out
 * the file access rule for a path. The resolver that takes only a path reads the table from the
 * server domain's configuration and passes it to the other one, which picks the entry and builds
 * the physical and target paths. Both the table and the file rules are read from the configuration
 * again on each call.
 */
#include <string>
#include <string_view>

#include "Helper/environment.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "WebSrv/file_rules.h"
#include "config/config_handler.h"

namespace OrvixSrv {

namespace {

constexpr char kVirtualDirectoriesKey[] = "VIRTUALDIRECTORIES";
constexpr char kFilesRegexKey[] = "FILESREGEX";
constexpr std::string_view kConfigPath = "/Config";

// The configuration pages are the server's own: no folder can stand in for them.
bool is_config_path(std::string_view path) {
    return path.starts_with(kConfigPath) && (path.size() == kConfigPath.size() || path[kConfigPath.size()] == '/');
}

// A name covers itself and what lies below it at a slash: "/docs" maps "/docs" and "/docs/a" but
// not "/docs2", while "/" maps any path.
bool maps(std::string_view name, std::string_view path) {
    if (name == "/") return true;
    if (!path.starts_with(name)) return false;
    return path.size() == name.size() || path[name.size()] == '/';
}

}  // namespace

VirtualDirectoryMatch ConfigHandler::resolve_virtual_directory(std::string_view path, ConstValueRef directories) {
    VirtualDirectoryMatch match;
    if (is_config_path(path)) return match;
    ValueType const type = directories.type();
    if (type != ValueType::Map && type != ValueType::Struct) return match;
    std::string folder;
    bool found = false;
    for (auto const& [key, value] : directories.get_object().entries()) {
        std::string_view const name = key;
        if (name.empty() || !maps(name, path)) continue;
        // The longest name wins; of two of one length the first stays.
        if (found && name.size() <= match.name.size()) continue;
        found = true;
        match.name = std::string(name);
        // An entry that is not a string still wins by its length and leaves the folder empty, so
        // no shorter name steps in for it.
        folder = value.type() == ValueType::String ? std::string(value.get_string()) : "";
    }
    if (!found) return match;
    match.is_directory_itself = path == match.name;
    // A folder whose references stay unexpanded names no place.
    if (folder.empty() || !Environment::expand_references(folder)) return match;
    // For the name "/docs" and the path "/docs/a.txt" the rest is "/a.txt", then "a.txt" once the
    // slashes are gone.
    std::string_view rest = match.name == "/" ? path : path.substr(match.name.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    match.physical_path = folder;
    match.target_path = File::combine(folder, rest);
    return match;
}

VirtualDirectoryMatch ConfigHandler::resolve_virtual_directory(std::string_view path) {
    Value directories;
    get_value(ValueRef(directories), kVirtualDirectoriesKey, kServerDomain);
    return resolve_virtual_directory(path, ConstValueRef(directories));
}

FileRule ConfigHandler::get_file_access(std::string_view path, ConstValueRef /*groups*/) {
    Value rules;
    get_value(ValueRef(rules), kFilesRegexKey, kServerDomain);
    FileRule access;
    OrvixWebSrv::evaluate_file_rules(access, path, ConstValueRef(rules), OrvixWebSrv::CompiledFileRules::process());
    return access;
}

}  // namespace OrvixSrv
