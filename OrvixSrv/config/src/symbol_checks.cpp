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
#include "Helper/value_paths.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Time.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

// The validation flags of a configured symbol's write: the domain's kind above the low bits, and the mark
// of a paged write, which is validated as a write of the whole value.
constexpr uint32_t kValidationDomainKindShift = 6;
constexpr uint32_t kValidationPagedWrite = 16;

bool has_value(ConstValueRef value) { return value.bound() && value.type() != ValueType::Null; }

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
    if (!entry.bound() || !(entry.type() == ValueType::Map || entry.type() == ValueType::Struct)) {
        if (!configured) return false;
        configured_symbol_names_.erase(name);
        if (!restore_built_in_symbol(name)) symbols_.erase(name);
        return true;
    }
    // From here on a built-in name too takes its settings from its entry: the access that SYMBOLS stores for
    // the server's own configuration is the one the checks apply.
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

ErrorValue ConfigHandler::resolve_command_symbol(Command& command, MappedSymbol& mapped, CommandPagingStore* paging,
                                                 JsonSchemaPtr* schema) {
    return map_command_symbol(*this, command, mapped, paging, schema);
}

ErrorValue ConfigHandler::check_symbol_write_value(Context const& context, Command& command,
                                                   std::vector<std::string> const& segments,
                                                   std::string const& symbol) {
    // What the check needs of the definition, taken under the mutex; the schemas are shared and used after
    // it (the definition's value, which may be large, is not copied).
    JsonSchemaPtr version_schema;
    bool is_function = false;
    uint8_t domain_kind = 0;
    bool configured = false;
    {
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(symbol);
        configured = found != symbols_.end();
    }
    // A remote domain's symbol has no schema here: the remote server checks what is written to it.
    if (!configured) return remote_symbol_settings(symbol) ? ErrorValue::SUCCESS : ErrorValue::SYMBOL_NOT_MAPPED;
    {
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(symbol);
        if (found == symbols_.end()) return ErrorValue::SYMBOL_NOT_MAPPED;
        SymbolDefinition const& definition = found->second;
        // The change flow validates a write of the configuration against the domain's own schema.
        if (definition.settings().mapping == kConfigMapping) return ErrorValue::SUCCESS;
        version_schema = definition.schema_for_version(command.version());
        is_function = definition.schema() && definition.schema()->is_function();
        domain_kind = definition.domain_kind();
    }

    if (!version_schema) return ErrorValue::SUCCESS;
    JsonSchemaPtr target = version_schema->write_value_schema();
    if (!target) target = version_schema;
    // A function takes its write value as a whole, whatever lies below it on the path.
    if (!is_function) {
        for (std::string const& segment : segments) {
            target = target->child(segment);
            if (!target) return ErrorValue::ENTRY_NOT_FOUND;
            if (target->is_function()) break;
        }
    }

    uint32_t flags = static_cast<uint32_t>(domain_kind) << kValidationDomainKindShift;
    if (command.has_paging() && (command_state(command) & kCommandStateMethod) == 0) {
        IConfigFlowHost* const host = flow_host_.load();
        if (host == nullptr) return ErrorValue::NOT_IMPLEMENTED;
        ResultPair const read = host->read_for_paged_write(context, command);
        if (read.result() != ErrorValue::SUCCESS) {
            if (!std::string_view(read.text()).empty()) command.set_reason(std::string(read.text()));
            return read.result();
        }
        flags |= kValidationPagedWrite;
    }

    ResultPair const checked = target->validate(command.write_value(), flags);
    if (checked.result() != ErrorValue::SUCCESS) {
        command.set_reason(std::string(checked.text()));
        return checked.result();
    }
    return ErrorValue::SUCCESS;
}

namespace {

constexpr char kPreviousValue[] = "previousValue";

// How many leading elements of a command's name the symbol's own name takes: placeholders before it name no
// symbol, as the mapping reads them, and the element after them is the symbol.
uint64_t symbol_name_elements(char const* name) {
    SymbolPath walker(name != nullptr ? name : "");
    uint64_t count = 0;
    while (walker.next()) {
        ++count;
        if (walker.current() != kAnyKeyElement) break;
    }
    return count;
}

}  // namespace

ErrorValue ConfigHandler::execute_stored_symbol(Command& command) {
    ICommandMapper* const state = command.mapper();
    std::string const name = state->source_name() != nullptr ? state->source_name() : "";
    uint64_t const skip = symbol_name_elements(command.name());
    std::optional<Value> persist;
    Value value;
    {
        // Held over the whole read-change-write of the value, so that two writes of different members
        // cannot lose one another; the persistence write below goes through the commit, which enters the
        // table again.
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(name);
        if (found == symbols_.end()) {
            state->set_server_result(ErrorValue::INVALID_SUBSYMBOL);
            return ErrorValue::INVALID_SUBSYMBOL;
        }
        SymbolDefinition& definition = found->second;
        state->set_time_stamp(Timestamp::now().nanoseconds());
        value = definition.value();
        JsonSchemaPtr const schema = definition.schema_for_version(command.version());
        bool const persisted = std::as_const(definition).settings().options_value().contains(kPersistedOfflineValue);

        if (value.type() == ValueType::Null && schema) {
            if (definition.set_value(value).result() == ErrorValue::SUCCESS && persisted) {
                definition.set_option(kPersistedOfflineValue, value);
                persist = value;
            }
        }

        ValueRef const data = command.extension_data()[kServerDomain];
        if (is_object_type(data.type()) && data[kPreviousValue].bound()) data[kPreviousValue].set(Value(value));

        JsonSchemaPtr const write_schema = schema ? schema->write_value_schema() : JsonSchemaPtr();
        bool const writes =
            has_value(command.write_value()) || write_schema || (command_state(command) & kCommandStateWriteGiven) != 0;
        JsonSchemaPtr guide = write_schema;
        if (!guide && schema && schema->type() != ValueType::Any) guide = schema;

        // A refused write is not answered, but the default filled in above is persisted all the same.
        bool answered = true;
        if (writes) {
            SymbolQuery const place = SymbolPath::query(command.name(), "", ValueRef(value), guide, kQueryCreate, skip);
            if (!place.node.bound()) {
                state->set_server_result(ErrorValue::INVALID_SUBSYMBOL);
                answered = false;
            } else {
                place.node.set(Value(command.write_value()));
                ResultPair const stored = definition.set_value(value);
                state->set_server_result(stored.result());
                if (stored.result() != ErrorValue::SUCCESS) {
                    command.set_reason(stored.text());
                    answered = false;
                } else if (persisted) {
                    definition.set_option(kPersistedOfflineValue, value);
                    persist = value;
                }
            }
        }

        if (answered) {
            SymbolQuery const answer =
                SymbolPath::query(command.name(), "", ValueRef(value), guide, kQueryCreate, skip);
            if (answer.node.bound()) {
                command.set_read_value(ConstValueRef(answer.node));
                state->set_server_result(ErrorValue::SUCCESS);
            } else {
                state->set_server_result(ErrorValue::INVALID_SUBSYMBOL);
            }
        }
    }

    if (persist) {
        ResultPair const written = set_persisted_offline_value(name, *persist);
        // The value in memory stays changed; the command tells that it was not kept.
        if (written.result() != ErrorValue::SUCCESS && command.server_result() == ErrorValue::SUCCESS) {
            state->set_server_result(written.result());
            command.set_reason(written.text());
        }
    }
    return command.server_result();
}

}  // namespace OrvixSrv
