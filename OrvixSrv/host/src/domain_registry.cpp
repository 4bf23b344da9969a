/*
 * Keeps a map from domain name to entry: the domain object, its status, its strand and its
 * instance id. The server's own domain is held beside the map, so several lookups answer for it
 * without taking the mutex. Lookups lock for themselves and hand out copies, whereas
 * find_or_insert, domain_entry, upsert_domain_entry and both erase overloads take no lock, so a
 * caller can join several steps under one. add_remote_domain works that way: it locks, looks the
 * name up and then upserts.
 */
#include "host/domain_registry.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "Helper/uuid.h"
#include "remote_domain.h"

namespace OrvixSrv {

namespace {

bool is_server_domain(char const* name) { return std::strcmp(name, kServerDomain) == 0; }

}  // namespace

DomainRegistry::DomainRegistry(std::shared_ptr<HostExtension> own_domain,
                               std::shared_ptr<boost::asio::io_context> pool_context)
    : own_domain_(std::move(own_domain)), pool_context_(std::move(pool_context)) {
    if (!own_domain_ || !pool_context_) throw std::invalid_argument("domain registry without own domain or pool");
}

std::shared_ptr<IDomain> DomainRegistry::get_domain(char const* name) const {
    if (name == nullptr) return nullptr;
    if (is_server_domain(name)) return own_domain_;
    MutexLock const lock(mutex_);
    auto const it = entries_.find(name);
    return it != entries_.end() ? it->second.domain : nullptr;
}

std::optional<DomainEntry> DomainRegistry::get_loaded_domain_entry(char const* name) const {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(mutex_);
    auto const it = entries_.find(name);
    // Only an Offline entry is handed out; a name with any other status reads the same as an
    // unknown one.
    if (it == entries_.end() || it->second.status != DomainEntryStatus::Offline) return std::nullopt;
    return it->second;
}

std::optional<std::string> DomainRegistry::get_extension_guid(std::string const& name) const {
    if (name == kServerDomain) return kServerDomainGuid;
    MutexLock const lock(mutex_);
    auto const it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    // A known name without a guid gives kEmptyGuid, so nullopt means only that the name has no
    // entry.
    return it->second.guid.empty() ? kEmptyGuid : it->second.guid;
}

std::string DomainRegistry::get_domain_key(char const* name) const {
    if (name == nullptr || is_server_domain(name)) return {};
    MutexLock const lock(mutex_);
    auto const it = entries_.find(name);
    return it != entries_.end() ? it->second.extension_name : std::string();
}

std::string DomainRegistry::listener_key_for_domain(char const* name) const {
    if (name == nullptr) return {};
    if (is_server_domain(name)) return kServerDomain;
    // This copy keeps the object alive for is_remote even if the entry gives it up once the lock
    // is released.
    std::shared_ptr<IDomain> domain;
    {
        MutexLock const lock(mutex_);
        auto const it = entries_.find(name);
        if (it != entries_.end()) domain = it->second.domain;
    }
    // Asked outside the lock: the object's own code never runs under the registry mutex.
    if (domain && domain->is_remote()) return kRemoteServerListenerKey;
    return name;
}

std::vector<std::string> DomainRegistry::list_domain_names() const {
    MutexLock const lock(mutex_);
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (auto const& [name, entry] : entries_) names.push_back(name);
    return names;
}

DomainRegistry::Map::iterator DomainRegistry::find_or_insert(std::string const& name) {
    auto [it, inserted] = entries_.try_emplace(name);
    // Only a new entry gets a strand; an existing one keeps its own, so work already queued for
    // the domain stays in order with later work.
    if (inserted) it->second.strand = std::make_shared<StrandWithKeepalive>(pool_context_);
    return it;
}

DomainEntry& DomainRegistry::domain_entry(std::string const& name) { return find_or_insert(name)->second; }

// The caller holds the mutex. The strand and instance id in the passed entry are discarded in
// favour of the stored ones.
void DomainRegistry::upsert_domain_entry(std::string const& name, DomainEntry entry) {
    DomainEntry& target = find_or_insert(name)->second;
    DomainEntryStatus const old_status = target.status;
    auto strand = std::move(target.strand);
    auto instance_id = std::move(target.instance_id);
    // Held to the end, so the old object is destroyed only after the entry is whole again.
    auto const old_domain = std::move(target.domain);

    target = std::move(entry);
    target.strand = std::move(strand);
    target.instance_id = std::move(instance_id);

    // A load that finishes (Pending to Online) keeps the instance its temporary events began under; every
    // other change of status starts a new one.
    bool const keep = target.status == DomainEntryStatus::Online || target.status == old_status;
    // Online replaced by Online keeps its id, Online to Offline gets a fresh one, and an entry
    // whose id is still empty gets its first one here.
    if (!keep || target.instance_id.empty()) target.instance_id = generate_uuid();
}

void DomainRegistry::set_domain_entry_status(std::string const& name, DomainEntryStatus status) {
    // Declared before the lock, so it is destroyed after the unlock and the domain's destructor
    // does not run under the mutex on its account.
    std::shared_ptr<IDomain> released;
    MutexLock const lock(mutex_);
    auto const it = entries_.find(name);
    if (it == entries_.end()) return;
    it->second.status = status;
    if (status == DomainEntryStatus::Offline) released = std::move(it->second.domain);
}

void DomainRegistry::add_remote_domain(std::string const& name) {
    if (name == kServerDomain) return;
    MutexLock const lock(mutex_);
    // Looked up under the same lock as the upsert, so two adds of one name cannot both create an object.
    auto const it = entries_.find(name);
    // An entry that exists without an object passes this test and is filled below, keeping its
    // strand.
    if (it != entries_.end() && it->second.domain) return;

    DomainEntry entry;
    entry.guid = kEmptyGuid;
    entry.status = DomainEntryStatus::Online;
    entry.domain = std::make_shared<RemoteDomain>(name);
    upsert_domain_entry(name, std::move(entry));
}

void DomainRegistry::erase(std::string const& name) { entries_.erase(name); }

DomainRegistry::Map::iterator DomainRegistry::erase(Map::const_iterator position) { return entries_.erase(position); }

void DomainRegistry::clear() {
    MutexLock const lock(mutex_);
    entries_.clear();
}

}  // namespace OrvixSrv
