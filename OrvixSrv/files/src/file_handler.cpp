#include "files/file_handler.h"

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"

namespace OrvixSrv {

namespace {

constexpr char kConfigResourcesFolder[] = "ConfigResources";

std::optional<Listener> find_in(std::map<std::string, Listener> const& table, std::string const& domain) {
    auto const found = table.find(domain);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The key of the script listeners' table.
std::string script_key(std::string_view file_extension) {
    if (file_extension.starts_with('.')) file_extension.remove_prefix(1);
    return Strings::to_lower(std::string(file_extension));
}

}  // namespace

void FileHandler::add_script_listener(std::string const& file_extension, std::string const& domain,
                                      Listener const& record) {
    MutexLock const lock(listener_mutex_);
    script_listeners_.insert_or_assign(script_key(file_extension), ScriptListener{domain, record});
}

void FileHandler::remove_domain_listeners(std::string const& domain) {
    MutexLock const lock(listener_mutex_);
    std::erase_if(script_listeners_, [&](auto const& entry) { return entry.second.domain == domain; });
    export_listeners_.erase(domain);
}

bool FileHandler::insert_export_listener(std::string const& domain, Listener const& record) {
    MutexLock const lock(listener_mutex_);
    return export_listeners_.try_emplace(domain, record).second;
}

bool FileHandler::insert_http_listener(std::string const& domain, Listener const& record) {
    MutexLock const lock(listener_mutex_);
    return http_listeners_.try_emplace(domain, record).second;
}

void FileHandler::erase_export_listener(std::string const& domain) {
    MutexLock const lock(listener_mutex_);
    export_listeners_.erase(domain);
}

void FileHandler::erase_http_listener(std::string const& domain) {
    MutexLock const lock(listener_mutex_);
    http_listeners_.erase(domain);
}

void FileHandler::add_config_resources(std::string const& extension_directory, std::string const& extension,
                                       std::string const& domain) {
    ConfigResources resources{File::combine(extension_directory, kConfigResourcesFolder), extension};
    MutexLock const lock(resources_mutex_);
    config_resources_.insert_or_assign(domain, std::move(resources));
}

void FileHandler::remove_config_resources(std::string const& domain) {
    MutexLock const lock(resources_mutex_);
    config_resources_.erase(domain);
}

std::optional<FileHandler::ConfigResources> FileHandler::find_config_resources(std::string const& domain) const {
    MutexLock const lock(resources_mutex_);
    auto const found = config_resources_.find(domain);
    if (found == config_resources_.end()) return std::nullopt;
    return found->second;
}

std::optional<Listener> FileHandler::find_export_listener(std::string const& domain) const {
    MutexLock const lock(listener_mutex_);
    return find_in(export_listeners_, domain);
}

std::optional<Listener> FileHandler::find_http_listener(std::string const& domain) const {
    MutexLock const lock(listener_mutex_);
    return find_in(http_listeners_, domain);
}

std::optional<FileHandler::ScriptListener> FileHandler::find_script_listener(std::string_view file_extension) const {
    std::string const key = script_key(file_extension);
    MutexLock const lock(listener_mutex_);
    auto const found = script_listeners_.find(key);
    if (found == script_listeners_.end()) return std::nullopt;
    return found->second;
}

bool FileHandler::has_script_extension(std::string_view file_extension) const {
    std::string const key = script_key(file_extension);
    MutexLock const lock(listener_mutex_);
    return script_listeners_.contains(key);
}

File::FileInfo FileHandler::schema_file_info(std::string const& name) {
    MutexLock const lock(schema_files_mutex_);
    return schema_files_.try_emplace(name).first->second;
}

void FileHandler::set_schema_file_info(std::string const& name, File::FileInfo const& info) {
    MutexLock const lock(schema_files_mutex_);
    schema_files_.insert_or_assign(name, info);
}

void FileHandler::load_schema_definitions(ResultPair& out, char const* name) {
    out = ResultPair(ErrorValue::NOT_IMPLEMENTED, name != nullptr ? name : "");
}

ErrorValue FileHandler::delete_path(std::string const& path, int32_t retry_count) {
    if (File::is_file(path)) return File::delete_file(path, retry_count) ? ErrorValue::SUCCESS : ErrorValue::FILESYSTEM;
    if (File::is_directory(path)) {
        return File::remove_directory(path, retry_count) ? ErrorValue::SUCCESS : ErrorValue::FILESYSTEM;
    }
    return ErrorValue::FILE_NOT_FOUND;
}

ResultPair FileHandler::write_upload_part(std::string const&, std::span<uint8_t const>, Context const&, int32_t, bool,
                                          std::string const&) {
    return ResultPair(ErrorValue::NOT_IMPLEMENTED);
}

}  // namespace OrvixSrv
