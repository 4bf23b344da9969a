// The checks of a command's symbol that the host's access check runs: resolving the symbol, validating the
// value written, serving a symbol that does not use its mapping, and the configured symbols of the server's
// SYMBOLS that all of them look up.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/symbol_path.h"
#include "config_handler.h"
#include "domain_data.h"
#include "server_config_keys.h"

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

void ConfigHandler::sync_configured_symbols() {
    DomainStore& server = store_of(kServerDomain);
    int64_t const stamp = server.read([](DataPair const& data) { return data.timestamp; });
    if (configured_symbols_stamp_ == stamp) return;
    configured_symbols_stamp_ = stamp;
    Value symbols = server.read([](DataPair const& data) {
        auto const found = data.configurations.find(std::string_view(kDefaultConfiguration));
        if (found == data.configurations.end()) return Value();
        ConstValueRef const entry = ConstValueRef(found->second)[kSymbolsKey];
        return entry.bound() ? Value(entry) : Value();
    });
    // Most changes of the server configuration leave SYMBOLS as it is.
    if (symbols.type() == configured_symbols_.type() && symbols == configured_symbols_) return;

    for (std::string const& name : configured_symbol_names_) symbols_.erase(name);
    configured_symbol_names_.clear();
    ValueType const type = symbols.type();
    if (type == ValueType::Map || type == ValueType::Struct) {
        for (auto const& [key, entry] : ConstValueRef(symbols).get_object().entries()) {
            std::string name(key);
            if (symbols_.contains(name)) continue;
            symbols_.insert_or_assign(name, SymbolDefinition(built_in_schema_store_, entry, name.c_str()));
            configured_symbol_names_.push_back(std::move(name));
        }
    }
    configured_symbols_ = std::move(symbols);
    ++symbol_version_;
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
    sync_configured_symbols();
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
