// The hints, definitions and configured symbols of the server configuration: the store of active hints and
// its refill at start-up, the check before a change of the keys that feed the schema store and the symbol
// table, the entering of committed SYMBOLS entries and DEFINITIONS, the check before a symbol is added, and
// the listing of the configured symbols.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "Helper/schema_documents.h"
#include "Helper/symbol_path.h"
#include "Helper/url.h"
#include "OrvixSrv/Records.h"
#include "config/config_domain_init.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "config/server_config_keys.h"
#include "objects/filter.h"

namespace OrvixSrv {

namespace {

constexpr char kHdGeneralReferencePrefix[] = "orvix:general#/definitions/";
constexpr std::string_view kHdSeparator = "::";
constexpr std::string_view kHdDisabledHints = "DISABLED_CONFIGURATION_HINTS";
// This is the length of DISABLED_CONFIGURATION_HINTS itself. Together with the closing "]" it
// picks out a single element, such as DISABLED_CONFIGURATION_HINTS[0], and not the list as a
// whole.
constexpr std::size_t kHdDisabledHintElementMinimum = 28;
constexpr std::string_view kHdDefinitions = "DEFINITIONS";
constexpr std::string_view kHdUseInt64String = "USEINT64STRING";
constexpr std::string_view kHdCustomCss = "CUSTOM_CSS";
constexpr std::string_view kHdPathSuffix = "PATH";
constexpr std::string_view kHdReauthentication = "REAUTHENTICATION_REQUIRED";
constexpr std::string_view kHdLoginSymbol = "Login";
constexpr char kHdCheckComplexity[] = "CHECKCOMPLEXITY";
constexpr char kHdAccess[] = "ACCESS";
constexpr char kHdHidden[] = "HIDDEN";
constexpr char kHdSubsymbolMapping[] = "SUBSYMBOL_MAPPING";
constexpr char kHdVersions[] = "VERSIONS";
constexpr char kHdComplexityLimit[] = "SYMBOL_COMPLEXITY_LIMIT";
constexpr char kHdGeneralNamespace[] = "orvix:general";
// Schema documents of the listing.
constexpr uint32_t kHdListingSchemaFlags = 16;
// A definition as DEFINITIONS stores it.
constexpr uint32_t kHdDefinitionWriteFlags = 4128;
constexpr char kHdSchemaMember[] = "SCHEMA";
constexpr char kHdHintFilter[] = "domain == \"OrvixSrv\" && name == \"CONFIGURATION_HINT\"";
constexpr char kHdListEvents[] = "ListEvents";

constexpr char kCriticalHintText[] = "Configuration hints with severity 'critical' can not be disabled.";
constexpr char kBuiltInServerDefinitionText[] = "Built-in server definitions cannot be overwritten.";
constexpr char kOwnNamespaceText[] = "Definitions have to be in their own namespace and start with the namespace name.";
constexpr char kBuiltInDefinitionText[] = "Built-in definition cannot be overwritten: ";
constexpr char kCustomCssText[] = "Custom CSS contains invalid characters.";

// A SYMBOLS entry's schema compiled while a named configuration loads: checked, not kept.
constexpr uint32_t kHdNamedLoadSchemaFlags = 32;

bool hd_is_object(ValueType type) { return type == ValueType::Map || type == ValueType::Struct; }

std::vector<std::string> hd_split_key(std::string const& key) { return SymbolPath::split_segments(key.c_str()); }

// "<namespace>-" is dropped from the front of a definition's name when it carries it: the store qualifies
// the names it registers for a domain other than the server's with "<domain>-" itself.
std::string hd_registered_definition_name(std::string const& name_space, std::string const& definition) {
    // For the namespace "Ext", "Ext-Color" becomes "Color", while "ExtColor" lacks the dash and
    // stays as it is.
    std::string const prefix = name_space + "-";
    return definition.starts_with(prefix) ? definition.substr(prefix.size()) : definition;
}

// The name the store keeps the definition under once registered for that namespace.
std::string hd_stored_definition_name(std::string const& name_space, std::string const& definition) {
    // The prefix is dropped before it is added, so it never doubles: for "Ext", both "Color" and
    // "Ext-Color" give "Ext-Color", and "ExtColor" gives "Ext-ExtColor".
    std::string const name = hd_registered_definition_name(name_space, definition);
    return name_space == kServerDomain ? name : name_space + "-" + name;
}

// What the key names of a SYMBOLS entry: the text after SYMBOLS:: at the front, else the key with its first
// SYMBOLS:: removed, else the whole key.
std::string hd_symbol_part(std::string const& key) {
    static std::string const marker = std::string(kSymbolsKey) + std::string(kHdSeparator);
    // "SYMBOLS::Motor" gives "Motor".
    if (key.starts_with(marker)) return key.substr(marker.size());
    std::size_t const at = key.find(marker);
    if (at == std::string::npos) return key;
    // "A::SYMBOLS::B" gives "A::B"; a later second marker would stay in the text.
    return key.substr(0, at) + key.substr(at + marker.size());
}

bool hd_holds_critical_alarm(Event const& event) {
    ConstValueRef const payload = event.payload();
    // The type has to be settled before the payload is read as an alarm.
    if (payload.type() != ValueType::Alarm) return false;
    return payload.get_alarm().severity() == Severity::Critical;
}

}  // namespace

// ---- Active hints

ConfigHandler::ActiveHint ConfigHandler::find_active_hint(std::map<std::string, Event> const& hints,
                                                          std::string const& name) {
    auto const found = hints.find(name);
    // A miss gives a default ActiveHint, so the found flag has to be tested before the event is
    // used. The map is passed in, and locking it is up to the caller.
    if (found == hints.end()) return {};
    return {found->first, found->second, true};
}

// Like find_active_hint, but the entry leaves the map. The event is moved out before the erase,
// which destroys the map's node.
ConfigHandler::ActiveHint ConfigHandler::take_active_hint(std::map<std::string, Event>& hints,
                                                          std::string const& name) {
    auto const found = hints.find(name);
    if (found == hints.end()) return {};
    ActiveHint taken{found->first, std::move(found->second), true};
    hints.erase(found);
    return taken;
}

// Takes the lock itself, so it is called without it. A later event under the same name replaces
// the earlier one.
void ConfigHandler::store_server_alarm(std::string const& name, Event const& event) {
    MutexLock const lock(server_alarm_mutex_);
    server_alarms_.insert_or_assign(name, event);
}

// Refills the store by running a ListEvents command against the server's own event list and
// rebuilding an event from each usable element. Without both hosts, or when the filter cannot be
// parsed, the store stays as it is.
void ConfigHandler::restore_active_hints() {
    IConfigFlowHost* const flow = flow_host_.load();
    IConfigApplyHost* const host = apply_host_.load();
    if (flow == nullptr || host == nullptr) return;
    Context const server = flow->server_context();
    Command command(kHdListEvents);
    try {
        Value& paging = *command.paging();
        // The paging value has to be a Map before the filter can be entered as its member.
        paging.set_type(ValueType::Map);
        paging.get_object().insert_or_update("filter", Filter::parse_text(kHdHintFilter).to_value());
    } catch (HmiSrvException const&) {
        return;
    }
    // The listing's own result does not matter: a failed one leaves no elements.
    host->ext_host().exec(server, &command);
    ConstValueRef const listed = command.read_value();
    // This is where a failed listing ends, as its read value is then no vector.
    if (listed.type() != ValueType::Vector) return;
    for (uint64_t index = 0; index < listed.size(); ++index) {
        ConstValueRef const element = listed[index];
        ConstValueRef const domain = element["domain"];
        ConstValueRef const name = element["name"];
        ConstValueRef const received = element["timeReceived"];
        ConstValueRef const payload = element["payload"];
        // The getters below rely on these four types. An element that lacks one of them is
        // skipped, and the rest of the listing still counts.
        if (domain.type() != ValueType::String || name.type() != ValueType::String ||
            received.type() != ValueType::DateTime || payload.type() != ValueType::Alarm) {
            continue;
        }
        ConstAlarmView const alarm = payload.get_alarm();
        AlarmConfirmationState const state = alarm.confirmation_state();
        // Only alarms waiting for confirmation or already confirmed are restored.
        if (state != AlarmConfirmationState::Wait && state != AlarmConfirmationState::Confirmed) continue;
        Event event(server, name.get_string());
        event.set_domain(domain.get_string());
        // The rebuilt event keeps the time at which the original was received, not that of the
        // restart.
        event.set_time_received(received.get_timestamp());
        event.set_payload(Value(payload));
        // Stored under the alarm's name: the filter lets through only events named
        // CONFIGURATION_HINT, so the event's name would make all of them overwrite one another.
        // The disabled-hints check looks up the same key.
        store_server_alarm(alarm.name(), event);
    }
}

// ---- Loading a named configuration

bool ConfigHandler::loading_named_configuration(char const* domain) {
    MutexLock const lock(collect_mutex_);
    // A null domain is looked up as the empty name.
    return named_loads_.contains(std::string_view(domain != nullptr ? domain : ""));
}

// While the server domain is marked, validate_hint_and_definition_settings accepts definitions
// without compiling them and checks only the schema of a SYMBOLS entry. The mark has to be taken
// back after the load, or later changes would keep getting the reduced check.
void ConfigHandler::mark_named_load(std::string const& domain, bool loading) {
    MutexLock const lock(collect_mutex_);
    if (loading) {
        named_loads_.insert(domain);
    } else {
        named_loads_.erase(domain);
    }
}

// ---- The check before a change

std::optional<ResultPair> ConfigHandler::validate_hint_and_definition_settings(Context const& context,
                                                                               std::string const& key, ValueRef value,
                                                                               bool /*starting*/) {
    // The branches below are tried in order and each one that matches ends the check. A default
    // ResultPair accepts the change; none at the end says that the key belongs to no branch here.
    // Some branches also rewrite value before it is committed.
    JsonSchemaStorage& store = configured_schema_store();

    if (key.size() >= kHdDisabledHintElementMinimum && key.starts_with(kHdDisabledHints) && key.ends_with("]")) {
        // An element that is no text names no hint, so there is nothing to protect.
        if (value.type() != ValueType::String) return ResultPair();
        std::string const name(value.get_string());
        // Held until the branch returns, so the hint cannot change between the lookup and the look
        // at its severity.
        MutexLock const lock(server_alarm_mutex_);
        ActiveHint const active = find_active_hint(server_alarms_, name);
        if (active.found && hd_holds_critical_alarm(active.event)) {
            // Only a hint that is active right now and critical is protected; a name that is not
            // in the store may be disabled.
            return ResultPair(ErrorValue::FAIL, kCriticalHintText);
        }
        return ResultPair();
    }

    if (key.starts_with(kHdDefinitions)) {
        std::vector<std::string> const parts = hd_split_key(key);
        // Only DEFINITIONS::<namespace>::<definition> is judged here. For the shorter keys,
        // register_committed_definitions applies the namespace rule and the compile test to each
        // definition when it enters them.
        if (parts.size() != 3) return ResultPair();
        std::string const& name_space = parts[1];
        std::string const& definition = parts[2];
        if (name_space == kServerDomain) {
            if (store.has_definition(Schema::kServerNamespace, definition)) {
                // If the entry can be collected as invalid, the load goes on with the value set to
                // Null, which register_committed_definitions passes over. Otherwise the change is
                // refused.
                if (!collect_invalid_entry(context, key)) {
                    return ResultPair(ErrorValue::REQUIRED_FIELD, kBuiltInServerDefinitionText);
                }
                value.set_type(ValueType::Null);
                return ResultPair();
            }
        } else if (!definition.starts_with(name_space)) {
            // Only the beginning is compared and no dash is asked for: in the namespace "Ext",
            // both "Ext-Color" and "ExtColor" pass, "Color" does not.
            return ResultPair(ErrorValue::INVALID_PARAMETER, kOwnNamespaceText);
        }
        // This return comes after the two name rules, so they hold during the load of a named
        // configuration too; only the compilation and the built-in test are left out.
        if (loading_named_configuration(kServerDomain)) return ResultPair();
        // A definition that does not compile is taken as it is and never registered.
        if (!JsonSchema::from_value(store, SchemaKey{Schema::kServerNamespace, name_space}, value, 0, "").schema) {
            return ResultPair();
        }
        // Asked with the name under which the store would keep it, not with the name in the key:
        // "ExtColor" in "Ext" is looked up as "Ext-ExtColor".
        if (store.is_built_in(Schema::kServerNamespace, hd_stored_definition_name(name_space, definition))) {
            return ResultPair(ErrorValue::INVALID_PATH, kBuiltInDefinitionText + definition);
        }
        return ResultPair();
    }

    if (key == kHdUseInt64String) return ResultPair();

    if (key.starts_with(kSymbolsKey)) {
        std::string const name = hd_symbol_part(key);
        // A separator left in the name means that the key points at a member inside an entry, not
        // at the entry itself. Such members are accepted, apart from the one refused below.
        if (name.find(kHdSeparator) != std::string::npos || name == kSymbolsKey) {
            std::vector<std::string> const parts = hd_split_key(key);
            // Matches only SYMBOLS::Login::REAUTHENTICATION_REQUIRED; the same member of another
            // symbol may be changed.
            if (key.ends_with(kHdReauthentication) && parts.size() == 3 && parts[1] == kHdLoginSymbol) {
                return ResultPair(ErrorValue::BLACKLISTED);
            }
            return ResultPair();
        }
        // Null carries no entry that could be compiled, so it is accepted before the type test
        // would refuse it.
        if (value.type() == ValueType::Null) return ResultPair();
        // The server's own registrations write Maps, a client's JSON gives Structs: both are entries.
        if (!hd_is_object(value.type())) return ResultPair(ErrorValue::INVALID_TYPE);
        // During the load of a named configuration only the SCHEMA member is compiled, and no
        // SymbolDefinition is built. An entry without a schema object passes.
        if (loading_named_configuration(kServerDomain)) {
            ConstValueRef const schema = ConstValueRef(value)[kHdSchemaMember];
            if (schema.bound() && hd_is_object(schema.type())) {
                JsonSchemaResult const compiled = JsonSchema::from_value(
                    store, server_schema_key(Schema::kServerNamespace), schema, kHdNamedLoadSchemaFlags, "");
                if (!compiled.schema) return ResultPair(compiled.result.result());
            }
            return ResultPair();
        }
        // Compiled to find its faults; the apply step enters the committed entry.
        SymbolDefinition const compiled(store, ConstValueRef(value), name.c_str());
        // The compile result goes back unchanged, so the caller sees the precise fault of the
        // entry.
        if (compiled.compile_result() != ErrorValue::SUCCESS) return compiled.compile_result();
        return ResultPair();
    }

    if (key == kHdCustomCss) {
        // A "<" could open or close markup where the style text is embedded in a page. Values that
        // are no text are not examined.
        if (value.type() == ValueType::String && std::string_view(value.get_string()).find('<') != std::string::npos) {
            return ResultPair(ErrorValue::INVALID_PARAMETER, kCustomCssText);
        }
        return ResultPair();
    }

    if (key.starts_with(kExtensionsKey)) {
        // An empty path is left empty; with a slash appended it would name the root directory.
        if (key.ends_with(kHdPathSuffix) && value.type() == ValueType::String && *value.get_string() != '\0') {
            // Directories are written with a closing "/", so that a file name can be appended.
            std::string path(value.get_string());
            // "/opt/ext" is stored as "/opt/ext/", and a path already closed is left alone.
            if (!path.ends_with('/')) {
                path += '/';
                // Assigned through the reference, so the completed path is what gets committed.
                value = Value(path);
            }
        }
        static std::string const prefix = std::string(kExtensionsKey) + std::string(kHdSeparator);
        if (key.starts_with(prefix)) {
            std::string const domain = key.substr(prefix.size());
            // Only the key of a whole extension entry goes on; the key of a member inside it holds
            // a further separator and is accepted without these tests.
            if (domain.find(kHdSeparator) == std::string::npos) {
                // An extension's entry never claims the server's own name.
                if (is_reserved_domain_name(domain, "")) return ResultPair(ErrorValue::INVALID_DOMAIN);
                IDomainLookup const* const lookup = domain_lookup_.load();
                // The shared pointer keeps the domain alive while its configuration is used below.
                // Without a lookup or a loaded domain the lock test is skipped and the change is
                // accepted.
                std::shared_ptr<IDomain> const loaded =
                    lookup != nullptr ? lookup->get_domain(domain.c_str()) : nullptr;
                ExtensionConfig* const config = loaded ? domain_extension_config(*loaded) : nullptr;
                if (config != nullptr && extension_is_required_locked(config->domain_data())) {
                    // IGNORE rather than an error code: a required and locked extension keeps its
                    // entry.
                    return ResultPair(ErrorValue::IGNORE);
                }
            }
        }
        return ResultPair();
    }
    return std::nullopt;
}

// ---- Committed definitions

void ConfigHandler::register_committed_definitions(std::string const& path) {
    // The committed value is read back from the configuration, so this has to run after the
    // commit. The number of key segments then tells whether it is one definition, one namespace or
    // all of DEFINITIONS.
    Value committed;
    get_value(ValueRef(committed), path.c_str(), kServerDomain);
    std::vector<std::string> const parts = hd_split_key(path);
    JsonSchemaStorage& store = configured_schema_store();
    // Repeats the namespace rule and the compile test, because the check before the change accepts
    // definitions that do not compile and looks at no names below a shorter key. A definition that
    // fails here is passed over, and the others are still entered.
    auto enter = [&store](std::string const& name_space, std::string const& definition, ConstValueRef schema) {
        if (name_space != kServerDomain && !definition.starts_with(name_space)) return;
        SchemaKey const key{Schema::kServerNamespace, name_space};
        if (!JsonSchema::from_value(store, key, schema, 0, "").schema) return;
        // A built-in definition refuses to be replaced, which leaves it as it is.
        store.set_definition(key, hd_registered_definition_name(name_space, definition), schema, false);
    };
    auto enter_namespace = [&enter](std::string const& name_space, ConstValueRef definitions) {
        // A namespace whose value is no object holds no definitions and is skipped.
        if (!hd_is_object(definitions.type())) return;
        for (auto const& [name, schema] : definitions.get_object().entries())
            enter(name_space, std::string(name), schema);
    };
    if (parts.size() == 3) {
        // Null is what the check leaves in place of a collected definition, so there is nothing to
        // enter.
        if (committed.type() != ValueType::Null) enter(parts[1], parts[2], ConstValueRef(committed));
    } else if (parts.size() == 2) {
        enter_namespace(parts[1], ConstValueRef(committed));
    } else if (parts.size() == 1 && hd_is_object(committed.type())) {
        for (auto const& [name_space, definitions] : ConstValueRef(committed).get_object().entries()) {
            enter_namespace(std::string(name_space), definitions);
        }
    }
}

// The counterpart of register_committed_definitions. The entries are already gone from the
// configuration, so removed has to carry their former value: with a key of one or two segments it
// is the only source of the definition names.
void ConfigHandler::remove_committed_definitions(std::string const& path, ConstValueRef removed) {
    std::vector<std::string> const parts = hd_split_key(path);
    JsonSchemaStorage& store = configured_schema_store();
    auto remove_namespace = [&store](std::string const& name_space, ConstValueRef definitions) {
        // Without the former value of a namespace there are no names to go by, and nothing is
        // removed.
        if (!definitions.bound() || !hd_is_object(definitions.type())) return;
        for (auto const& [name, schema] : definitions.get_object().entries()) {
            // Removal takes the full stored name, whereas set_definition is given the short one
            // and qualifies it from the key's domain. With the short name the definition would not
            // be found.
            store.remove_definition(Schema::kServerNamespace, hd_stored_definition_name(name_space, std::string(name)));
        }
    };
    if (parts.size() == 3) {
        // The key alone names the definition here, so removed is not consulted.
        store.remove_definition(Schema::kServerNamespace, hd_stored_definition_name(parts[1], parts[2]));
    } else if (parts.size() == 2) {
        remove_namespace(parts[1], removed);
    } else if (parts.size() == 1 && removed.bound() && hd_is_object(removed.type())) {
        for (auto const& [name_space, definitions] : removed.get_object().entries()) {
            remove_namespace(std::string(name_space), definitions);
        }
    }
}

// Makes INT64 and UINT64 plain references to either the text or the binary form. With as_string
// set, INT64 refers to "orvix:general#/definitions/INT64STRING", so a schema that uses INT64
// follows the setting without being changed itself.
void ConfigHandler::register_int64_forms(bool as_string) {
    auto reference = [](char const* name) {
        Value schema;
        schema.set_type(ValueType::Map);
        schema.get_object().insert_or_update("$ref", Value(std::string(kHdGeneralReferencePrefix) + name));
        return schema;
    };
    JsonSchemaStorage& store = configured_schema_store();
    SchemaKey const key = server_schema_key(Schema::kServerNamespace);
    Value const signed_form = reference(as_string ? "INT64STRING" : "INT64BINARY");
    Value const unsigned_form = reference(as_string ? "UINT64STRING" : "UINT64BINARY");
    // Both names are switched together, so signed and unsigned numbers keep the same kind of form.
    store.set_definition(key, "INT64", ConstValueRef(signed_form), false);
    store.set_definition(key, "UINT64", ConstValueRef(unsigned_form), false);
}

// ---- Before a symbol is added

ErrorValue ConfigHandler::check_symbol_complexity(Context const& caller, ValueRecord const& groups, Command& add_symbol,
                                                  ValueRef entry, JsonSchemaPtr const& schema) {
    // Besides judging the symbol, this method completes its entry from the schema and writes the
    // definitions that the schema refers to. Without a schema there is nothing to do and the entry
    // stays untouched.
    if (!schema) return ErrorValue::SUCCESS;
    Value const mapping = schema->keyword_value("allowMapping");
    // Only an explicit false forbids the mapping; a missing keyword or one of another type allows
    // it.
    if (mapping.type() == ValueType::Bool && !mapping.get_bool()) return ErrorValue::INVALID_SYMBOL;

    ConstValueRef const check = ConstValueRef(entry)[kHdCheckComplexity];
    // CHECKCOMPLEXITY is an instruction for this call, not a property of the symbol. It is removed
    // below whatever its value, so that it does not end up in the stored entry.
    if (check.bound()) {
        if (check.type() == ValueType::Bool && check.get_bool()) {
            int64_t const count = JsonSchema::symbol_count(schema).count;
            IConfigApplyHost* const host = apply_host_.load();
            Value const configured =
                host != nullptr ? host->ext_host().get_config_value(caller, kHdComplexityLimit) : Value();
            // Without a host or a configured value the limit is 0, so every symbol with a count
            // above 0 is then refused.
            int64_t const limit = configured.type() == ValueType::Null ? 0 : configured.get_int32();
            ValueRef read = add_symbol.read_value();
            if (!hd_is_object(read.type())) read.set_type(ValueType::Map);
            // Entered before the refusal, so the caller learns the count in both cases. The limit
            // itself still passes: with a limit of 1000, a count of 1000 is valid and 1001 is not.
            read.get_object().insert_or_update("validSymbolCount", Value(count <= limit));
            read.get_object().insert_or_update("symbolCount", Value(static_cast<int32_t>(count)));
            if (count > limit) {
                add_symbol.set_reason("Symbol complexity is " + std::to_string(count) +
                                      " and should be smaller or equal to " + std::to_string(limit));
                return ErrorValue::REQUEST_TOO_LARGE;
            }
        }
        entry.get_object().remove(kHdCheckComplexity);
    }

    Value const read_only = schema->keyword_value("readOnly");
    if (read_only.type() == ValueType::Bool && read_only.get_bool()) {
        // Replaces an access value given in the entry: the schema's readOnly has the last word.
        entry.get_object().insert_or_update(kHdAccess, Value(int32_t{1}));
    }
    // The schema supplies HIDDEN only when the entry does not mention it, so an explicit false in
    // the entry wins over a hidden schema.
    if (!ConstValueRef(entry)[kHdHidden].bound() && schema->is_hidden()) {
        entry.get_object().insert_or_update(kHdHidden, Value(true));
    }

    // The checks above need no flow host, but writing definitions does; without one the symbol is
    // accepted as it stands.
    IConfigFlowHost* const flow = flow_host_.load();
    if (flow == nullptr) return ErrorValue::SUCCESS;
    JsonSchemaStorage& store = configured_schema_store();
    SchemaPathCollector references;
    schema->collect_paths(references, ValueRef(), 0, {kHdGeneralNamespace});
    SchemaOrigin const origin = schema->origin();
    ConfigWriteOptions options;
    options.commit_synchronously = true;
    for (auto const& [reference, collected] : references) {
        if (collected.kind != 0) continue;
        std::string name = reference;
        // The prefix is cut off first and the rest decoded afterwards, because references are
        // URL-encoded: "My%20Type" has to become "My Type" to match the name in the store.
        if (name.starts_with(Schema::kServerDefinitionsPrefix)) {
            name.erase(0, std::string_view(Schema::kServerDefinitionsPrefix).size());
        }
        name = Http::url_decode(name, false);
        // A definition the server's namespace already holds needs no copy in the configuration.
        if (store.has_definition(Schema::kServerNamespace, name)) continue;
        // Resolved from the place the schema came from, since the reference was written relative
        // to that namespace and domain.
        JsonSchemaPtr const definition =
            JsonSchema::from_definition(store, SchemaKey{origin.namespace_id, origin.domain}, name);
        // A reference that leads to no definition is passed over and does not refuse the symbol.
        if (!definition) continue;
        Value written;
        definition->to_value(ValueRef(written), kHdDefinitionWriteFlags);
        std::string const path = std::string(kHdDefinitions) + "::" + origin.domain + "::" + name;
        Value current;
        get_value(ValueRef(current), path.c_str(), kServerDomain);
        // An unchanged definition is not written again, which spares a commit each time a symbol
        // with the same schema is added.
        if (current.type() == written.type() && current == written) continue;

        // Folds two outcomes into one: an error of the access check comes first, and only when
        // that succeeded does the command's own result count.
        auto run = [&](Command& command) {
            ErrorValue const ran =
                flow->check_write_access_for_command(caller, groups, command, true, options, std::nullopt);
            return ran != ErrorValue::SUCCESS ? ran : command.result();
        };
        Command first((std::string(kServerDomain) + ".Config::" + path).c_str());
        first.set_options(CommandOption::Add);
        first.set_write_value(std::move(written));
        ErrorValue result = run(first);
        // The command addressed the definition directly below its namespace. When that place
        // cannot be reached, the write is repeated one level higher, with a Map that holds this
        // one definition under its name.
        if (result == ErrorValue::INVALID_SUBSYMBOL) {
            Command second(
                (std::string(kServerDomain) + ".Config::" + std::string(kHdDefinitions) + "::" + origin.domain)
                    .c_str());
            second.set_options(CommandOption::Add);
            Value members;
            members.set_type(ValueType::Map);
            // The definition is taken back from the first command, because written was moved into
            // it and no longer holds the value.
            members.get_object().insert_or_update(name, Value(first.write_value()));
            second.set_write_value(std::move(members));
            result = run(second);
            if (result != ErrorValue::SUCCESS) {
                // The reason is handed to the caller's command, as the inner one ends with this
                // block. A null reason becomes an empty text.
                add_symbol.set_reason(second.reason() != nullptr ? second.reason() : "");
                return result;
            }
        } else if (result != ErrorValue::SUCCESS) {
            add_symbol.set_reason(first.reason() != nullptr ? first.reason() : "");
            return result;
        }
    }
    return ErrorValue::SUCCESS;
}

// ---- The listing

void ConfigHandler::list_symbols(ValueRef target) {
    target.set_type(ValueType::Struct);
    // Held for the whole loop, because the definitions are used in place and not copied out first.
    MutexLock const lock(symbol_mutex_);
    for (auto& [name, definition] : symbols_) {
        Value entry = definition.schema_as_value();
        // Completes the entry before it is moved into the target, as it is not usable here
        // afterwards.
        symbol_list_entry(entry, definition);
        target.get_object().insert_or_update(name, std::move(entry));
    }
}

// Works on the caller's entry, not on the stored definition's data. list_symbols calls it with
// symbol_mutex_ held, which covers the definition passed in.
void ConfigHandler::symbol_list_entry(Value& entry, SymbolDefinition& definition) {
    // A definition whose schema value is no object still gets an entry: it starts as an empty Map,
    // so that the members below can be set.
    if (!hd_is_object(entry.type())) entry.set_type(ValueType::Map);
    ConstValueRef const subsymbol = ConstValueRef(entry)[kHdSubsymbolMapping];
    // The listing shows a subsymbol mapping only when it is a text that is not empty; the
    // get_string call relies on the type test before it.
    if (!subsymbol.bound() || subsymbol.type() != ValueType::String || *subsymbol.get_string() == '\0') {
        entry.get_object().remove(kHdSubsymbolMapping);
    }
    entry.get_object().insert_or_update(kHdVersions, Value(definition.settings().versions));
    Value schema;
    // For a symbol with the configuration mapping the schema comes from its domain's
    // configuration. For other mappings, or when the domain yields no schema, the pointer is null
    // and the definition's own document is used.
    JsonSchemaPtr const configuration = definition.settings().mapping == kConfigMapping
                                            ? get_schema(definition.settings().domain.c_str(), "")
                                            : JsonSchemaPtr();
    if (configuration) {
        configuration->to_value(ValueRef(schema), kHdListingSchemaFlags);
    } else {
        // Written with the same flags as the branch above, so both kinds of symbol are listed in
        // the same form.
        schema = definition.schema_document(static_cast<int32_t>(kHdListingSchemaFlags));
    }
    // Replaces a SCHEMA member that the entry may already hold from schema_as_value.
    entry.get_object().insert_or_update(kHdSchemaMember, std::move(schema));
}

}  // namespace OrvixSrv
