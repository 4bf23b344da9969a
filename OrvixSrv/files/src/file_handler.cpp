// The file handler's construction, its settings from the server configuration, its caches and embedded
// files, and its listener tables.

#include "files/file_handler.h"

#include <algorithm>
#include <utility>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/file_system.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"
#include "Helper/tar_archive.h"
#include "WebSrv/file_rules.h"
#include "file_paths.h"

namespace OrvixSrv {

namespace {

// Holds what requests share: the embedded files, the route handlers, the settings record, two
// timed caches and the listener tables. One lock, cache_mutex_, guards the files, routes,
// settings, version, caches and definition file records, while page_mutex_ guards the listener
// tables and the running scripts. Construction loads the archive and fills the route slots; a
// request then finds its slot with route_index and calls it through run_route. Most lookups hand
// out copies or shared records, so that their results outlive the lock. Disk reads of settings and
// extension resources are done before the lock that stores them is taken.
constexpr char kConfigResourcesFolder[] = "ConfigResources";
constexpr char kEmbeddedExtensionsFolder[] = "Extensions/";
constexpr std::string_view kPackageSuffix = ".tar.gz";

constexpr char kDefaultDocumentKey[] = "DEFAULTDOCUMENT";
constexpr char kFilesRegexKey[] = "FILESREGEX";
constexpr char kVirtualDirectoriesKey[] = "VIRTUALDIRECTORIES";
constexpr char kChunkSizeKey[] = "CHUNKSIZE";
constexpr char kSegmentSizeKey[] = "VIDEOSEGMENTSIZE";
constexpr char kCustomCssKey[] = "CUSTOM_CSS";

// Returns a copy, so the result stays usable once the caller lets go of the lock. The caller must
// hold page_mutex_ during the call, as both listener lookups do.
std::optional<Listener> find_in(std::map<std::string, Listener> const& table, std::string const& domain) {
    auto const found = table.find(domain);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// A whole number of bytes; 0 (no limit) for anything else.
int64_t byte_count(Value const& value) {
    // The cast drops the fraction before the sign is tested: 1500.9 gives 1500, while 0.5 gives 0
    // and so means no limit, as a negative number does.
    int64_t const count = static_cast<int64_t>(ConstValueRef(value).get_double());
    return count > 0 ? count : 0;
}

}  // namespace

// ---- Construction

FileHandler::FileHandler(std::unique_ptr<IFileHandlerHost> host, std::string base_directory)
    : host_(std::move(host)), base_directory_(std::move(base_directory)) {
    // Starting the interval here means the first purge can come only after a full kCachePurgeMs
    // has passed.
    last_purge_ = Timestamp::steady_now();
    // Later entries of one name replace the earlier ones.
    std::vector<File::FileContent> entries =
        File::read_archive(File::combine(base_directory_, kDataArchive), true, File::kMaxInflatedArchiveSize);
    MutexLock const lock(cache_mutex_);
    for (File::FileContent& entry : entries) {
        // Copied before the next statement moves the whole entry, its path included, into the map.
        // The final true marks the entry as the archive's own, which package_files looks for and
        // which keeps remove_config_resources from erasing it.
        std::string name = entry.path;
        embedded_files_.insert_or_assign(std::move(name), EmbeddedFile{std::move(entry), {}, true});
    }
    // Slot i answers the path at index i of route_paths, so both lists must change together: slot
    // 2 is "/Export" and slot 7 is "/Config". Each lambda holds this object's address and must not
    // be called after the handler is gone.
    routes_[0] = [this](RouteArguments const& arguments) { return certificate_route(arguments); };
    routes_[1] = [this](RouteArguments const& arguments) { return localization_route(arguments); };
    routes_[2] = [this](RouteArguments const& arguments) { return export_route(arguments); };
    routes_[3] = [this](RouteArguments const& arguments) { return login_route(arguments); };
    routes_[4] = [this](RouteArguments const& arguments) { return logout_route(arguments); };
    routes_[5] = [this](RouteArguments const& arguments) { return extension_data_route(arguments); };
    routes_[6] = [this](RouteArguments const& arguments) { return server_state_route(arguments); };
    routes_[7] = [this](RouteArguments const& arguments) { return config_route(arguments); };
}

FileHandler::~FileHandler() = default;

std::array<char const*, FileHandler::kRouteCount> const& FileHandler::route_paths() {
    // The order matters because route_index takes the first match. "/Config" also matches
    // "/Config/ServerState/v2", so it has to stand after the two longer paths that begin with it.
    static constexpr std::array<char const*, kRouteCount> kPaths = {
        "/ExportCertificate",    "/ExportLocalization", "/Export", "/Login", "/Logout",
        "/Config/ExtensionData", "/Config/ServerState", "/Config",
    };
    return kPaths;
}

std::optional<std::size_t> FileHandler::route_index(std::string_view path) {
    auto const& paths = route_paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string_view const route = paths[i];
        if (!path.starts_with(route)) continue;
        // A route matches only at a component boundary: "/Export" and "/Export/x" match, but
        // "/Exporter" does not, as its character at index 7 is 'e'. The size test comes first so
        // that the index never reads past the end of the path.
        if (path.size() == route.size() || path[route.size()] == '/') return i;
    }
    return std::nullopt;
}

void FileHandler::set_route_handler(std::size_t index, RouteHandler handler) {
    // An index out of range is ignored without notice. An empty handler is accepted and switches
    // the slot off, since run_route then answers with a default result.
    if (index >= kRouteCount) return;
    MutexLock const lock(cache_mutex_);
    routes_[index] = std::move(handler);
}

RouteResult FileHandler::run_route(std::size_t index, RouteArguments const& arguments) {
    RouteHandler handler;
    {
        MutexLock const lock(cache_mutex_);
        // The handler is copied so that it runs without the lock. It may then call methods that
        // take cache_mutex_ themselves, such as settings or embedded_file, and replacing the slot
        // meanwhile does not destroy the function being run.
        handler = routes_[index];
    }
    // An empty slot gives the same default result with which routes such as server_state_route
    // decline a path.
    return handler ? handler(arguments) : RouteResult{};
}

void FileHandler::set_server_version(std::string version) {
    MutexLock const lock(cache_mutex_);
    server_version_ = std::move(version);
}

std::string FileHandler::server_version() const {
    MutexLock const lock(cache_mutex_);
    return server_version_;
}

// ---- Settings

std::shared_ptr<FileHandler::Settings const> FileHandler::settings() {
    // Taken before any setting is read. If the configuration changes during the reading, the
    // record carries the older stamp and the next call reads again; a stamp taken afterwards could
    // mark old values as current.
    Timestamp const stamp = host_->config_timestamp();
    {
        MutexLock const lock(cache_mutex_);
        // Only a strictly older record is replaced: with a stored stamp of 100, a host stamp of
        // 100 reuses it and 101 causes a new reading.
        if (settings_ && !(settings_->stamp < stamp)) return settings_;
    }
    // Read outside the lock: two threads meeting a change at once both read it, and either result stands.
    auto fresh = std::make_shared<Settings>();
    fresh->stamp = stamp;
    fresh->default_document = host_->server_setting(kDefaultDocumentKey);
    fresh->files_regex = host_->server_setting(kFilesRegexKey);
    fresh->virtual_directories = host_->server_setting(kVirtualDirectoriesKey);
    fresh->chunk_size = byte_count(host_->server_setting(kChunkSizeKey));
    fresh->segment_size = byte_count(host_->server_setting(kSegmentSizeKey));
    Value const css = host_->server_setting(kCustomCssKey);
    if (css.type() == ValueType::String) fresh->custom_css = css.get_string();
    ConstValueRef const directories(fresh->virtual_directories);
    if (directories.type() == ValueType::Map || directories.type() == ValueType::Struct) {
        for (auto const& [name, folder] : directories.get_object().entries()) {
            // A member that is not a string, is empty or does not expand is passed over here; the
            // other folders are still resolved.
            if (folder.type() != ValueType::String) continue;
            std::string expanded = folder.get_string();
            if (expanded.empty() || !Environment::expand_references(expanded)) continue;
            std::string real = files_detail::real_folder_of(expanded);
            // An empty result is not stored, because real_folder would return it as found and the
            // folder would stay unknown until the next settings change, even once it was created.
            if (!real.empty()) fresh->real_folders.insert_or_assign(std::move(expanded), std::move(real));
        }
    }
    MutexLock const lock(cache_mutex_);
    // Checked again because another thread may have stored a record during the reading. If this
    // thread read at stamp 100 and another has stored 101, the newer one stays and is returned.
    // Requests still holding the replaced record keep it alive through their shared pointer.
    if (!settings_ || settings_->stamp < stamp) settings_ = std::move(fresh);
    return settings_;
}

std::string FileHandler::real_folder(Settings const& settings, std::string const& folder) {
    auto const found = settings.real_folders.find(folder);
    if (found != settings.real_folders.end()) return found->second;
    // A folder made after the settings were read is looked up on each request until it exists.
    return files_detail::real_folder_of(folder);
}

// ---- Caches

bool FileHandler::purge_caches() {
    Timestamp const now = Timestamp::steady_now();
    MutexLock const lock(cache_mutex_);
    // The purge runs on demand, not by a timer, so an entry may outlive the interval until the
    // next call. Exactly kCachePurgeMs after the last purge the caches still stand; one
    // millisecond later they are emptied.
    if (last_purge_.milliseconds() + kCachePurgeMs >= now.milliseconds()) return false;
    last_purge_ = now;
    default_documents_.clear();
    file_facts_.clear();
    // True tells facts_of_resolved and default_document that the caches have just been emptied, so
    // they skip the lookup and go to the disk.
    return true;
}

// ---- Listener tables

void FileHandler::add_script_listener(std::string const& file_extension, std::string const& domain,
                                      Listener const& record) {
    std::string const key = files_detail::script_key(file_extension);
    // The key is lower case without its leading dot, so ".ABC" and "abc" are one entry. An
    // extension of "" or "." leaves nothing to register.
    if (key.empty()) return;
    MutexLock const lock(page_mutex_);
    // The first listener of an extension stays: a later one for the same key is dropped without
    // notice, whichever domain it comes from.
    script_listeners_.try_emplace(key, ScriptListener{domain, record});
    script_extensions_.insert(key);
}

std::optional<FileHandler::ScriptListener> FileHandler::find_script_listener(std::string_view file_extension) const {
    std::string const key = files_detail::script_key(file_extension);
    MutexLock const lock(page_mutex_);
    auto const found = script_listeners_.find(key);
    if (found == script_listeners_.end()) return std::nullopt;
    return found->second;
}

bool FileHandler::has_script_extension(std::string_view file_extension) const {
    std::string const key = files_detail::script_key(file_extension);
    if (key.empty()) return false;
    MutexLock const lock(page_mutex_);
    return script_extensions_.contains(key);
}

bool FileHandler::is_script_file(std::string_view path) const {
    // Only the last component counts, so "/a.b/readme" has no extension and is no script, whatever
    // is registered for "b".
    std::string const extension = files_detail::last_extension(path);
    return !extension.empty() && has_script_extension(extension);
}

std::size_t FileHandler::running_script_count() const {
    MutexLock const lock(page_mutex_);
    return running_scripts_.size();
}

void FileHandler::remove_domain_listeners(std::string const& domain) {
    cancel_domain_scripts(domain);
    std::vector<std::string> removed;
    {
        MutexLock const lock(page_mutex_);
        std::erase_if(script_listeners_, [&](auto const& entry) {
            if (entry.second.domain != domain) return false;
            // The key is noted while the entry still exists, since the extension set is keyed by
            // extension and knows nothing of domains.
            removed.push_back(entry.first);
            return true;
        });
        export_listeners_.erase(domain);
    }
    if (removed.empty()) return;
    MutexLock const lock(page_mutex_);
    for (std::string const& extension : removed) script_extensions_.erase(extension);
}

bool FileHandler::insert_export_listener(std::string const& domain, Listener const& record) {
    MutexLock const lock(page_mutex_);
    // False means the domain already has a listener, and that one is left unchanged; it has to be
    // erased before another can take its place.
    return export_listeners_.try_emplace(domain, record).second;
}

bool FileHandler::insert_http_listener(std::string const& domain, Listener const& record) {
    MutexLock const lock(page_mutex_);
    return http_listeners_.try_emplace(domain, record).second;
}

void FileHandler::erase_export_listener(std::string const& domain) {
    MutexLock const lock(page_mutex_);
    export_listeners_.erase(domain);
}

void FileHandler::erase_http_listener(std::string const& domain) {
    MutexLock const lock(page_mutex_);
    http_listeners_.erase(domain);
}

std::optional<Listener> FileHandler::find_export_listener(std::string const& domain) const {
    MutexLock const lock(page_mutex_);
    return find_in(export_listeners_, domain);
}

std::optional<Listener> FileHandler::find_http_listener(std::string const& domain) const {
    MutexLock const lock(page_mutex_);
    return find_in(http_listeners_, domain);
}

// ---- Embedded files

void FileHandler::add_config_resources(std::string const& extension_directory, std::string const& domain,
                                       std::string const& owner) {
    // Names and contents are gathered before cache_mutex_ is taken, so slow disk reads do not hold
    // up requests that need the embedded files or the settings.
    std::vector<std::string> names;
    File::list_directory(names, File::combine(extension_directory, kConfigResourcesFolder), File::kAnyExtension, 0,
                         true);
    std::vector<std::pair<std::string, File::FileContent>> read;
    read.reserve(names.size());
    for (std::string const& path : names) {
        File::FileContent content;
        // A file that does not read is added all the same, with no bytes.
        if (!content.load(path)) content = File::FileContent{};
        // Set after loading, so that a file replaced by empty content still carries its path.
        content.path = path;
        // Only the file's last component enters the name: "ConfigResources/a.js" of domain "shop"
        // becomes "Extensions/shop/a.js".
        read.emplace_back(std::string(kEmbeddedExtensionsFolder) + domain + "/" + File::file_name(path),
                          std::move(content));
    }
    MutexLock const lock(cache_mutex_);
    for (auto& [name, content] : read) {
        auto const [entry, inserted] = embedded_files_.try_emplace(name);
        // A name already present keeps its content, and the caller is only added to its owners.
        // The entry then stays until the last owner is removed.
        if (inserted) entry->second.content = std::move(content);
        entry->second.owners.insert(owner);
    }
}

void FileHandler::remove_config_resources(std::string const& owner) {
    MutexLock const lock(cache_mutex_);
    for (auto entry = embedded_files_.begin(); entry != embedded_files_.end();) {
        // The owner is taken off every entry, the archive's included, but an entry goes only when
        // this call removed its last owner. With owners a and b, removing a leaves the entry and
        // removing b erases it.
        std::set<std::string>& owners = entry->second.owners;
        // The archive's entries stay.
        if (owners.erase(owner) > 0 && owners.empty() && !entry->second.from_archive) {
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
            // advances by itself only in the other branch.
            entry = embedded_files_.erase(entry);
        } else {
            ++entry;
        }
    }
}

File::FileContent FileHandler::embedded_file(char const* name) const {
    if (name != nullptr) {
        MutexLock const lock(cache_mutex_);
        auto const found = embedded_files_.find(std::string_view(name));
        if (found != embedded_files_.end()) return found->second.content;
    }
    File::FileContent missing;
    // The flag is what tells a missing file, or a null name, from an embedded file that is merely
    // empty.
    missing.flags = kEmbeddedFileMissing;
    return missing;
}

ErrorValue FileHandler::embedded_file_data(BinaryView& out, char const* name) const {
    out = BinaryView{};
    if (name == nullptr) return ErrorValue::FILE_NOT_FOUND;
    MutexLock const lock(cache_mutex_);
    auto const found = embedded_files_.find(std::string_view(name));
    if (found == embedded_files_.end()) return ErrorValue::FILE_NOT_FOUND;
    std::vector<uint8_t> const& bytes = found->second.content.data;
    // The view points at the stored bytes and copies nothing, so it is valid only while the entry
    // stays in the map unchanged, which the lock no longer ensures after the return. An empty file
    // gives size 0 and a null pointer, still with SUCCESS.
    out = BinaryView{bytes.size(), bytes.empty() ? nullptr : bytes.data()};
    return ErrorValue::SUCCESS;
}

bool FileHandler::has_embedded_file(std::string const& name) const {
    MutexLock const lock(cache_mutex_);
    return embedded_files_.contains(name);
}

std::optional<std::set<std::string>> FileHandler::embedded_file_owners(std::string const& name) const {
    MutexLock const lock(cache_mutex_);
    auto const found = embedded_files_.find(name);
    // No value means there is no such file; an empty set means a file without owners, as the
    // archive's entries are at first.
    if (found == embedded_files_.end()) return std::nullopt;
    return found->second.owners;
}

std::vector<File::FileContent> FileHandler::package_files() const {
    std::vector<File::FileContent> packages;
    MutexLock const lock(cache_mutex_);
    for (auto const& [name, file] : embedded_files_) {
        // Only the server's own archive: an extension's resources must never be taken for a migration.
        if (file.from_archive && name.ends_with(kPackageSuffix)) packages.push_back(file.content);
    }
    return packages;
}

// ---- Definition file records

File::FileInfo FileHandler::schema_file_info(std::string const& name) {
    MutexLock const lock(cache_mutex_);
    // The first request for a name stores a default record. The caller gets a copy, so changes to
    // it take effect only through set_schema_file_info.
    return schema_files_.try_emplace(name).first->second;
}

void FileHandler::set_schema_file_info(std::string const& name, File::FileInfo const& info) {
    MutexLock const lock(cache_mutex_);
    schema_files_.insert_or_assign(name, info);
}

// ---- Rules

FileRule FileHandler::rules_for(std::string_view path, ConstValueRef list) {
    FileRule rules;
    OrvixWebSrv::evaluate_file_rules(rules, path, list, OrvixWebSrv::CompiledFileRules::process());
    return rules;
}

// Empties the same compiled rules that rules_for evaluates with. They are not held in this
// handler, so the call needs neither of its locks.
void FileHandler::clear_regex_cache() { OrvixWebSrv::CompiledFileRules::process().clear(); }

}  // namespace OrvixSrv
