/*
 * Keeps the server's configuration state in memory and answers questions about it. A value read
 * finds the domain's store, picks the named configuration under the store's read access and copies
 * out the node a path leads to. Symbols, alarms, hints, statistics and waiting requests live
 * beside the stores, each kind under a mutex of its own, and lookups hand out copies or shared
 * pointers rather than references into those tables. A request's continuation has to be registered
 * before its commits are counted. Writing the symbol table takes the same command route as any
 * other configuration change.
 */
#include "config/config_handler.h"

#include <string>
#include <string_view>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/symbol_path.h"
#include "Helper/value_paths.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Time.h"
#include "config/command_mapping.h"
#include "config/config_flow_host.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/extension_process.h"
#include "config/native_extension.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {

namespace {

// The symbol-path walk of a read: the steps of the schema-guided query without creating anything (so the
// schema decides nothing), and without changing the tree, which readers share. A "{key}" step continues on
// a list of its own instead of turning the node into that list in place. Nothing when the path does not
// lead to a node.
constexpr std::string_view kReadPathSeparator = "::";

// Names joined by "::", each non-empty and free of ':', '[', ']' and the key placeholder.
bool is_member_path(std::string_view path) {
    // Decides whether the quick walk in read_at_path may be used. "A::B" passes. "A::" fails
    // because its last element is empty, "A:B" because of the lone colon, "A::B[0]" because of the
    // brackets, and "A:::B" because the second element would be ":B".
    if (path.empty()) return false;
    for (;;) {
        std::size_t const cut = path.find(kReadPathSeparator);
        std::string_view const element = path.substr(0, cut);
        if (element.empty() || element == kKeyPlaceholder) return false;
        for (char const c : element) {
            if (c == ':' || c == '[' || c == ']') return false;
        }
        if (cut == std::string_view::npos) return true;
        path.remove_prefix(cut + kReadPathSeparator.size());
    }
}

// Resolves a path without changing the tree, trying the cheapest way first: a single member, then
// a chain of names, then the full walker. All three give nothing for a node that is not there, and
// a copy otherwise. The path must not be null; lookup_value handles null and empty paths before it
// calls this.
std::optional<Value> read_at_path(char const* path, ConstValueRef root) {
    // Most reads name one member of the configuration itself (REQUIREAUTH on every request): a name without
    // a separator, an index or the key placeholder is that member, looked up without walking a path.
    if (is_plain_element(path) && std::string_view(path) != kKeyPlaceholder) {
        if (!is_object_type(root.type())) return std::nullopt;
        ConstValueRef const member = root[path];
        if (!member.bound()) return std::nullopt;
        return Value(member);
    }
    // A path of member names only ("A::B::C": no index, no key placeholder, no lone colon) walks views of the
    // text with one reused element, without the walker's copies of every segment; whatever else a path
    // holds, down to its odd colons, goes through the walker.
    if (is_member_path(path)) {
        ConstValueRef current = root;
        std::string element;
        std::string_view rest(path);
        for (;;) {
            std::size_t const cut = rest.find(kReadPathSeparator);
            // For "A::B::C" the element is "A", then "B", then "C"; at "C" no separator is left,
            // so the loop ends after that lookup. Assigning into the same string reuses its
            // memory.
            element.assign(rest.substr(0, cut));
            // A list cannot be entered by name. The walker below applies the same rule, so both
            // ways agree on such a path.
            if (current.type() == ValueType::Vector) return std::nullopt;
            current = SymbolPath::const_child(current, element);
            if (!current.bound()) return std::nullopt;
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + kReadPathSeparator.size());
        }
        return Value(current);
    }
    SymbolPath walker(path);
    if (!walker.is_valid()) return std::nullopt;
    ConstValueRef current = root;
    // Holds the key lists of "{key}" steps; `current` points into it after such a step.
    Value keys;
    while (walker.next()) {
        std::string const& element = walker.current();
        if (element == kKeyPlaceholder) {
            // The new list is complete before keys is replaced, because after an earlier key step
            // current still points into the old list. current is then set to the new one.
            Value next = value_keys(current);
            keys = std::move(next);
            current = keys;
            continue;
        }
        bool const is_index = walker.is_index();
        ValueType const type = current.type();
        // Lists take an index and everything else takes a name; a mismatch in either direction
        // means that the path leads nowhere.
        if ((type == ValueType::Vector) != is_index) return std::nullopt;
        current = SymbolPath::const_child(current, element);
        if (!current.bound()) return std::nullopt;
    }
    return Value(current);
}

}  // namespace

// Data that has just been created carries the time of its creation, in nanoseconds, as its
// timestamp.
DataPair::DataPair() : timestamp(Timestamp::now().nanoseconds()) {}

// The lock is taken here because the built-in symbols are entered by methods that do not lock the
// table themselves.
ConfigHandler::ConfigHandler() {
    MutexLock const lock(symbol_mutex_);
    add_built_in_symbols();
}

ConfigHandler::~ConfigHandler() = default;

namespace {

// One row of the table below: the symbol's name, its access value and what it maps to. The domain
// is not part of the row, since each of these symbols belongs to kServerDomain.
struct BuiltInSymbol {
    char const* name;
    int32_t access;
    char const* mapping;
};
// The server's configuration is the administrators' unless a group is given it: its access is 0, as every
// domain's configuration symbol is registered with, so SYMBOLACCESS alone never opens it. What users may read
// of it is mapped by a symbol of its own, as UserSelectType maps the user selection with access 1.
constexpr BuiltInSymbol kBuiltInSymbols[] = {
    {"OrvixSrv.Config", 0, "Config"},
    {"UserSelectType", 1, "Config::USERSELECTTYPE"},
    {"__FrameworkHandshake", 3, "__FrameworkHandshake"},
    {"__ConfirmRequest", 3, "__ConfirmRequest"},
};

}  // namespace

void ConfigHandler::add_built_in_symbols() {
    for (BuiltInSymbol const& entry : kBuiltInSymbols) restore_built_in_symbol(entry.name);
}

// Puts a built-in symbol back to its settings from the table, replacing an entry of that name, and
// returns false without a change for any other name. It takes no lock, so the caller must hold
// symbol_mutex_, as the constructor does.
bool ConfigHandler::restore_built_in_symbol(std::string_view name) {
    for (BuiltInSymbol const& entry : kBuiltInSymbols) {
        if (name != entry.name) continue;
        Value const no_schema;
        symbols_.insert_or_assign(entry.name,
                                  SymbolDefinition(built_in_schema_store_,
                                                   SymbolSettings(entry.access, entry.mapping, kServerDomain, ""),
                                                   ConstValueRef(no_schema)));
        return true;
    }
    return false;
}

// ---- The stores

DomainStorePtr ConfigHandler::find_domain_config(char const* domain) {
    // Returns the store of the domain and makes an empty one on first use, so the result is not
    // null even for a name nobody has configured. The usual case needs no handler_mutex_; only
    // making a store takes it, which keeps two threads from creating two stores for one domain.
    std::string_view const name = domain != nullptr ? domain : "";
    auto find = [name](auto const& stores) {
        auto const found = stores.find(name);
        return found != stores.end() ? found->second : DomainStorePtr();
    };
    if (DomainStorePtr store = stores_.read(find)) return store;
    MutexLock const lock(handler_mutex_);
    // Another thread may have made it in the meantime.
    if (DomainStorePtr store = stores_.read(find)) return store;
    auto store = std::make_shared<DomainStore>();
    stores_.write([&](auto* stores, UpdateIndex) {
        // The pointer is copied into the map, not moved, because it is also returned below.
        stores->emplace(std::string(name), store);
        return ErrorValue::SUCCESS;
    });
    return store;
}

// Gives read paths the store without copying a shared pointer for a domain that is already known.
// The reference does not keep the store alive; it relies on the map keeping its entry. A new
// domain goes through find_domain_config, which makes the store.
DomainStore& ConfigHandler::store_of(char const* domain) {
    std::string_view const name = domain != nullptr ? domain : "";
    DomainStore* const known = stores_.read([name](auto const& stores) -> DomainStore* {
        auto const found = stores.find(name);
        return found != stores.end() ? found->second.get() : nullptr;
    });
    return known != nullptr ? *known : *find_domain_config(domain);
}

// Reads one value and says why there is none: INVALID_POINTER for a null domain or configuration
// name, EXTENSION_CONFIG for a configuration that is absent or null, INVALID_SUBSYMBOL for a path
// that leads to no node. A null or empty path stands for the whole configuration.
ConfigLookup ConfigHandler::lookup_value(char const* path, char const* domain, char const* configuration) {
    if (domain == nullptr || configuration == nullptr) return {ErrorValue::INVALID_POINTER, {}};
    return store_of(domain).read([&](DataPair const& data) -> ConfigLookup {
        auto const found = data.configurations.find(std::string_view(configuration));
        if (found == data.configurations.end() || found->second.type() == ValueType::Null) {
            return {ErrorValue::EXTENSION_CONFIG, {}};
        }
        if (path == nullptr || *path == '\0') return {ErrorValue::SUCCESS, found->second};
        std::optional<Value> value = read_at_path(path, found->second);
        if (!value) return {ErrorValue::INVALID_SUBSYMBOL, {}};
        return {ErrorValue::SUCCESS, std::move(*value)};
    });
}

// The variant for a path already split into keys. The keys are not parsed, so one that contains
// "::" is still a single step, and an empty list gives the whole configuration. Unlike
// lookup_value it does not treat a null configuration as absent.
ConfigLookup ConfigHandler::lookup_value_at(std::vector<std::string> const& keys, char const* domain,
                                            char const* configuration) {
    if (domain == nullptr || configuration == nullptr) return {ErrorValue::INVALID_POINTER, {}};
    return store_of(domain).read([&](DataPair const& data) -> ConfigLookup {
        auto const found = data.configurations.find(std::string_view(configuration));
        if (found == data.configurations.end()) return {ErrorValue::EXTENSION_CONFIG, {}};
        ConstValueRef current = found->second;
        for (std::string const& key : keys) {
            current = SymbolPath::const_child(current, key);
            if (!current.bound()) return {ErrorValue::INVALID_SUBSYMBOL, {}};
        }
        return {ErrorValue::SUCCESS, Value(current)};
    });
}

// Drops the result code: after a failed lookup the target is overwritten with the empty value of
// the lookup, so a caller that must tell "not there" from "empty" needs lookup_value.
void ConfigHandler::get_value(ValueRef target, char const* path, char const* domain, char const* configuration) {
    target = std::move(lookup_value(path, domain, configuration).value);
}

void ConfigHandler::get_value_at(ValueRef target, std::vector<std::string> const& keys, char const* domain,
                                 char const* configuration) {
    target = std::move(lookup_value_at(keys, domain, configuration).value);
}

// Only the pointer is fetched under the store's read access. The walk to the subschema happens
// afterwards, on a schema that the shared pointer keeps alive even if the store gets another one
// meanwhile.
JsonSchemaPtr ConfigHandler::get_schema(char const* domain, char const* path) {
    JsonSchemaPtr schema = store_of(domain).read([](DataPair const& data) { return data.schema; });
    if (!schema || path == nullptr || *path == '\0') return schema;
    return schema->subschema_for_path(path, 2);
}

// ---- Configured symbols

uint32_t ConfigHandler::symbol_version() const {
    MutexLock const lock(symbol_mutex_);
    return symbol_version_;
}

// Looks the command up by its source name and returns copies of both mappings, made while the lock
// is held. The function mapping is resolved first, because the two strings are read from the
// settings it works on. A command without a mapper or with an unknown name gives nothing.
std::optional<std::pair<std::string, std::string>> ConfigHandler::resolve_command_mapping(Command const& command) {
    ICommandMapper const* const mapper = command.mapper();
    if (mapper == nullptr) return std::nullopt;
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(mapper->source_name());
    if (found == symbols_.end()) return std::nullopt;
    found->second.resolve_function_mapping(symbols_);
    SymbolSettings const& settings = std::as_const(found->second).settings();
    return std::make_pair(settings.mapping, settings.subsymbol_mapping);
}

// ---- Framework handshake

ResultPair ConfigHandler::framework_handshake(Session const& session, std::string_view version) {
    // An unsupported version is refused before the table is touched, so a record from an earlier
    // handshake on the same socket stays as it was. An accepted one overwrites that record.
    if (version != "1.0.0.0" && version != "1.0.0.1") {
        return ResultPair(ErrorValue::INTERFACE_VERSION, "Invalid framework API version.");
    }
    MutexLock const lock(symbol_mutex_);
    FrameworkRecord& record = framework_records_[session.socket_id()];
    record.version = version;
    record.value = kFrameworkHandshakeValue;
    return ErrorValue::SUCCESS;
}

// A socket without a handshake gets the version of a default FrameworkRecord, not an error.
std::string ConfigHandler::framework_version(Session const& session) const {
    MutexLock const lock(symbol_mutex_);
    auto const found = framework_records_.find(session.socket_id());
    return found != framework_records_.end() ? found->second.version : FrameworkRecord().version;
}

// Forgets the handshake of a closed socket; otherwise a later connection with the same id would
// appear to have made it already. An unknown id changes nothing.
void ConfigHandler::remove_socket(uint32_t socket_id) {
    MutexLock const lock(symbol_mutex_);
    framework_records_.erase(socket_id);
}

// ---- Connection statistics

int64_t ConfigHandler::active_sessions() const {
    // Each of these getters locks for itself, so two figures fetched one after the other need not
    // belong to the same moment.
    MutexLock const lock(statistics_mutex_);
    return active_sessions_;
}

uint32_t ConfigHandler::active_sockets() const {
    MutexLock const lock(statistics_mutex_);
    return active_sockets_;
}

uint32_t ConfigHandler::accepted_sockets() const {
    MutexLock const lock(statistics_mutex_);
    return accepted_sockets_;
}

// ---- Server alarms

std::optional<Event> ConfigHandler::find_server_alarm(ConstAlarmView const& alarm) const {
    // The event is returned as a copy, since the entry may be erased by update_server_alarm as
    // soon as the lock is released.
    MutexLock const lock(server_alarm_mutex_);
    auto const found = server_alarms_.find(alarm.name());
    if (found == server_alarms_.end()) return std::nullopt;
    return found->second;
}

// Keeps the table to alarms that are still open: the states Wait and Confirmed store the alarm
// under its name as a new event, any other state removes it. The mutex is taken only for the
// removal and is not held while store_server_alarm is called.
void ConfigHandler::update_server_alarm(Context const& context, ConstAlarmView const& alarm) {
    AlarmConfirmationState const state = alarm.confirmation_state();
    if (state == AlarmConfirmationState::Wait || state == AlarmConfirmationState::Confirmed) {
        Event event(context, alarm.name());
        event.set_domain(alarm.domain());
        event.set_payload(Value(alarm));
        store_server_alarm(alarm.name(), event);
        return;
    }
    MutexLock const lock(server_alarm_mutex_);
    server_alarms_.erase(alarm.name());
}

// The switch has no default, so a compiler can warn about an enumerator without a name. A value
// outside the enumeration gives an empty string, not null.
char const* ConfigHandler::hint_name(ConfigurationHint hint) noexcept {
    switch (hint) {
    case ConfigurationHint::NoActiveClientCert: return "NO_ACTIVE_CLIENT_CERT";
    case ConfigurationHint::ActiveLockoutProtection: return "ACTIVE_LOCKOUT_PROTECTION";
    case ConfigurationHint::UsergroupIsAdmin: return "USERGROUP_IS_ADMIN";
    case ConfigurationHint::NoValidAuthExtension: return "NO_VALID_AUTH_EXTENSION_HINT";
    case ConfigurationHint::WebserverDiagnosticsLogged: return "WEBSERVER_DIAGNOSTICS_LOGGED_HINT";
    case ConfigurationHint::DiagnosticsLogged: return "DIAGNOSTICS_LOGGED_HINT";
    case ConfigurationHint::FdescfsNotEnabled: return "FDESCFS_NOT_ENABLED_HINT";
    case ConfigurationHint::ConfigOverwriteUsed: return "CONFIG_OVERWRITE_USED";
    case ConfigurationHint::RequireAuthRemote: return "REQUIREAUTH_REMOTE_HINT";
    case ConfigurationHint::HttpsRemote: return "HTTPS_REMOTE_HINT";
    case ConfigurationHint::EndpointsOverwritten: return "ENDPOINTS_OVERWRITTEN_HINT";
    case ConfigurationHint::AutoLoginConfigAccess: return "AUTO_LOGIN_CONFIG_ACCESS_HINT";
    case ConfigurationHint::EndpointNotStarted: return "ENDPOINT_NOT_STARTED_HINT";
    }
    return "";
}

// ---- Configuration hints

bool ConfigHandler::is_configuration_hint_raised(ConfigurationHint hint) const {
    MutexLock const lock(hint_mutex_);
    return raised_hints_.contains(hint);
}

// Follows the alarm inside the event: an open alarm replaces the event stored under its name, any
// other state removes it. An event without an alarm changes nothing. The set of raised hints,
// which is_configuration_hint_raised reads, is not touched here.
void ConfigHandler::record_configuration_hint(Event const& event) {
    ConstAlarmView const alarm = event.payload().get_alarm();
    if (!alarm.bound()) return;
    AlarmConfirmationState const state = alarm.confirmation_state();
    MutexLock const lock(hint_mutex_);
    if (state == AlarmConfirmationState::Wait || state == AlarmConfirmationState::Confirmed) {
        hint_events_.insert_or_assign(alarm.name(), event);
    } else {
        auto const found = hint_events_.find(std::string_view(alarm.name()));
        if (found != hint_events_.end()) hint_events_.erase(found);
    }
}

std::optional<Event> ConfigHandler::configuration_hint(std::string const& name) const {
    MutexLock const lock(hint_mutex_);
    auto const found = hint_events_.find(name);
    if (found == hint_events_.end()) return std::nullopt;
    return found->second;
}

// Tells whether a new file rule takes the slot from the one it holds. The longer key wins: 7 beats
// 5, and 3 loses to 5. At equal length an exact rule already in the slot stays, a new exact one
// replaces one that is not, and between two inexact rules the key that sorts first wins. An
// identical inexact key does not displace the holder.
bool ConfigHandler::file_rule_precedes(FileRuleSlot const& slot, std::size_t key_length, std::string_view key,
                                       bool exact) {
    if (!slot.set || key_length > slot.key_length) return true;
    if (key_length < slot.key_length || slot.exact) return false;
    if (exact) return true;
    return key < std::string_view(slot.key);
}

// ---- Request hashes

void ConfigHandler::add_subscription_hash(char const* domain, uint32_t hash) {
    // Hashes are counted, not just noted, because the same one can be added several times for a
    // domain. Each call needs its own remove_subscription_hash.
    MutexLock const lock(handler_mutex_);
    std::string_view const name = domain != nullptr ? domain : "";
    auto found = request_hashes_.find(name);
    if (found == request_hashes_.end()) {
        found = request_hashes_.emplace(std::string(name), std::map<uint32_t, int32_t>()).first;
    }
    ++found->second[hash];
}

// Returns true only when the last use of the hash is gone. After two additions the first removal
// lowers the count from 2 to 1 and returns false; the second reaches 0, erases the hash and
// returns true. An unknown domain or hash gives false.
bool ConfigHandler::remove_subscription_hash(char const* domain, uint32_t hash) {
    MutexLock const lock(handler_mutex_);
    auto const found = request_hashes_.find(std::string_view(domain != nullptr ? domain : ""));
    if (found == request_hashes_.end()) return false;
    auto const use = found->second.find(hash);
    if (use == found->second.end()) return false;
    if (--use->second > 0) return false;
    found->second.erase(use);
    return true;
}

// The domain's entry remains after its last hash was erased, so finding it is not enough and its
// map has to be checked too. The flow code uses the answer to mark a write as subscribed.
bool ConfigHandler::has_request_hashes(char const* domain) const {
    MutexLock const lock(handler_mutex_);
    auto const found = request_hashes_.find(std::string_view(domain != nullptr ? domain : ""));
    return found != request_hashes_.end() && !found->second.empty();
}

// ---- Requests that wait for their commits

void ConfigHandler::on_commits_done(double request_id, std::function<void()> continuation) {
    {
        // Creates the request's entry or swaps the continuation of an existing one, whose count
        // and done mark stay. This has to come before the request's commits are counted, as
        // count_pending_commit passes over requests without an entry.
        MutexLock const lock(pending_mutex_);
        std::swap(pending_callbacks_[request_id].continuation, continuation);
    }
    // A replaced continuation goes here, outside the lock.
}

// A commit without a request, or for a request that registered no continuation, is not tracked,
// because nobody waits for it.
void ConfigHandler::count_pending_commit(std::optional<double> request_id) {
    if (!request_id) return;
    MutexLock const lock(pending_mutex_);
    auto const found = pending_callbacks_.find(*request_id);
    if (found != pending_callbacks_.end()) ++found->second.running;
}

// Together with complete_pending_callback this makes the continuation run once, after the request
// is complete and its counted commits have ended. With two commits and the request completed
// first, running goes from 2 to 1 and nothing happens; at 0, with done set, the continuation runs.
void ConfigHandler::finish_pending_commit(std::optional<double> request_id) {
    if (!request_id) return;
    std::function<void()> continuation;
    {
        MutexLock const lock(pending_mutex_);
        auto const found = pending_callbacks_.find(*request_id);
        if (found == pending_callbacks_.end()) return;
        PendingCallback& entry = found->second;
        // The check keeps the count from going below zero when a commit ends that was not counted,
        // for instance because the continuation was registered after it had started.
        if (entry.running > 0) --entry.running;
        if (entry.running != 0 || !entry.done) return;
        continuation = std::move(entry.continuation);
        pending_callbacks_.erase(found);
    }
    // The continuation was moved out and its entry erased under the lock, but it runs without the
    // lock, so it may call these methods again.
    if (continuation) continuation();
}

// The other half of the wait: it marks the request as complete and runs the continuation at once
// if no commit is running. Otherwise the last finish_pending_commit does so. Both decide under the
// same mutex, so only one of them finds the entry in its final state.
void ConfigHandler::complete_pending_callback(double request_id) {
    std::function<void()> continuation;
    {
        MutexLock const lock(pending_mutex_);
        auto const found = pending_callbacks_.find(request_id);
        if (found == pending_callbacks_.end()) return;
        PendingCallback& entry = found->second;
        entry.done = true;
        if (entry.running != 0) return;
        continuation = std::move(entry.continuation);
        pending_callbacks_.erase(found);
    }
    if (continuation) continuation();
}

// ---- ISymbolStorage

String ConfigHandler::symbol_domain(char const* name, bool& is_config) {
    // For a null or unknown name is_config is left as it was, so the caller has to initialise it.
    // Symbols of remote domains are not looked for here.
    if (name == nullptr) return {};
    std::string domain;
    {
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(name);
        if (found == symbols_.end()) return {};
        SymbolSettings const& settings = std::as_const(found->second).settings();
        domain = settings.domain;
        is_config = settings.is_config_symbol();
    }
    return String(domain.c_str());
}

std::optional<SymbolSettings> ConfigHandler::symbol_settings(char const* name) {
    std::optional<SymbolSettings> settings;
    find_symbol_settings(name, 0, settings, nullptr);
    return settings;
}

// Covers the symbols held in the table only; a symbol of a remote domain gives no schema.
JsonSchemaPtr ConfigHandler::symbol_schema(char const* name, double version) {
    if (name == nullptr) return {};
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return {};
    return found->second.schema_for_version(version);
}

// The schema is cleared first, so an unknown or remote symbol does not leave the caller with the
// schema of an earlier call.
void ConfigHandler::symbol_settings_and_schema(char const* name, double version,
                                               std::optional<SymbolSettings>& settings, JsonSchemaPtr& schema) {
    schema.reset();
    find_symbol_settings(name, version, settings, &schema);
}

// Does the work of symbol_settings_and_schema without copying the settings of a known symbol: the
// definition's own shared object is handed out. For a remote symbol the settings are made for this
// call, and the schema stays empty.
std::shared_ptr<SymbolSettings const> ConfigHandler::shared_symbol_settings(char const* name, double version,
                                                                            JsonSchemaPtr& schema) {
    schema.reset();
    if (name == nullptr) return nullptr;
    {
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(name);
        if (found != symbols_.end()) {
            found->second.resolve_function_mapping(symbols_);
            SymbolDefinition const& definition = found->second;
            schema = definition.schema_for_version(version);
            return definition.shared_settings();
        }
    }
    std::optional<SymbolSettings> remote = remote_symbol_settings(name);
    return remote ? std::make_shared<SymbolSettings const>(std::move(*remote)) : nullptr;
}

// The common lookup behind symbol_settings and symbol_settings_and_schema. The table comes first,
// and its function mapping is resolved before the settings are copied. Only a name that is not in
// the table is tried as a remote symbol, after the symbol mutex has been released.
void ConfigHandler::find_symbol_settings(char const* name, double version, std::optional<SymbolSettings>& settings,
                                         JsonSchemaPtr* schema) {
    settings.reset();
    if (name == nullptr) return;
    {
        MutexLock const lock(symbol_mutex_);
        auto const found = symbols_.find(name);
        if (found != symbols_.end()) {
            found->second.resolve_function_mapping(symbols_);
            SymbolDefinition const& definition = found->second;
            if (schema != nullptr) *schema = definition.schema_for_version(version);
            settings.emplace(definition.settings());
            return;
        }
    }
    settings = remote_symbol_settings(name);
}

std::optional<SymbolSettings> ConfigHandler::remote_symbol_settings(std::string_view name) const {
    // The domain's record has a lock of its own, taken outside the symbol mutex.
    std::size_t const point = name.find('.');
    // The first point divides the name: "Press.Motor.Speed" becomes the domain "Press" and the
    // mapping "Motor.Speed". Names without a point, or with nothing before or after it, such as
    // ".Motor" or "Press.", cannot be remote.
    if (point == std::string_view::npos || point == 0 || point + 1 == name.size()) return std::nullopt;
    IDomainLookup const* const lookup = domain_lookup_.load();
    std::string const domain(name.substr(0, point));
    std::shared_ptr<IDomain> const found = lookup != nullptr ? lookup->get_domain(domain.c_str()) : nullptr;
    if (!found || !found->is_remote()) return std::nullopt;
    // What the remote server calls it, served as any symbol of the domain: the callers' user groups decide
    // who may use it, as they do for every symbol.
    SymbolSettings settings;
    settings.name = std::string(name);
    settings.domain = domain;
    settings.mapping = std::string(name.substr(point + 1));
    settings.access = 3;
    settings.use_mapping = true;
    return settings;
}

// Finds out who knows the meaning of a code. The server's own domain and remote domains use the
// error value names, a domain run by a process asks that process, and a natively loaded one asks
// its extension. If none of these applies, the text is empty.
String ConfigHandler::domain_status_text(char const* domain, int32_t code) {
    if (domain == nullptr) return {};
    if (std::string_view(domain) == kServerDomain) return String(error_value_name(static_cast<ErrorValue>(code)));
    IDomainLookup const* const lookup = domain_lookup_.load();
    std::shared_ptr<IDomain> const found = lookup != nullptr ? lookup->get_domain(domain) : nullptr;
    if (!found) return {};
    // A remote domain is a server of this kind: its codes are the server's own.
    if (found->is_remote()) return String(error_value_name(static_cast<ErrorValue>(code)));
    if (IExtensionProcess const* const process = found->process()) return process->status_text(code);
    // dynamic_cast gives null for a null owner as well as for one of another kind, so both cases
    // fall through to the empty text.
    if (auto const* const native = dynamic_cast<IExtensionDll const*>(found->config_owner())) {
        return native->error_string(static_cast<ErrorValue>(code));
    }
    return {};
}

// Zero stands for a session that has made no accepted handshake or whose socket has been removed.
uint32_t ConfigHandler::handshake_value(Session const& session) {
    MutexLock const lock(symbol_mutex_);
    auto const found = framework_records_.find(session.socket_id());
    return found != framework_records_.end() ? found->second.value : 0;
}

// Builds the key under which a symbol is stored in the exported table. A symbol "Motor" of the
// domain "Press" becomes "Press.Motor". The server's own symbols go by their bare name, except one
// mapped to kConfigMapping, which gets the domain prefix too.
std::string ConfigHandler::symbol_entry_key(std::string_view domain, SymbolSettings const& settings) {
    bool const bare_name = domain == kServerDomain && settings.mapping != kConfigMapping;
    return bare_name ? settings.name : settings.domain + "." + settings.name;
}

// Writes a definition into the symbol table value. If symbols is not a map, it becomes one and
// loses its former content. An access value already in the table wins over the definition's, so
// exporting again does not undo access that was configured there.
ErrorValue ConfigHandler::export_symbol_definition(char const* domain, Value& symbols,
                                                   SymbolDefinition const& definition) {
    if (symbols.type() != ValueType::Map) symbols.set_type(ValueType::Map);
    std::string const key = symbol_entry_key(domain != nullptr ? domain : "", definition.settings());

    Value entry = definition.schema_as_value();
    ConstValueRef const previous = ConstValueRef(symbols)[key];
    if (previous.bound()) {
        ConstValueRef const access = previous[kSymbolAccess];
        // access refers into the old entry, so it has to be put into the new one before that entry
        // is replaced below.
        if (access.bound()) entry.get_object().insert_or_update(kSymbolAccess, access);
    }
    symbols.get_object().insert_or_update(key, std::move(entry));
    return ErrorValue::SUCCESS;
}

// Without a change set to collect into, the write is also committed by this call.
ErrorValue ConfigHandler::write_symbols(Value& symbols) { return write_symbols(symbols, nullptr); }

// Writes the whole symbol table through an ordinary configuration command on the server's SYMBOLS
// member, so it gets the same editor, store guard and commit as a client's write. The command is
// mapped first, because that gives it the domain needed for the GUID and the context.
ErrorValue ConfigHandler::write_symbols(Value& symbols, ChangeSet* collect) {
    std::string const name = std::string("OrvixSrv.Config") + SymbolPath::separator() + "SYMBOLS";
    Command command(name.c_str());
    // The value is swapped in instead of copied, and swapped back at the end on the failure paths
    // too. In between, symbols holds the command's initial write value and must not be read.
    command.write_value().swap(symbols);
    ErrorValue result = ErrorValue::SUCCESS;
    std::optional<SymbolSettings> settings;
    ErrorValue const mapped = map_command_symbol(*this, command, settings, nullptr);
    // Without the flow host no domain has an extension GUID.
    IConfigFlowHost* const host = flow_host_.load();
    std::optional<std::string> const guid =
        mapped == ErrorValue::SUCCESS && host != nullptr ? host->extension_guid(command.domain()) : std::nullopt;
    if (mapped != ErrorValue::SUCCESS) {
        result = mapped;
    } else if (!guid) {
        command.set_server_result(ErrorValue::EXTENSION_CONFIG);
        result = ErrorValue::EXTENSION_CONFIG;
    } else {
        ConfigWriteOptions options;
        options.configuration = kDefaultConfiguration;
        // A given change set takes the place of the commit: run_change then reserves no slot and
        // returns the changes to the caller, although skip_commit is false.
        options.collect = collect;
        // The commit is awaited so that a refusal by the committer reaches the caller as the
        // result of this write.
        options.commit_synchronously = true;
        options.skip_commit = false;
        options.subscribed = false;
        // The write-access check of the server session's user groups comes before this run once the host
        // offers its entry for it.
        ErrorValue const ran = execute_config_command(host->server_context().with_domain(command.domain()), &command,
                                                      options, *guid, false, std::nullopt);
        // The run may succeed while the command itself carries a failure, so the command's own
        // result is returned in that case.
        result = ran != ErrorValue::SUCCESS ? ran : command.server_result();
    }
    // The caller keeps what was written.
    command.write_value().swap(symbols);
    return result;
}

}  // namespace OrvixSrv
