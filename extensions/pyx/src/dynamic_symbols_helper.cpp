#include "dynamic_symbols_helper.h"

#include <utility>

#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"

namespace OrvixPyx {

using OrvixSrv::MutexLock;

OrvixSrv::Value DynamicSymbolsHelper::CacheItem::copy_schema() const {
    MutexLock lock(mutex);
    return schema;
}

void DynamicSymbolsHelper::set_domain(std::string domain) {
    MutexLock lock(cache_mutex_);
    domain_ = std::move(domain);
}

std::string DynamicSymbolsHelper::domain() const {
    MutexLock lock(cache_mutex_);
    return domain_;
}

uint64_t DynamicSymbolsHelper::change_count() const {
    MutexLock lock(cache_mutex_);
    return change_counter_;
}

DynamicSymbolsHelper::CacheItemPtr DynamicSymbolsHelper::find_item(std::string const& runtime_name) const {
    MutexLock lock(cache_mutex_);
    auto const found = cache_.find(runtime_name);
    return found == cache_.end() ? CacheItemPtr() : found->second;
}

DynamicSymbolsHelper::CacheItemPtr DynamicSymbolsHelper::cache_item_for(RuntimeConfigPtr const& runtime, uint32_t) {
    return build_cache_item(runtime);
}

DynamicSymbolsHelper::CacheItemPtr DynamicSymbolsHelper::build_cache_item(RuntimeConfigPtr const& runtime) {
    MutexLock build(build_mutex_);
    RuntimeSettings const settings = runtime->settings();
    auto item = std::make_shared<CacheItem>();
    item->use_whitelisting = settings.use_whitelisting();
    item->read_only = settings.is_read_only();
    item->result = OrvixSrv::ExtensionResult(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, "Symbol schemas are not built yet.");
    store_cache_item(settings.name, item);
    return item;
}

void DynamicSymbolsHelper::rebuild_cache_item(RuntimeConfigPtr const& runtime) { build_cache_item(runtime); }

void DynamicSymbolsHelper::apply_runtime_settings(RuntimeSettings const& settings) {
    build_cache_item(state_.get_or_add_runtime(settings.name));
}

void DynamicSymbolsHelper::store_cache_item(std::string const& runtime_name, CacheItemPtr item) {
    MutexLock lock(cache_mutex_);
    // A replaced item's erase is not counted: the store is.
    cache_.insert_or_assign(runtime_name, std::move(item));
    ++change_counter_;
}

bool DynamicSymbolsHelper::drop_item(std::string const& runtime_name) {
    MutexLock lock(cache_mutex_);
    if (cache_.erase(runtime_name) == 0) return false;
    ++change_counter_;
    return true;
}

void DynamicSymbolsHelper::invalidate_runtime(RuntimeSettings const& settings) { drop_item(settings.name); }

RuntimeEntry DynamicSymbolsHelper::update_runtime(std::string const& runtime_name, bool force) {
    state_.get_or_add_runtime(runtime_name);
    drop_item(runtime_name);
    return state_.remove_runtime(runtime_name, force);
}

void DynamicSymbolsHelper::shutdown(std::shared_ptr<PortPool> const& pool) {
    while (std::optional<std::string> const name = state_.first_runtime_name()) {
        RuntimeConfigPtr const runtime = state_.get_or_add_runtime(*name);
        drop_item(*name);
        RuntimeEntry const removed = state_.remove_runtime(*name, true);
        if (removed.handles.empty() || pool == nullptr) continue;
        PooledPort port(pool, static_cast<uint32_t>(state_.timeout().milliseconds()));
        if (port.port() == 0) continue;
        PyxConnection connection(port.port(), removed.settings.address, state_.request_limits(), false, runtime);
        connection.release_handles(removed.handles);
    }
}

OrvixSrv::ExtensionResult DynamicSymbolsHelper::schema_for_path(RuntimeSettings const&, SplitPath const&,
                                                                OrvixSrv::ValueRef target, uint32_t) {
    target.set(OrvixSrv::Value());
    return OrvixSrv::ExtensionResult(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, "Symbol schemas are not built yet.");
}

OrvixSrv::ExtensionResult DynamicSymbolsHelper::build_symbol_list_schema(OrvixSrv::ValueRef,
                                                                         CacheItemPtr const& item) const {
    return item->result;
}

void DynamicSymbolsHelper::write_connect_error(RuntimeConfig const&, OrvixSrv::ValueRef) const {}

void DynamicSymbolsHelper::write_symbol_schemas(SchemaDefinitionsPtr const&, RuntimeConfigPtr const&,
                                                OrvixSrv::ValueRef) {}

}  // namespace OrvixPyx
