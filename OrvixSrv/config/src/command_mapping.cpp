#include "config/command_mapping.h"

#include <string_view>
#include <utility>

#include "Helper/symbol_path.h"
#include "objects/json_schema.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kPathSeparator{"::"};

void append_path_element(std::string& path, SymbolPath const& walker) {
    if (walker.is_index()) {
        SymbolPath::append_index(path, walker.index());
    } else {
        SymbolPath::append_element(path, walker.current(), ValueType::Map);
    }
}

// The mapping's tail and the command's path below the symbol as one path. A sub-path that starts with an
// index follows the tail directly, so that «LIST» and «[2]» give «LIST[2]» as every other path is written.
std::string join_paths(std::string tail, std::string const& sub_path) {
    if (tail.empty()) return sub_path;
    if (sub_path.empty()) return tail;
    if (sub_path.front() != '[') tail.append(kPathSeparator);
    tail.append(sub_path);
    return tail;
}

}  // namespace

bool is_plain_element(std::string_view path) {
    // Byte by byte: a search for a set of bytes looks each byte of the text up in the set with a call of
    // its own.
    if (path.empty()) return false;
    for (char const c : path) {
        if (c == ':' || c == '[' || c == ']') return false;
    }
    return true;
}

std::optional<std::string> versioned_symbol_path(ISymbolStorage& storage, char const* symbol_name, double version,
                                                 std::string const& member_path) {
    return versioned_symbol_path(storage.symbol_schema(symbol_name, version), member_path);
}

std::optional<std::string> versioned_symbol_path(JsonSchemaPtr const& schema, std::string const& member_path) {
    if (!schema) return std::nullopt;
    if (schema->is_function()) return std::string();
    // A canonical path names at least one member, so a command on the symbol itself (the most common one)
    // has none, and the schema need not be asked.
    if (member_path.empty()) return std::nullopt;
    return schema->canonical_path(member_path);
}

ErrorValue map_command_symbol(ISymbolStorage& storage, Command& command, MappedSymbol& mapped,
                              CommandPagingStore* paging, JsonSchemaPtr* schema) {
    ICommandMapper& state = *command.mapper();
    uint32_t flags = state.state_flags() | kCommandStatePrepared;
    state.set_state_flags(flags);
    mapped.settings.reset();
    mapped.further_list.clear();
    std::shared_ptr<SymbolSettings const>& settings = mapped.settings;
    if (schema != nullptr) schema->reset();

    // The first element that is no placeholder names the symbol; the elements after it form the sub-path.
    JsonSchemaPtr symbol_schema;
    std::string sub_path;
    // The state keeps its own copy of the source name; the look-up reads it from there.
    auto name_symbol = [&](char const* element) {
        state.set_source_name(element);
        settings = storage.shared_symbol_settings(state.source_name(), command.version(), symbol_schema);
        if (settings) mapped.further_list = settings->further_list;
        return settings != nullptr;
    };
    char const* const command_text = command.name();
    std::string_view const command_name(command_text);
    if (is_plain_element(command_name)) {
        if (command_name == kAnyKeyElement) {
            flags |= kCommandStateKeyAccess | kCommandStateSub;
        } else {
            name_symbol(command_text);
        }
    } else {
        SymbolPath name(command.name());
        if (!name.is_valid()) return ErrorValue::INVALID_PATH;
        bool named = false;
        while (name.next()) {
            std::string const& element = name.current();
            if (element.empty()) {
                state.set_state_flags(flags);
                return ErrorValue::INVALID_PATH;
            }
            if (element == kAnyKeyElement) {
                flags |= kCommandStateKeyAccess | kCommandStateSub;
                continue;
            }
            if (!named) {
                named = true;
                if (!name_symbol(element.c_str())) break;
                continue;
            }
            flags |= kCommandStateSub;
            mapped.further_list.push_back(element);
            append_path_element(sub_path, name);
        }
    }

    if (!settings) {
        state.set_state_flags(flags | kCommandStateNotFound | kCommandStateSkip | kCommandStatePrepared);
        return ErrorValue::SYMBOL_NOT_MAPPED;
    }

    std::optional<std::string> const versioned = versioned_symbol_path(symbol_schema, sub_path);
    if (schema != nullptr) *schema = std::move(symbol_schema);
    if (versioned) {
        flags |= kCommandStateMethod;
        if (versioned->size() < sub_path.size()) {
            // The function answers as a whole; the part below it is cut out of the answer later, and only
            // then may paging apply.
            command.set_read_value(Value());
            if (paging != nullptr) save_command_paging(*paging, command);
        }
    }

    if (!settings->subsymbol_mapping.empty()) flags |= kCommandStateSubsymbolMapping;

    std::string tail;
    if (is_plain_element(settings->mapping)) {
        state.set_mapping(settings->mapping.c_str());
    } else if (!settings->mapping.empty()) {
        SymbolPath mapping(settings->mapping.c_str());
        if (mapping.segment_count() > 1) flags |= kCommandStateSub;
        if (mapping.next()) {
            state.set_mapping(mapping.current().c_str());
            while (mapping.next()) {
                if (mapping.current() == kAnyKeyElement) {
                    flags |= kCommandStateKeyAccess | kCommandStateSub;
                } else {
                    append_path_element(tail, mapping);
                }
            }
        }
    }

    std::string path = join_paths(std::move(tail), sub_path);
    if (versioned && versioned->size() < sub_path.size()) {
        std::size_t const beyond = sub_path.size() - versioned->size();
        path.resize(beyond < path.size() ? path.size() - beyond : 0);
    }
    if (std::string_view(path).ends_with(kPathSeparator)) path.resize(path.size() - kPathSeparator.size());
    state.set_path(path.c_str());

    if (settings->is_config_symbol()) flags |= kCommandStateConfigSymbol;
    state.set_domain(settings->domain.c_str());
    if (!settings->use_mapping) flags |= kCommandStateOffline;
    if (kConfigMapping == command.mapping()) flags |= kCommandStateConfig;
    if (settings->skips_commands()) flags |= kCommandStateSkip;
    if (settings->has_value) {
        flags |= kCommandStateKeepNullRead;
    } else {
        flags &= ~kCommandStateKeepNullRead;
    }
    state.set_state_flags(flags);
    return ErrorValue::SUCCESS;
}

ErrorValue map_command_symbol(ISymbolStorage& storage, Command& command, std::optional<SymbolSettings>& settings,
                              CommandPagingStore* paging, JsonSchemaPtr* schema) {
    MappedSymbol mapped;
    ErrorValue const result = map_command_symbol(storage, command, mapped, paging, schema);
    settings.reset();
    if (mapped.settings) {
        settings.emplace(*mapped.settings);
        settings->further_list = std::move(mapped.further_list);
    }
    return result;
}

void save_command_paging(CommandPagingStore& store, Command& command) {
    if (!command.has_paging()) return;
    Value& parked = store[command.mapper()];
    parked.swap(*command.paging());
    Value empty;
    empty.set_type(ValueType::Struct);
    *command.paging() = std::move(empty);
}

void restore_command_paging(CommandPagingStore& store, Command& command) {
    auto const found = store.find(command.mapper());
    if (found == store.end()) return;
    command.paging()->swap(found->second);
    store.erase(found);
}

}  // namespace OrvixSrv
