#pragma once

// The storage extension that keeps every domain's configuration in JSON text files below the storage
// directory: a root directory named after the storage name, one directory per domain, the domain's info file
// DOMAIN.Storage.json ("configVersion", "guid") and one file DOMAIN.Config.NAME.json per configuration.
// People read and edit these files and later runs read what earlier runs wrote, so their names and their
// form (JSON indented with four spaces) do not change.
//
// Values are read from their files lazily and changes are written late: a write without the immediate flag
// only records the configuration's name as pending, under the hash of the request that made it, and the
// flush of that request writes each of its configurations once.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrvExt.h"
#include "storage_entry_points.h"
#include "storage_paths.h"

namespace OrvixTextStorage {

using OrvixSrv::Context;
using OrvixSrv::ErrorValue;
using OrvixSrv::ResultPair;
using OrvixSrv::String;
using OrvixSrv::Value;

// The texts this store answers with; the server shows them to people or matches them.
namespace Texts {
inline constexpr char kFlushBeforeLoad[] = "Failed to flush pending changes before loading configuration.";
inline constexpr char kNewerVersion[] = "The project has been created with a newer version of ";
inline constexpr char kCannotOpen[] = "Unable to open text storage in ";
inline constexpr char kOtherExtension[] = "The domain name is already used with a different extension path.";
inline constexpr char kCannotRead[] = "Unable to read ";
}  // namespace Texts

// The version a domain is expected at before a load told the store otherwise.
inline constexpr char kNoVersion[] = "0.0.0.0";

// What the store holds of one domain. Every name in these sets is a configuration name.
struct StoredDomain {
    std::string guid;
    // The configuration version the server expects (set by load_domain); stored versions are checked
    // against it.
    std::string version = kNoVersion;
    // Configurations this process loaded or wrote; only these are ever removed.
    std::set<std::string> known;
    // The cached value of each configuration in use; not used while the name is in `unloaded`.
    std::map<std::string, Value> values;
    // Changed in the cache and not yet in the file.
    std::set<std::string> pending;
    // The pending configurations changed under each request, by the request's hash.
    std::map<uint32_t, std::set<std::string>> pending_by_request;
    // The file holds the configuration's current content; read it again before the cache is used.
    std::set<std::string> unloaded;
};

using OrvixSrv::StorageEntry::is_storable_name;

class OrvixTextStorage final : public OrvixSrv::StorageEntry::StorageBase {
public:
    explicit OrvixTextStorage(OrvixSrv::IOrvixSrvExtHost* host);
    // Pending changes are lost; the server calls on_shutdown first.
    ~OrvixTextStorage() override;

    ResultPair load_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                           char const* version, uint32_t flags) override;
    ErrorValue open(Context const& context, char const* directory, char const* name) override;
    String domain_version(Context const& context) override;
    ResultPair write_values(Context const& context, char const* guid, char const* configuration, char const* version,
                            char const* path, Value* value, uint32_t flags) override;
    ErrorValue flush(Context const& context) override;
    ErrorValue backup(Context const& context, char const* backup_name) override;
    ResultPair remove_configuration(Context const& context, char const* guid, char const* configuration) override;
    ErrorValue release_domain(Context const& context) override;
    ResultPair read_domain(Context const& context, char const* guid, char const* configuration, Value* out,
                           uint32_t flags) override;
    Value list_configurations(int only_loaded) override;

    ErrorValue on_shutdown(Context const& context) override;

private:
    struct DomainPaths {
        std::string directory;  // ends with the separator
        std::string file_name;
    };

    // The directory of the domain and the name of its file of this kind ("Config") and configuration.
    DomainPaths domain_paths(std::string const& domain, std::string_view kind, std::string const& configuration) const
        REQUIRES(mutex_);
    std::string domain_directory(std::string const& domain) const REQUIRES(mutex_);
    std::string info_file(std::string const& domain) const REQUIRES(mutex_);

    // The cached value of the configuration, read from its file first when it is unloaded; null when the
    // file cannot be read or parsed.
    Value* configuration_value(std::string const& domain, std::string const& configuration) REQUIRES(mutex_);
    bool write_configuration_file(std::string const& domain, std::string const& configuration, StoredDomain& stored)
        REQUIRES(mutex_);
    ResultPair write_storage_info(std::string const& domain, std::string const& version, std::string const& guid)
        REQUIRES(mutex_);
    ErrorValue flush_domain(std::string const& domain) REQUIRES(mutex_);
    ErrorValue flush_request(std::string const& domain, uint32_t hash) REQUIRES(mutex_);
    ErrorValue flush_all() REQUIRES(mutex_);
    void delete_domain_files(std::string const& directory, std::string const& domain) REQUIRES(mutex_);
    ResultPair read_configuration(std::string const& domain, std::string const& guid, std::string const& configuration,
                                  Value& out, uint32_t flags, bool after_guid_change) REQUIRES(mutex_);
    // Removes the configuration's files as remove_configuration does; false when the emptied domain
    // directory could not be removed.
    bool remove_configuration_files(std::string const& domain, std::string const& configuration, bool with_info)
        REQUIRES(mutex_);

    OrvixSrv::Mutex mutex_;
    // Set by open, which the server calls before anything else; read under the mutex afterwards.
    std::string directory_ GUARDED_BY(mutex_);
    std::string storage_name_ GUARDED_BY(mutex_);
    std::string root_ GUARDED_BY(mutex_);
    // By domain name, in byte order.
    std::map<std::string, StoredDomain> domains_ GUARDED_BY(mutex_);
};

}  // namespace OrvixTextStorage
