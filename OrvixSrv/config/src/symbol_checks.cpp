// The checks of a command's symbol that the host's access check runs: resolving the symbol, validating the
// value written, serving a symbol that does not use its mapping, and the configured symbols of the server's
// SYMBOLS that all of them look up.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/symbol_path.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

bool has_value(ConstValueRef value) { return value.bound() && value.type() != ValueType::Null; }

// The node at the symbol path below `root`; unbound when the path leads nowhere.
ConstValueRef child_at(ConstValueRef root, char const* path) {
    if (path == nullptr || *path == '\0') return root;
    SymbolPath walker(path);
    if (!walker.is_valid()) return {};
    ConstValueRef current = root;
    while (walker.next()) {
        current = SymbolPath::const_child(current, walker.current());
        if (!current.bound()) return {};
    }
    return current;
}

}  // namespace

JsonSchemaStorage& ConfigHandler::configured_schema_store() {
    IConfigFlowHost* const host = flow_host_.load();
    return host != nullptr ? host->schema_store() : built_in_schema_store_;
}

namespace {

// What a configured symbol takes over from the loaded domain it names, read outside the symbol mutex: the
// domain's record has a mutex of its own, never taken under it.
struct DomainTraits {
    bool known = false;
    bool strict = false;
    std::optional<std::string> extension;
};

DomainTraits domain_traits(IDomainLookup const* lookup, ConstValueRef entry) {
    DomainTraits traits;
    ConstValueRef const domain = entry.bound() ? entry[kSymbolDomain] : ConstValueRef();
    if (lookup == nullptr || !domain.bound() || domain.type() != ValueType::String) return traits;
    std::shared_ptr<IDomain> const found = lookup->get_domain(domain.get_string());
    if (!found) return traits;
    traits.known = true;
    traits.strict = domain_has_strict_property_validation(*found);
    if (ExtensionConfig const* const config = domain_extension_config(*found)) {
        traits.extension = config->extension_name();
    }
    return traits;
}

Value committed_symbols(ConfigHandler& handler) {
    Value symbols;
    handler.get_value(ValueRef(symbols), kSymbolsKey, kServerDomain);
    return symbols;
}

}  // namespace

bool ConfigHandler::enter_configured_symbol(std::string const& name, ConstValueRef entry) {
    bool const configured = configured_symbol_names_.contains(name);
    // A built-in symbol keeps its own definition whatever SYMBOLS holds of its name.
    if (!configured && symbols_.contains(name)) return false;
    if (!entry.bound() || !(entry.type() == ValueType::Map || entry.type() == ValueType::Struct)) {
        if (!configured) return false;
        symbols_.erase(name);
        configured_symbol_names_.erase(name);
        return true;
    }
    SymbolDefinition definition(configured_schema_store(), entry, name.c_str());
    auto const previous = symbols_.find(name);
    if (previous != symbols_.end()) definition.adopt_value(previous->second);
    symbols_.insert_or_assign(name, std::move(definition));
    configured_symbol_names_.insert(name);
    return true;
}

void ConfigHandler::register_configured_symbol(std::string const& name) {
    Value entry;
    get_value(ValueRef(entry), (std::string(kSymbolsKey) + SymbolPath::separator() + name).c_str(), kServerDomain);
    ConstValueRef const present = entry.type() == ValueType::Null ? ConstValueRef() : ConstValueRef(entry);
    DomainTraits const traits = domain_traits(domain_lookup_.load(), present);
    MutexLock const lock(symbol_mutex_);
    if (!enter_configured_symbol(name, present)) return;
    ++symbol_version_;
    auto const entered = symbols_.find(name);
    if (!traits.known || entered == symbols_.end()) return;
    entered->second.set_strict_validation(traits.strict);
    if (traits.extension) entered->second.set_extension_name(*traits.extension);
}

void ConfigHandler::reload_configured_symbols() {
    Value const symbols = committed_symbols(*this);
    bool const listed = symbols.type() == ValueType::Map || symbols.type() == ValueType::Struct;
    std::set<std::string> names;
    if (listed) {
        for (auto const& [key, entry] : ConstValueRef(symbols).get_object().entries()) names.emplace(key);
    }
    {
        MutexLock const lock(symbol_mutex_);
        for (std::string const& name : configured_symbol_names_) names.insert(name);
    }
    for (std::string const& name : names) register_configured_symbol(name);
}

ErrorValue ConfigHandler::resolve_command_symbol(Command& command, std::optional<SymbolSettings>& settings,
                                                 CommandPagingStore* paging, JsonSchemaPtr* schema) {
    return map_command_symbol(*this, command, settings, paging, schema);
}

ErrorValue ConfigHandler::validate_symbol_write(Context const& /*context*/, Command& command,
                                                std::vector<std::string> const& path_parts, JsonSchemaPtr const& schema,
                                                bool required) {
    if (!schema) return ErrorValue::SUCCESS;
    if (!required && !has_value(command.write_value())) return ErrorValue::SUCCESS;
    JsonSchemaPtr target;
    if (schema->is_function()) {
        target = schema->write_value_schema();
    } else if (path_parts.empty()) {
        target = schema;
    } else {
        target = schema->subschema_for_path(SymbolPath::join(path_parts), 0);
    }
    // A path the schema does not describe is the mapped domain's to judge.
    if (!target) return ErrorValue::SUCCESS;
    ResultPair const checked = target->validate(command.write_value(), 0);
    if (checked.result() != ErrorValue::SUCCESS) {
        command.set_reason(std::string(checked.text()));
        return checked.result();
    }
    return ErrorValue::SUCCESS;
}

ErrorValue ConfigHandler::execute_offline_command(Command& command) {
    ICommandMapper const* const state = command.mapper();
    char const* const name = state != nullptr ? state->source_name() : "";
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return ErrorValue::SYMBOL_NOT_MAPPED;
    SymbolDefinition& definition = found->second;
    char const* const path = command.path();
    bool const below = path != nullptr && *path != '\0';
    if (has_value(command.write_value())) {
        if (below) return ErrorValue::NOT_IMPLEMENTED;
        Value written(command.write_value());
        ResultPair const stored = definition.set_value(written);
        if (stored.result() != ErrorValue::SUCCESS) {
            command.set_reason(std::string(stored.text()));
            return stored.result();
        }
    }
    Value const current = definition.value();
    ConstValueRef const read = child_at(current, path);
    if (!read.bound()) return ErrorValue::INVALID_SUBSYMBOL;
    command.set_read_value(read);
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
