// The text store's reading and changing operations: loads and reads with the version and guid checks of
// the info file, writes through the apply rules, the listing of stored configurations, backups and the
// removal of configurations.

#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/error_values.h"
#include "Helper/file.h"
#include "Helper/json_text.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "OrvixSrv/Views.h"
#include "apply_rules.h"
#include "text_storage.h"

namespace OrvixTextStorage {

namespace File = OrvixSrv::File;
namespace Json = OrvixSrv::Json;
using OrvixSrv::MutexLock;

namespace {

// Building a std::string from a null pointer is undefined, so the char const* arguments pass
// through here. Null and empty are then the same thing: a null guid in write_values skips the
// owner check just as an empty one does.
std::string text_of(char const* text) { return text != nullptr ? text : ""; }

// Both types that hold members count. An array or a plain value at the root of the info file has
// no version or guid to read.
bool is_object(OrvixSrv::ConstValueRef value) {
    return value.type() == OrvixSrv::ValueType::Map || value.type() == OrvixSrv::ValueType::Struct;
}

// The stored version compared with the expected one.
constexpr int kVersionLower = 0;
// read_configuration passes the expected version first, so higher means that the files are older
// than the extension and lower that they are newer. A result other than these two counts as equal
// versions.
constexpr int kVersionHigher = 2;

}  // namespace

// ---- Reads

ResultPair OrvixTextStorage::read_configuration(std::string const& domain, std::string const& guid,
                                                std::string const& configuration, Value& out, uint32_t flags,
                                                bool after_guid_change) {
    // Cached changes go to disk first, or the file would give back a state older than the last
    // write. A failed flush matters only if this very configuration is still pending; trouble with
    // another one does not stop the read. The caller must hold mutex_, because domains_ is used
    // here without locking.
    if (flush_domain(domain) != ErrorValue::SUCCESS) {
        auto const found = domains_.find(domain);
        if (found != domains_.end() && found->second.pending.count(configuration) != 0) {
            return ResultPair(ErrorValue::STORAGE_WRITE, Texts::kFlushBeforeLoad);
        }
    }
    DomainPaths const paths = domain_paths(domain, "Config", configuration);
    std::string const path = paths.directory + paths.file_name;
    std::string text;
    if (!File::read_text_file(text, path)) {
        return ErrorValue::STORAGE_FILE_NOT_FOUND;
    }
    // Parsing goes into a local value, and out is set only after the version and guid checks, so a
    // refused read leaves the caller's value as it was.
    Value parsed;
    ResultPair parse_result = Json::parse_into(text, parsed, path);
    if (parse_result.result() != ErrorValue::SUCCESS) {
        return parse_result;
    }
    std::string info_text;
    if (!File::read_text_file(info_text, info_file(domain))) {
        return ErrorValue::STORAGE_VERSION;
    }

    std::string stored_version;
    Value info;
    if (Json::parse_into(info_text, info, info_file(domain)).result() != ErrorValue::SUCCESS) {
        // Info nobody can read is taken as written by an older version: the configuration is upgraded.
        flags |= OrvixSrv::kStorageLoadServerSupplied;
    } else if (is_object(info) && info["configVersion"].type() == OrvixSrv::ValueType::String) {
        // A stored guid that is absent or not a string skips the owner check; the version check
        // below still applies.
        OrvixSrv::ConstValueRef const stored_guid = info["guid"];
        if (stored_guid.type() == OrvixSrv::ValueType::String && guid != stored_guid.get_string()) {
            // The files belong to another extension of the same domain name: they go, and the domain
            // starts afresh for this one, keeping the version its load recorded.
            std::string version = kNoVersion;
            // Copied before the deletion, because the entry is filled anew afterwards and the
            // repeated read compares against this version.
            if (auto const found = domains_.find(domain); found != domains_.end()) {
                version = found->second.version;
            }
            if (after_guid_change) {
                // The files could not be deleted: never hand another extension's data over.
                return ErrorValue::STORAGE;
            }
            delete_domain_files(paths.directory, domain);
            StoredDomain& fresh = domains_[domain];
            fresh.guid = guid;
            fresh.version = version;
            // With the files gone, the repeat ends in STORAGE_FILE_NOT_FOUND, the same answer a
            // new domain gets. Should the old files still be there with the foreign guid, the
            // final true makes it return STORAGE, so the recursion goes one level deep at most.
            return read_configuration(domain, guid, configuration, out, flags, true);
        }
        stored_version = info["configVersion"].get_string();
        std::string const& expected = domains_[domain].version;
        // Example: expected 2.1 and stored 2.0 gives higher and asks for an upgrade; expected 2.0
        // and stored 2.1 gives lower and is refused. kStorageLoadAfterUpgrade is tested before the
        // lower case, so with it set even newer files are loaded, as an upgrade.
        int const order = OrvixSrv::Strings::compare_versions(expected.c_str(), stored_version.c_str());
        if (order == kVersionHigher || (flags & OrvixSrv::kStorageLoadAfterUpgrade) != 0) {
            flags |= OrvixSrv::kStorageLoadServerSupplied;
        } else if (order == kVersionLower) {
            return ResultPair(ErrorValue::STORAGE, std::string(Texts::kNewerVersion) + domain + ".");
        } else {
            // Equal versions need no upgrade, so a server-supplied bit sent by the caller is
            // cleared and the result below is SUCCESS. The flags are a by-value copy, so the
            // caller's own variable keeps the bit.
            flags &= ~OrvixSrv::kStorageLoadServerSupplied;
        }
    }

    out = std::move(parsed);
    StoredDomain& stored = domains_[domain];
    // The parsed tree goes to the caller and the cache keeps just a null under this name.
    // Membership in unloaded tells the two meanings of that null apart: content that is still only
    // in the file, or a real empty start for an upgrade.
    stored.values[configuration] = Value();
    stored.known.insert(configuration);
    bool const upgrade = (flags & OrvixSrv::kStorageLoadServerSupplied) != 0;
    if (upgrade) {
        // The upgraded configuration is written back whole next, starting from a null value.
        stored.unloaded.erase(configuration);
    } else {
        stored.unloaded.insert(configuration);
    }
    // The text of the result is the version from the info file; it is empty if the info could not
    // be parsed or held no configVersion string.
    return ResultPair(upgrade ? ErrorValue::UPGRADE : ErrorValue::SUCCESS, stored_version);
}

ResultPair OrvixTextStorage::load_domain(Context const& context, char const* guid, char const* configuration,
                                         Value* out, char const* version, uint32_t flags) {
    std::string const domain = context.domain();
    std::string const name = text_of(configuration);
    if (out == nullptr || !is_storable_name(domain) || !is_storable_name(name)) {
        return ErrorValue::INVALID_PARAMETER;
    }
    {
        MutexLock lock(mutex_);
        // Recorded before the read, because read_configuration takes the expected version from
        // this entry and not from an argument.
        StoredDomain& stored = domains_[domain];
        stored.guid = text_of(guid);
        stored.version = text_of(version);
    }
    MutexLock lock(mutex_);
    ResultPair result = read_configuration(domain, text_of(guid), name, *out, flags, false);
    if ((flags & OrvixSrv::kStorageLoadServerSupplied) != 0 && result.result() != ErrorValue::STORAGE_FILE_NOT_FOUND) {
        result.set_result(ErrorValue::UPGRADE);
    }
    return result;
}

ResultPair OrvixTextStorage::read_domain(Context const& context, char const* guid, char const* configuration,
                                         Value* out, uint32_t flags) {
    std::string const domain = context.domain();
    std::string const name = text_of(configuration);
    if (out == nullptr || !is_storable_name(domain) || !is_storable_name(name)) {
        return ErrorValue::INVALID_PARAMETER;
    }
    // Unlike load_domain, nothing is recorded before the read: the files are compared with the
    // version already held in domains_.
    MutexLock lock(mutex_);
    return read_configuration(domain, text_of(guid), name, *out, flags, false);
}

String OrvixTextStorage::domain_version(Context const& context) {
    std::string const domain = context.domain();
    if (!is_storable_name(domain)) {
        return String(kNoVersion);
    }
    MutexLock lock(mutex_);
    return String(domains_[domain].version.c_str());
}

// ---- Writes

ResultPair OrvixTextStorage::write_values(Context const& context, char const* guid, char const* configuration,
                                          char const* version, char const* path, Value* value, uint32_t flags) {
    std::string const domain = context.domain();
    std::string const name = text_of(configuration);
    if (value == nullptr || !is_storable_name(domain) || !is_storable_name(name)) {
        return ErrorValue::INVALID_PARAMETER;
    }
    std::string root;
    std::string directory;
    {
        // The paths are copied under the lock and the directories are made without it, so slow
        // file work does not hold up other requests.
        MutexLock lock(mutex_);
        root = root_;
        directory = domain_directory(domain);
    }
    File::create_directory(root, File::kPrivateDirectoryMode);
    File::create_directory(directory, File::kPrivateDirectoryMode);
    // The results of both create calls are ignored, since the directories may exist already; this
    // test alone decides whether there is a place to write to.
    if (!File::is_directory(directory)) {
        return ResultPair(ErrorValue::STORAGE, std::string(Texts::kCannotOpen) + directory);
    }

    MutexLock lock(mutex_);
    std::string const guid_text = text_of(guid);
    // A domain met for the first time takes the guid of this writer. After that a different guid
    // is refused, so two extensions with the same domain name cannot mix their values.
    if (!guid_text.empty()) {
        auto const found = domains_.find(domain);
        if (found == domains_.end()) {
            domains_[domain].guid = guid_text;
        } else if (found->second.guid != guid_text) {
            return ResultPair(ErrorValue::STORAGE, Texts::kOtherExtension);
        }
    }
    // Without a current value the write has to stop: starting from an empty one would later
    // replace the whole stored configuration with this single change.
    Value* const current = configuration_value(domain, name);
    if (current == nullptr) {
        DomainPaths const paths = domain_paths(domain, "Config", name);
        return ResultPair(ErrorValue::STORAGE_LOAD,
                          std::string(Texts::kCannotRead) + paths.directory + paths.file_name);
    }
    // The change is made in the cached value itself. Unchanged returns before anything is marked
    // as pending, so writing an equal value again causes no file write.
    switch (apply_value(*current, *value, text_of(path), flags)) {
    case ApplyOutcome::Unchanged: return ErrorValue::SUCCESS;
    case ApplyOutcome::Failed: return ErrorValue::STORAGE;
    case ApplyOutcome::Changed: break;
    }
    StoredDomain& stored = domains_[domain];
    // Without the immediate flag the file is left to a later flush. The name is noted for the
    // domain and also under the hash of the request's context, and a removal has to clear it from
    // both places.
    if ((flags & OrvixSrv::kStorageWriteImmediate) == 0) {
        stored.pending.insert(name);
        stored.pending_by_request[context.hash()].insert(name);
        return ErrorValue::SUCCESS;
    }
    if (!write_configuration_file(domain, name, stored)) {
        // The cache holds the change the file does not: the next flush of this request or of the domain
        // writes it.
        stored.pending.insert(name);
        stored.pending_by_request[context.hash()].insert(name);
        return ErrorValue::STORAGE_WRITE;
    }
    // The info file follows its configuration file; without it read_configuration would answer
    // STORAGE_VERSION.
    if (write_storage_info(domain, text_of(version), guid_text).result() != ErrorValue::SUCCESS) {
        return ErrorValue::STORAGE_WRITE;
    }
    return ErrorValue::SUCCESS;
}

// ---- Listing

Value OrvixTextStorage::list_configurations(int only_loaded) {
    std::set<std::string> loaded;
    std::string root;
    {
        MutexLock lock(mutex_);
        for (auto const& [name, stored] : domains_) {
            loaded.insert(name);
        }
        root = root_;
    }
    // The disk is scanned without the lock: a listing never holds up the writers.
    std::set<std::string> names;
    std::vector<std::string> entries;
    File::list_directory(entries, root, File::kAnyExtension, File::kListDirectories, true);
    for (std::string const& entry : entries) {
        if (!File::directory_exists(entry)) {
            continue;
        }
        std::string const domain = File::file_name(File::without_trailing_separators(entry));
        // Only the value 1 limits the list to domains with an entry in memory.
        if (only_loaded == 1 && loaded.count(domain) == 0) {
            continue;
        }
        std::string const prefix = domain + ".Config.";
        constexpr std::string_view kSuffix = ".json";
        std::vector<std::string> files;
        File::list_directory(files, entry, "json", 0, true);
        for (std::string const& file : files) {
            std::string const file_name = File::file_name(file);
            // Example: for domain Foo the file Foo.Config.Default.json has 23 characters, the
            // prefix 11 and the suffix 5, which leaves the 7 of Default. A file with nothing
            // between prefix and suffix is dropped by the size test, which also keeps the
            // subtraction below from wrapping.
            if (file_name.size() <= prefix.size() + kSuffix.size() ||
                file_name.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            names.insert(file_name.substr(prefix.size(), file_name.size() - prefix.size() - kSuffix.size()));
        }
    }
    Value list;
    OrvixSrv::VectorView const elements = list.ensure_vector();
    // The default configuration comes first and is listed even if it has no file; the loop skips
    // it so that it does not appear twice. The others follow in the sorted order of the set, and a
    // name used by several domains appears once.
    elements << Value(OrvixSrv::kDefaultConfiguration);
    for (std::string const& name : names) {
        if (name != OrvixSrv::kDefaultConfiguration) {
            elements << Value(name.c_str());
        }
    }
    return list;
}

// ---- Backup

ErrorValue OrvixTextStorage::backup(Context const& context, char const* backup_name) {
    std::string const domain = context.domain();
    std::string const backup = text_of(backup_name);
    if (!is_storable_name(domain) || !is_storable_name(backup)) {
        return ErrorValue::INVALID_PARAMETER;
    }
    // Held until the last file is copied, so that no write through this store falls between the
    // copies of the configurations and the info file.
    MutexLock lock(mutex_);
    // The backup is made from the files, so pending changes must reach them first.
    if (flush_domain(domain) != ErrorValue::SUCCESS) {
        return ErrorValue::STORAGE_WRITE;
    }
    if (domains_.count(domain) == 0) {
        return ErrorValue::SUCCESS;
    }
    std::string target = backup + "." + storage_name_;
    if (!directory_.empty()) {
        target = File::combine(directory_, target);
    }
    if (File::create_directory(target, File::kPrivateDirectoryMode) == File::kDirectoryFailed) {
        return ErrorValue::STORAGE_BACKUP;
    }
    target = File::combine(target, domain);
    if (File::create_directory(target, File::kPrivateDirectoryMode) == File::kDirectoryFailed) {
        return ErrorValue::STORAGE_BACKUP;
    }
    std::string const config_prefix = domain + ".Config.";
    std::string const info_name = domain + ".Storage.json";
    std::vector<std::string> files;
    File::list_directory(files, domain_directory(domain), "json", 0, true);
    for (std::string const& file : files) {
        std::string const name = File::file_name(file);
        // For domain Foo this takes names that start with Foo.Config. and the exact name
        // Foo.Storage.json; other json files in the directory are passed over.
        if (name.compare(0, config_prefix.size(), config_prefix) != 0 && name != info_name) {
            continue;
        }
        if (!File::copy_directory(file, File::combine(target, name), {})) {
            return ErrorValue::STORAGE_BACKUP;
        }
    }
    return ErrorValue::SUCCESS;
}

// ---- Removal

bool OrvixTextStorage::remove_configuration_files(std::string const& domain, std::string const& configuration,
                                                  bool with_info) {
    DomainPaths const paths = domain_paths(domain, "Config", configuration);
    std::string const info_name = domain + ".Storage.json";
    std::vector<std::string> entries;
    // Subdirectories are listed too, so that a foreign entry of either kind counts below and keeps
    // the directory in place.
    File::list_directory(entries, paths.directory, File::kAnyExtension, File::kListDirectories, true);
    std::size_t count = 0;
    for (std::string const& entry : entries) {
        std::string const name = File::file_name(entry);
        if (name == paths.file_name || (with_info && name == info_name)) {
            File::delete_file(entry, 0);
            ++count;
        }
    }
    // Example: everything is removed from a directory with configurations A and B and the info
    // file. The first call deletes A and the info, 2 of 3 entries, and leaves the directory; the
    // second deletes B, 1 of 1, and removes it.
    if (count != 0 && count == entries.size()) {
        int error = 0;
        if (!File::remove_directory(paths.directory, 0, error)) {
            return false;
        }
    }
    StoredDomain& stored = domains_[domain];
    // The pending marks go together with the value, or a later flush would still try to write the
    // removed configuration.
    stored.pending.erase(configuration);
    for (auto& [hash, names] : stored.pending_by_request) {
        names.erase(configuration);
    }
    stored.values.erase(configuration);
    stored.unloaded.erase(configuration);
    stored.known.erase(configuration);
    return true;
}

ResultPair OrvixTextStorage::remove_configuration(Context const& context, char const* guid, char const* configuration) {
    std::string const domain = context.domain();
    std::string const guid_text = text_of(guid);
    std::string const name = text_of(configuration);
    if (!is_storable_name(domain) || (!name.empty() && !is_storable_name(name))) {
        return ErrorValue::INVALID_PARAMETER;
    }
    bool const remove_all = guid_text.empty() || name.empty();
    MutexLock lock(mutex_);
    // The names are collected first, because the second loop erases entries of domains_ and must
    // not do so while iterating over it.
    std::vector<std::string> handled;
    for (auto const& [domain_name, stored] : domains_) {
        if (remove_all || (domain_name == domain && stored.guid == guid_text)) {
            handled.push_back(domain_name);
        }
    }
    for (std::string const& domain_name : handled) {
        // This is a copy, since remove_configuration_files erases names from the very set that is
        // walked through.
        std::set<std::string> const known = domains_[domain_name].known;
        for (std::string const& known_name : known) {
            if (!remove_all && known_name != name) {
                continue;
            }
            if (!remove_configuration_files(domain_name, known_name, remove_all)) {
                return ErrorValue::STORAGE_WRITE;
            }
        }
        // While other configurations of the domain are known, the entry stays and keeps its guid
        // and version.
        if (domains_[domain_name].known.empty()) {
            domains_.erase(domain_name);
        }
    }
    // The store's own root goes when nothing is left in it; the storage directory around it is not the
    // store's to remove.
    std::vector<std::string> left;
    File::list_directory(left, root_, File::kAnyExtension, File::kListDirectories, true);
    if (left.empty() && File::is_directory(root_)) {
        File::remove_directory(root_, 0);
    }
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixTextStorage
