// What the server configuration's apply steps call once a change is committed: the removal of named
// configurations that CONFIGURATIONS no longer lists, and the refresh of a domain's configured symbols once
// that domain has been initialised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

bool lists(ConstValueRef names, std::string_view name) {
    if (names.type() != ValueType::Vector) return false;
    for (uint64_t i = 0; i < names.size(); ++i) {
        ConstValueRef const element = names[i];
        if (element.type() == ValueType::String && name == element.get_string()) return true;
    }
    return false;
}

}  // namespace

ErrorValue ConfigHandler::apply_configurations(Context const& context) {
    Value listed;
    get_value(ValueRef(listed), kConfigurationsKey, kServerDomain, kDefaultConfiguration);
    IConfigFlowHost* const host = flow_host_.load();
    IConfigStorage* const storage = host != nullptr ? host->storage() : nullptr;
    if (storage == nullptr) return ErrorValue::SUCCESS;
    Value const stored = storage->list_configurations(0);
    ErrorValue result = ErrorValue::SUCCESS;
    if (stored.type() != ValueType::Vector) return result;
    for (uint64_t i = 0; i < stored.size(); ++i) {
        ConstValueRef const element = ConstValueRef(stored)[i];
        if (element.type() != ValueType::String) continue;
        std::string const name = element.get_string();
        if (name == kDefaultConfiguration || lists(listed, name)) continue;
        ErrorValue const removed = remove_configuration(context, name);
        if (result == ErrorValue::SUCCESS) result = removed;
    }
    return result;
}

void ConfigHandler::refresh_domain_symbols(char const* domain) {
    if (domain == nullptr) return;
    IDomainLookup const* const lookup = domain_lookup_.load();
    std::shared_ptr<IDomain> const found = lookup != nullptr ? lookup->get_domain(domain) : nullptr;
    if (!found) return;
    // Read before the symbol store is locked: the domain's record has a mutex of its own, never taken under
    // the store's.
    bool const strict = domain_has_strict_property_validation(*found);
    ExtensionConfig const* const config = domain_extension_config(*found);
    std::optional<std::string> const extension =
        config != nullptr ? std::optional<std::string>(config->extension_name()) : std::nullopt;

    MutexLock const lock(symbol_mutex_);
    for (auto& [name, definition] : symbols_) {
        if (definition.settings().domain != domain) continue;
        definition.set_strict_validation(strict);
        if (extension) definition.set_extension_name(*extension);
    }
}

}  // namespace OrvixSrv
