#pragma once

// The host's registry of domains: for every configured or remote domain name its object, its load status
// and its last load result. The server's own domain has no entry; the registry holds it beside the map.
// Every map access happens under the registry mutex; domain objects are used after it is released.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/ResultPair.h"
#include "config/domain.h"
#include "config/domain_lookup.h"
#include "config/listener.h"
#include "host/host_extension.h"

namespace OrvixSrv {

// The registry's view of a domain name, apart from the domain object's own state.
enum class DomainEntryStatus : int32_t {
    Unset = 0,    // a lookup created the entry and nobody has written it
    Online = 1,   // loaded and initialised
    Offline = 2,  // no domain object: disabled, failed or unloaded
    Pending = 3,  // a load or unload of the name is running
};

// The GUID of the server's own domain, wherever it is asked for.
inline constexpr char kServerDomainGuid[] = "5D1F0A7E-3B92-4C6E-9A41-7F2E8B0C6D13";
// The GUID of a domain whose manifest gives none.
inline constexpr char kEmptyGuid[] = "00000000-0000-0000-0000-000000000000";
// Listeners of every remote domain are filed under this key.
inline constexpr char kRemoteServerListenerKey[] = "__REMOTESERVER";

struct DomainEntry {
    // NAME and PATH of the EXTENSIONS entry, as configured.
    std::string extension_name;
    std::string path;
    // The manifest's "guid".
    std::string guid;
    // The last load's result; an Offline entry after a failure carries the failure.
    ResultPair result;
    DomainEntryStatus status = DomainEntryStatus::Unset;
    // Set for Online entries and for Pending entries of a load.
    std::shared_ptr<IDomain> domain;
    // Where the domain's alarm notifications and temporary-event work run one at a time; made with the entry.
    std::shared_ptr<StrandWithKeepalive> strand;
    // Identifies the current instance of the domain's temporary events.
    std::string instance_id;
};

class DomainRegistry final : public IDomainLookup {
public:
    using Map = std::map<std::string, DomainEntry>;

    // Throws std::invalid_argument for a null own domain or pool context.
    DomainRegistry(std::shared_ptr<HostExtension> own_domain, std::shared_ptr<boost::asio::io_context> pool_context);
    DomainRegistry(DomainRegistry const&) = delete;
    DomainRegistry& operator=(DomainRegistry const&) = delete;

    // For callers that write the map through the REQUIRES operations below.
    Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
    std::shared_ptr<HostExtension> const& own_domain() const noexcept { return own_domain_; }

    // "OrvixSrv": the own domain; else the entry's object, null without an entry or an object.
    std::shared_ptr<IDomain> get_domain(char const* name) const override EXCLUDES(mutex_);
    // A copy of the entry only while it is Offline.
    std::optional<DomainEntry> get_loaded_domain_entry(char const* name) const EXCLUDES(mutex_);
    // "OrvixSrv": the server's GUID; none for an unknown name; else the entry's, the empty GUID when unset.
    std::optional<std::string> get_extension_guid(std::string const& name) const EXCLUDES(mutex_);
    // The entry's extension name; empty for "OrvixSrv" and unknown names.
    std::string get_domain_key(char const* name) const EXCLUDES(mutex_);
    // The key the listener registry files the domain's listeners under.
    std::string listener_key_for_domain(char const* name) const EXCLUDES(mutex_);
    // In map order; "OrvixSrv" is not among them.
    std::vector<std::string> list_domain_names() const EXCLUDES(mutex_);

    // Finds the entry or inserts a default one.
    DomainEntry& domain_entry(std::string const& name) REQUIRES(mutex_);
    // Replaces the entry's fields, keeping its strand; keeps its instance id only when the new status is
    // Online or unchanged, else gives it a new one. The old domain object may be destroyed here, under the
    // mutex.
    void upsert_domain_entry(std::string const& name, DomainEntry entry) REQUIRES(mutex_);
    // For an existing entry only; Offline also releases its domain object.
    void set_domain_entry_status(std::string const& name, DomainEntryStatus status) EXCLUDES(mutex_);
    // Registers a remote domain, unless the name already has a domain object.
    void add_remote_domain(std::string const& name) EXCLUDES(mutex_);

    void erase(std::string const& name) REQUIRES(mutex_);
    Map::iterator erase(Map::const_iterator position) REQUIRES(mutex_);
    // For walks over the entries under the mutex.
    Map& entries() REQUIRES(mutex_) { return entries_; }
    void clear() EXCLUDES(mutex_);

private:
    Map::iterator find_or_insert(std::string const& name) REQUIRES(mutex_);

    mutable Mutex mutex_;
    Map entries_ GUARDED_BY(mutex_);
    std::shared_ptr<HostExtension> const own_domain_;
    std::shared_ptr<boost::asio::io_context> const pool_context_;
};

}  // namespace OrvixSrv
