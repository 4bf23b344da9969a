/*
 * Holds an extension's configuration as an IDomain and answers from a domain record guarded by its
 * own mutex. The constructor copies the creator's record, and the readers of that record lock it
 * for the length of the call. The friendly name and the symbol categories have separate mutexes,
 * so changing them does not hold up readers of the record. The free functions at the end find the
 * configuration behind a domain and test bits of its policy mask.
 */
#include "config/extension_config.h"

#include <utility>

namespace OrvixSrv {

// The base gets either this object as owner or the process, not both. The members do not exist yet
// at that point, so the base constructor must not reach them through the pointer.
ExtensionConfig::ExtensionConfig(IExtensionProcess* process, GuardedDomainData const& creator)
    : IDomain(process == nullptr ? this : nullptr, nullptr, process, DomainState::NotLoaded) {
    // The creator's lock keeps its record from changing halfway through the copy.
    MutexLock const creator_lock(creator.mutex);
    MutexLock const own_lock(domain_data_.mutex);
    domain_data_.data = creator.data;
}

bool ExtensionConfig::is_valid() const {
    MutexLock const lock(domain_data_.mutex);
    return extension_is_enabled(domain_data_.data.entry);
}

char const* ExtensionConfig::name() const {
    // The name never changes after construction, so its text outlives the lock.
    MutexLock const lock(domain_data_.mutex);
    return domain_data_.data.domain.c_str();
}

std::string ExtensionConfig::friendly_name() const {
    MutexLock const lock(friendly_name_mutex_);
    return friendly_name_;
}

void ExtensionConfig::set_friendly_name(char const* name) {
    MutexLock const lock(friendly_name_mutex_);
    // Assigning a null pointer to a std::string is undefined, so null is stored as the empty text.
    friendly_name_ = name != nullptr ? name : "";
}

DomainState ExtensionConfig::state() const {
    {
        // A failed load wins over the stored state. The inner scope releases the record's mutex
        // before stored_state() runs.
        MutexLock const lock(domain_data_.mutex);
        if (domain_data_.data.load_result.result() != ErrorValue::SUCCESS) return DomainState::Invalid;
    }
    return stored_state();
}

char const* ExtensionConfig::domain_name() const { return name(); }

std::string ExtensionConfig::extension_name() const {
    MutexLock const lock(domain_data_.mutex);
    return extension_entry_name(domain_data_.data.entry);
}

char const* ExtensionConfig::entry_path() const {
    MutexLock const lock(domain_data_.mutex);
    return extension_entry_path(domain_data_.data.entry);
}

Value ExtensionConfig::manifest() const {
    MutexLock const lock(domain_data_.mutex);
    return domain_data_.data.manifest;
}

std::string ExtensionConfig::config_version() const {
    MutexLock const lock(domain_data_.mutex);
    return domain_data_.data.config_version();
}

ResultPair ExtensionConfig::load_result() const {
    MutexLock const lock(domain_data_.mutex);
    return domain_data_.data.load_result;
}

Value ExtensionConfig::symbol_categories() const {
    MutexLock const lock(categories_mutex_);
    return symbol_categories_;
}

void ExtensionConfig::set_symbol_categories(Value categories) {
    MutexLock const lock(categories_mutex_);
    symbol_categories_ = std::move(categories);
}

// The result can be null when there is no process, so callers have to test it.
ExtensionConfig* domain_extension_config(IDomain const& domain) {
    if (IExtensionProcess* const process = domain.process()) return process->domain();
    return domain.config_owner();
}

bool domain_has_policy(IDomain const& domain, uint32_t bits) {
    ExtensionConfig const* const config = domain_extension_config(domain);
    if (config == nullptr) return false;
    GuardedDomainData const& record = config->domain_data();
    MutexLock const lock(record.mutex);
    // One common bit is enough: policies 0b010 asked for bits 0b011 give true.
    return (record.data.policies & bits) != 0;
}

bool domain_has_strict_property_validation(IDomain const& domain) {
    return domain_has_policy(domain, kPolicyStrictPropertyValidation);
}

bool domain_has_strict_config_listener_filter(IDomain const& domain) {
    return domain_has_policy(domain, kPolicyStrictConfigListenerFilter);
}

bool domain_hides_on_login_page(IDomain const& domain) {
    return domain_has_policy(domain, kPolicyHideDomainOnLoginPage);
}

}  // namespace OrvixSrv
