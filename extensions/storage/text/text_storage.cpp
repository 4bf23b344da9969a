// The text store's object, its files and its pending changes: the entry points, open, the readers and
// writers of the configuration and info files, and the flushes behind flush, release_domain and shutdown.

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/file_system.h"
#include "Helper/json_text.h"
#include "Helper/path_text.h"
#include "text_storage.h"

namespace OrvixTextStorage {

namespace File = OrvixSrv::File;
namespace Json = OrvixSrv::Json;
using OrvixSrv::MutexLock;

namespace {

// A file that nobody may write (the read-only attribute) is given write permission for its owner, so that
// a configuration someone protected by hand is still written; a failure shows in the write that follows.
void clear_read_only(std::string const& path) {
    File::FileInfo const info = File::file_info(path);
    if (info.kind == File::kKindMissing || (info.attributes & File::kAttributeReadOnly) == 0) {
        return;
    }
    std::shared_ptr<File::FileSystem> const file_system = File::current_file_system();
    int const descriptor = file_system->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (descriptor < 0) {
        return;
    }
    // The type check and the mode change go through one descriptor, so both act on the same file
    // even if the path is renamed meanwhile. The other permission bits are kept: 0444 becomes
    // 0644.
    struct stat status {};
    if (file_system->fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        file_system->fchmod(descriptor, (status.st_mode & 07777) | S_IWUSR);
    }
    file_system->close(descriptor);
}

}  // namespace

OrvixTextStorage::OrvixTextStorage(OrvixSrv::IOrvixSrvExtHost* host) : StorageBase(host) {}

OrvixTextStorage::~OrvixTextStorage() = default;

// ---- Paths

std::string OrvixTextStorage::domain_directory(std::string const& domain) const {
    // The trailing separator is part of the result, because info_file and the users of DomainPaths
    // append a file name directly.
    return File::combine(root_, domain) + File::kSeparator;
}

// The file name repeats the domain: domain "shop", kind "Config" and configuration "Main" give
// "shop.Config.Main.json" in the directory of "shop".
OrvixTextStorage::DomainPaths OrvixTextStorage::domain_paths(std::string const& domain, std::string_view kind,
                                                             std::string const& configuration) const {
    std::string name = domain;
    name.append(".").append(kind).append(".").append(configuration).append(".json");
    return {domain_directory(domain), std::move(name)};
}

std::string OrvixTextStorage::info_file(std::string const& domain) const {
    return domain_directory(domain) + domain + ".Storage.json";
}

// ---- open

ErrorValue OrvixTextStorage::open(Context const& context, char const* directory, char const* name) {
    std::string const domain = context.domain();
    if (directory == nullptr || name == nullptr || !is_storable_name(domain)) {
        return ErrorValue::INVALID_PARAMETER;
    }
    // A copy made under the mutex, since root_ may only be read while it is held; the directory
    // checks below run after the lock is released.
    std::string domain_path;
    {
        MutexLock lock(mutex_);
        directory_ = directory;
        storage_name_ = name;
        root_ = File::combine(directory_, storage_name_);
        domain_path = domain_directory(domain);
        // The result is not examined, as the root normally exists from an earlier run. A root that
        // could not be made shows in the final check of the domain directory.
        File::create_directory(root_, File::kPrivateDirectoryMode);
    }
    // One level at a time: a missing parent of the root is not made here.
    bool created = false;
    if (!File::is_directory(domain_path)) {
        // True only when this call made the directory itself; that alone is answered with
        // FIRST_INIT.
        created = File::create_directory(domain_path, File::kPrivateDirectoryMode) == File::kDirectoryCreated;
    }
    // The state on disk decides, not the result of the creation, so a directory that another
    // process made in between is accepted.
    if (!File::is_directory(domain_path)) {
        return ErrorValue::STORAGE_CREATE;
    }
    return created ? ErrorValue::FIRST_INIT : ErrorValue::SUCCESS;
}

// ---- Files

Value* OrvixTextStorage::configuration_value(std::string const& domain, std::string const& configuration) {
    // Both lookups insert when the key is missing, so asking for an unknown name creates an empty
    // entry and returns it. Only a name in `unloaded` leads to a file read. The returned pointer
    // stays good while other entries are added, because map nodes do not move, but not after the
    // domain is erased.
    StoredDomain& stored = domains_[domain];
    Value& cached = stored.values[configuration];
    if (stored.unloaded.count(configuration) == 0) {
        return &cached;
    }
    DomainPaths const paths = domain_paths(domain, "Config", configuration);
    std::string const path = paths.directory + paths.file_name;
    std::string text;
    if (!File::read_text_file(text, path) || text.empty()) {
        return nullptr;
    }
    // Parsed into a separate value, so that bad text leaves the cached one untouched. On each
    // failure the name also stays in `unloaded`, and the next call tries the file again.
    Value parsed;
    if (Json::parse_into(text, parsed, path).result() != ErrorValue::SUCCESS) {
        return nullptr;
    }
    cached = std::move(parsed);
    stored.unloaded.erase(configuration);
    return &cached;
}

bool OrvixTextStorage::write_configuration_file(std::string const& domain, std::string const& configuration,
                                                StoredDomain& stored) {
    // `stored` must be the entry of `domain`, since this call finds the value by name. The text is
    // encoded in full before the file is touched, so a value that cannot be encoded leaves the
    // file as it was.
    Value const* const value = configuration_value(domain, configuration);
    if (value == nullptr) {
        return false;
    }
    std::string text;
    if (Json::encode(*value, text, true).result() != ErrorValue::SUCCESS) {
        return false;
    }
    stored.known.insert(configuration);
    DomainPaths const paths = domain_paths(domain, "Config", configuration);
    std::string const path = paths.directory + paths.file_name;
    clear_read_only(path);
    // Written beside the file and renamed over it: a crash or a full disk leaves the old content whole.
    return File::write_file(text, path, File::kModeWrite, File::kPrivateFileMode);
}

// Builds the info file from nothing but these two members; whatever else an existing file held is
// not carried over. An encoding error is returned as it came, a failed write as STORAGE_WRITE.
ResultPair OrvixTextStorage::write_storage_info(std::string const& domain, std::string const& version,
                                                std::string const& guid) {
    Value info;
    OrvixSrv::ObjectView const members = info.ensure_object();
    members.insert("configVersion", version.c_str());
    members.insert("guid", guid.c_str());
    std::string text;
    ResultPair encoded = Json::encode(info, text, true);
    if (encoded.result() != ErrorValue::SUCCESS) {
        return encoded;
    }
    if (!File::write_file(text, info_file(domain), File::kModeWrite, File::kPrivateFileMode)) {
        return ErrorValue::STORAGE_WRITE;
    }
    return ErrorValue::SUCCESS;
}

void OrvixTextStorage::delete_domain_files(std::string const& directory, std::string const& domain) {
    std::vector<std::string> files;
    File::list_directory(files, directory, "json", 0, true);
    for (std::string const& file : files) {
        File::delete_file(file, 0);
    }
    // The cached values and the pending names go with the files, so no later flush writes them
    // back. References to this domain's StoredDomain are invalid from here on.
    domains_.erase(domain);
}

// ---- Pending changes

ErrorValue OrvixTextStorage::flush_domain(std::string const& domain) {
    auto const found = domains_.find(domain);
    if (found == domains_.end()) {
        return ErrorValue::SUCCESS;
    }
    StoredDomain& stored = found->second;
    bool failed = false;
    // A copy, because names are erased from `pending` inside the loop. A name whose write fails
    // stays there for a later flush of the domain, and the loop goes on with the others.
    std::set<std::string> const names = stored.pending;
    for (std::string const& name : names) {
        if (write_configuration_file(domain, name, stored)) {
            stored.pending.erase(name);
        } else {
            failed = true;
        }
    }
    // Each pending name has had its attempt, so the grouping by request is dropped as a whole.
    stored.pending_by_request.clear();
    return failed ? ErrorValue::STORAGE_WRITE : ErrorValue::SUCCESS;
}

ErrorValue OrvixTextStorage::flush_request(std::string const& domain, uint32_t hash) {
    auto const found = domains_.find(domain);
    if (found == domains_.end()) {
        return ErrorValue::SUCCESS;
    }
    StoredDomain& stored = found->second;
    auto const request = stored.pending_by_request.find(hash);
    if (request == stored.pending_by_request.end()) {
        return ErrorValue::SUCCESS;
    }
    bool failed = false;
    // A copy is required: the inner loop below also erases from this request's own set, which
    // would invalidate an iterator over it.
    std::set<std::string> const names = request->second;
    for (std::string const& name : names) {
        if (!write_configuration_file(domain, name, stored)) {
            failed = true;
            continue;
        }
        // Written once for every request that changed it: the other requests' flushes find it gone.
        stored.pending.erase(name);
        // The file now holds the cached value with the changes of all requests. If requests 7 and
        // 9 both changed "Main", the flush of 7 writes it and takes the name from both sets; the
        // flush of 9 then has nothing to write and succeeds. Only names are erased here, never map
        // entries, so `request` stays valid.
        for (auto& [other_hash, other_names] : stored.pending_by_request) {
            other_names.erase(name);
        }
    }
    // Names that failed are still in the set, which keeps the entry so that the next flush of this
    // request tries them again.
    if (request->second.empty()) {
        stored.pending_by_request.erase(request);
    }
    return failed ? ErrorValue::STORAGE_WRITE : ErrorValue::SUCCESS;
}

ErrorValue OrvixTextStorage::flush_all() {
    bool failed = false;
    std::vector<std::string> names;
    for (auto const& [name, stored] : domains_) {
        names.push_back(name);
    }
    for (std::string const& name : names) {
        // The call stands left of the ||, so every domain is flushed even after an earlier one
        // failed.
        failed = flush_domain(name) != ErrorValue::SUCCESS || failed;
    }
    return failed ? ErrorValue::STORAGE_WRITE : ErrorValue::SUCCESS;
}

ErrorValue OrvixTextStorage::flush(Context const& context) {
    MutexLock lock(mutex_);
    // Writes only what the calling request changed, chosen by its hash; pending changes of other
    // requests to other configurations stay in the cache.
    return flush_request(context.domain(), context.hash());
}

ErrorValue OrvixTextStorage::release_domain(Context const& context) {
    MutexLock lock(mutex_);
    std::string const domain = context.domain();
    // The flush has to come before the erase, which discards the cached values it writes from. The
    // domain is dropped even if the flush failed, so the returned result is the caller's only sign
    // of that.
    ErrorValue const result = flush_domain(domain);
    domains_.erase(domain);
    return result;
}

// The server stops after this; a configuration that could not be written is reported, so that the stop
// does not pass a lost change off as stored.
ErrorValue OrvixTextStorage::on_shutdown(Context const&) {
    MutexLock lock(mutex_);
    ErrorValue const result = flush_all();
    domains_.clear();
    return result;
}

}  // namespace OrvixTextStorage

ORVIX_STORAGE_ENTRY_POINTS(OrvixTextStorage::OrvixTextStorage)
