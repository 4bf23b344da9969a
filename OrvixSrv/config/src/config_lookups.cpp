// Small reads of the configuration manager: the configured symbols' domains, mappings and member paths and
// the check of a value against a symbol's schema; the user groups; the change time of a domain's
// configuration; the name check between remote servers and extensions; and the connection counters that
// the web connections feed.

#include <cfloat>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/symbol_path.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kRemoteServersKey = "REMOTESERVERS";
// The shortest path below EXTENSIONS that can name an entry ("EXTENSIONS" alone is ten characters).
constexpr std::size_t kExtensionsPathMinimum = 10;

// The symbol's name: the path cut before its first "::" and then before its first '['.
std::string_view symbol_name_of(std::string_view path) {
    path = path.substr(0, path.find(SymbolPath::separator()));
    return path.substr(0, path.find('['));
}

std::string prefix_of(std::string_view key) {
    std::string prefix(key);
    prefix += SymbolPath::separator();
    return prefix;
}

// The name after `prefix`, up to the next separator: REMOTESERVERS::X::URL names the remote server X, so it
// is X whose extension entry must be looked for, not "X::URL".
std::string entry_name_after(std::string_view path, std::string const& prefix) {
    std::string_view name = path.substr(prefix.size());
    return std::string(name.substr(0, name.find(SymbolPath::separator())));
}

}  // namespace

// ---- The configured symbols

std::optional<std::string> ConfigHandler::find_symbol_domain(char const* name) {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    return std::as_const(found->second).settings().domain;
}

std::optional<SymbolDefinition> ConfigHandler::symbol_definition(char const* name) {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ConfigHandler::find_symbol_mapping(char const* name) {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    return std::as_const(found->second).settings().mapping;
}

std::optional<int8_t> ConfigHandler::find_symbol_flood_level(char const* name) {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    return std::as_const(found->second).settings().flood_protection_level;
}

std::optional<std::string> ConfigHandler::find_symbol_domain_and_kind(char const* name, bool& is_config) {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    is_config = std::as_const(found->second).settings().is_config_symbol();
    return std::as_const(found->second).settings().domain;
}

std::optional<std::string> ConfigHandler::canonical_symbol_path(char const* name, double version,
                                                                std::string_view path) {
    if (name == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return std::nullopt;
    JsonSchemaPtr const own = found->second.schema();
    // A function has no members to spell: its path is present and empty.
    if (own && own->is_function()) return std::string();
    JsonSchemaPtr const schema = found->second.schema_for_version(version);
    if (!schema) return std::nullopt;
    return schema->canonical_path(path);
}

ResultPair ConfigHandler::validate_symbol_value(char const* symbol, double version, ConstValueRef value,
                                                int32_t flags) {
    if (symbol == nullptr) return ResultPair(ErrorValue::SYMBOL_SCHEMA_MISSING);
    std::string const name(symbol_name_of(symbol));
    JsonSchemaPtr schema;
    {
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(name);
        if (found != symbols_.end()) schema = found->second.schema_for_version(version);
    }
    // Validated outside the lock: a schema may be large, and other threads look symbols up meanwhile.
    if (!schema) return ResultPair(ErrorValue::SYMBOL_SCHEMA_MISSING, symbol);
    Value copy(value);
    return schema->validate_member(symbol, kSchemaPathSkipFirst, ValueRef(copy), static_cast<uint32_t>(flags), true);
}

// ---- User groups

ErrorValue ConfigHandler::get_user_group(std::string const& group, Value& out) {
    Value found;
    get_value_at(ValueRef(found), {kUserGroups, group}, kServerDomain, kDefaultConfiguration);
    if (found.type() == ValueType::Null) return ErrorValue::AUTH_GROUP_NOT_FOUND;
    out = std::move(found);
    return ErrorValue::SUCCESS;
}

Value ConfigHandler::get_user_groups_map(ConstValueRef groups) {
    Value map;
    ObjectView members = map.set_type(ValueType::Map).get_object();
    if (groups.type() != ValueType::Vector) return map;
    for (uint64_t i = 0; i < groups.size(); ++i) {
        ConstValueRef const name = groups[i];
        if (name.type() != ValueType::String) continue;
        Value entry;
        if (get_user_group(name.get_string(), entry) == ErrorValue::SUCCESS) {
            members.insert_or_update(name.get_string(), std::move(entry));
        }
    }
    return map;
}

// ---- The change time of a domain's configuration

Timestamp ConfigHandler::config_timestamp(char const* domain) {
    std::string_view const name = domain != nullptr ? domain : "";
    // Looked up without making a store: a domain nobody configured has no change time.
    DomainStorePtr const store = stores_.read([name](auto const& stores) {
        auto const found = stores.find(name);
        return found != stores.end() ? found->second : DomainStorePtr();
    });
    if (!store) return Timestamp();
    return store->read(
        [](DataPair const& data) { return data.configurations.empty() ? Timestamp() : Timestamp(data.timestamp); });
}

// ---- Names shared by remote servers and extensions

bool ConfigHandler::is_domain_name_free(std::string_view path) {
    std::string const remote = prefix_of(kRemoteServersKey);
    std::string const extension = prefix_of(kExtensionsKey);
    std::string other;
    std::string name;
    if (path.starts_with(remote)) {
        name = entry_name_after(path, remote);
        other = extension;
    } else if (path.size() >= kExtensionsPathMinimum && path.starts_with(kExtensionsKey) &&
               path.starts_with(extension)) {
        name = entry_name_after(path, extension);
        other = remote;
    } else {
        return true;
    }
    if (name.empty()) return true;
    Value clash;
    get_value(ValueRef(clash), (other + name).c_str(), kServerDomain, kDefaultConfiguration);
    return clash.type() == ValueType::Null;
}

std::string ConfigHandler::join_with_semicolons(ConstValueRef list) {
    std::string joined;
    if (list.type() != ValueType::Vector) return joined;
    for (uint64_t i = 0; i < list.size(); ++i) {
        joined += ';';
        ConstValueRef const element = list[i];
        if (element.type() == ValueType::String) joined += element.get_string();
    }
    return joined;
}

// ---- Connection counters

void ConfigHandler::add_active_sockets(int32_t delta) {
    MutexLock const lock(statistics_mutex_);
    active_sockets_ += static_cast<uint32_t>(delta);
}

void ConfigHandler::add_accepted_sockets(int32_t delta) {
    MutexLock const lock(statistics_mutex_);
    accepted_sockets_ += static_cast<uint32_t>(delta);
}

void ConfigHandler::add_traffic_in(double bytes) {
    MutexLock const lock(statistics_mutex_);
    traffic_in_ += bytes;
}

void ConfigHandler::add_traffic_out(double bytes) {
    MutexLock const lock(statistics_mutex_);
    traffic_out_ += bytes;
}

double ConfigHandler::traffic_in() const {
    MutexLock const lock(statistics_mutex_);
    return traffic_in_;
}

double ConfigHandler::traffic_out() const {
    MutexLock const lock(statistics_mutex_);
    return traffic_out_;
}

void ConfigHandler::add_connection_statistics(double active, double accepted, double received, double sent) {
    auto const nonzero = [](double delta) { return delta > DBL_EPSILON || delta < -DBL_EPSILON; };
    if (nonzero(active)) add_active_sockets(static_cast<int32_t>(active));
    if (nonzero(accepted)) add_accepted_sockets(static_cast<int32_t>(accepted));
    if (received > 0) add_traffic_in(received);
    if (sent > 0) add_traffic_out(sent);
}

}  // namespace OrvixSrv
