/*
 * Turns the symbol snapshot and user symbols of a runtime into one schema value and answers schema
 * requests from a cache of these values. A request goes through cache_item_for, which returns the
 * stored item or has build_cache_item make one: snapshot symbols first, then user symbols, then
 * the collected definitions, and last the store into the cache. From an item, schema_for_path cuts
 * out one part, while build_symbol_list_schema joins the items of several runtimes into one
 * answer. A store, or an erase that finds an entry, raises the change counter under the same lock
 * as the map change.
 */
#include "dynamic_symbols_helper.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "OrvixSrv/Views.h"
#include "base_types.h"
#include "datatype_cache.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "schema_navigation.h"
#include "schema_values.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::MutexLock;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;
using namespace SchemaValues;

namespace DynamicSymbols {

// Keywords of the schemas written here.
constexpr char kTypeKey[] = "type";
constexpr char kObjectType[] = "object";
constexpr char kPropertiesKey[] = "properties";
constexpr char kDefinitionsKey[] = "definitions";
constexpr char kAllowMappingKey[] = "allowMapping";
constexpr char kAllOfKey[] = "allOf";
constexpr char kRefKey[] = "$ref";
constexpr char kCommentKey[] = "comment";
constexpr char kAttributesKey[] = "attributes";
constexpr char kErrorsKey[] = "errors";
// The definition of a first name part that is also the name of a data type.
constexpr char kStaticSuffix[] = " Static";
// The result of an item whose schema is no object; the code has no name.
constexpr uint32_t kSchemaNotAnObject = 0x100041;

// Null, or an object without members.
bool is_empty_value(ConstValueRef value) {
    ValueType const type = value.type();
    if (type == ValueType::Null) return true;
    // A vector of size 0 does not count as empty here, nor does an empty string.
    return (type == ValueType::Struct || type == ValueType::Map) && value.size() == 0;
}

}  // namespace DynamicSymbols

using namespace DynamicSymbols;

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

DynamicSymbolsHelper::CacheItemPtr DynamicSymbolsHelper::cache_item_for(RuntimeConfigPtr const& runtime,
                                                                        uint32_t code) {
    RuntimeSettings const settings = runtime->settings();
    if (pyx_failed(code)) {
        auto item = std::make_shared<CacheItem>();
        item->use_whitelisting = settings.use_whitelisting();
        item->read_only = settings.is_read_only();
        item->result = OrvixSrv::ExtensionResult(code);
        // Built in a local value, because write_connect_error reads the domain under the cache's
        // mutex; the item's mutex is then held for the move alone.
        Value schema = object_value();
        write_connect_error(*runtime, schema);
        MutexLock lock(item->mutex);
        item->schema = std::move(schema);
        return item;
    }
    CacheItemPtr const found = find_item(settings.name);
    // The result is not looked at: a stored item of a failed build is returned as well, until it
    // is replaced or dropped.
    if (found != nullptr && found->use_whitelisting == settings.use_whitelisting() &&
        found->read_only == settings.is_read_only()) {
        return found;
    }
    // Taken after the cache's mutex is released: an upload holds the symbol lock while it rebuilds.
    OrvixSrv::ReaderLock const lock(runtime->symbol_lock());
    return build_cache_item(runtime);
}

DynamicSymbolsHelper::CacheItemPtr DynamicSymbolsHelper::build_cache_item(RuntimeConfigPtr const& runtime) {
    MutexLock build(build_mutex_);
    // Read before anything is built. If the two flags change during the build, the item carries
    // the old values, and the next cache_item_for sees the mismatch and builds again.
    RuntimeSettings const settings = runtime->settings();
    auto item = std::make_shared<CacheItem>();
    item->use_whitelisting = settings.use_whitelisting();
    item->read_only = settings.is_read_only();

    Value schema = object_value();
    put(schema, kTypeKey, Value(kObjectType));
    auto definitions = std::make_shared<SchemaDefinitions>();
    std::shared_ptr<UserSymbolManager> const user_symbols = state_.user_symbol_manager(settings.name);

    bool const has_symbols = !runtime->symbol_snapshot.empty_locked();
    // Has to come before the user symbols, because it starts "properties" with an empty object and
    // would discard what they had written there.
    if (has_symbols) write_symbol_schemas(definitions, runtime, schema);
    bool const has_user_symbols = !user_symbols->empty();
    if (has_user_symbols) {
        SchemaDefinitionsPtr const own = user_symbols->write_schemas(runtime, schema);
        // try_emplace leaves a key that is already there, so on a clash the definition from the
        // symbol snapshot wins over the one from the user symbols.
        for (auto& [key, definition] : *own) definitions->try_emplace(key, std::move(definition));
    }
    // Without symbols of either kind the schema gets the error node and no "definitions". The item
    // is still stored below, so later requests get this failure without a new build.
    if (!has_symbols && !has_user_symbols) {
        write_connect_error(*runtime, schema);
        item->result = OrvixSrv::ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA);
    } else {
        Value all = object_value();
        // The map is ordered by key, so the definitions go in in ascending byte order.
        for (auto& [key, definition] : *definitions) put(all, key, std::move(definition));
        put(schema, kDefinitionsKey, std::move(all));
        item->result = OrvixSrv::ExtensionResult();
    }
    {
        MutexLock lock(item->mutex);
        item->schema = std::move(schema);
    }
    // Comes last, because readers look at the item's result without a lock; result and schema must
    // be complete before another thread can find the item.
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
    // Raised under the lock that covers the map change, so whoever reads the new count also finds
    // the new item, or a later state, in the map.
    ++change_counter_;
}

bool DynamicSymbolsHelper::drop_item(std::string const& runtime_name) {
    MutexLock lock(cache_mutex_);
    // Nothing erased means no change: dropping a runtime that has no item leaves the counter
    // alone, and subscriptions see no false change.
    if (cache_.erase(runtime_name) == 0) return false;
    ++change_counter_;
    return true;
}

void DynamicSymbolsHelper::invalidate_runtime(RuntimeSettings const& settings) { drop_item(settings.name); }

RuntimeEntry DynamicSymbolsHelper::update_runtime(std::string const& runtime_name, bool force) {
    state_.get_or_add_runtime(runtime_name);
    // The item goes even if the runtime then stays registered because it is pinned; the next
    // cache_item_for builds a new one for it.
    drop_item(runtime_name);
    return state_.remove_runtime(runtime_name, force);
}

void DynamicSymbolsHelper::shutdown(std::shared_ptr<PortPool> const& pool) {
    // The forced removal in the body is what moves the loop on: it asks for the first remaining
    // name until the state has none.
    while (std::optional<std::string> const name = state_.first_runtime_name()) {
        // Held here so that the runtime's configuration outlives its removal from the registry;
        // the connection below still needs it.
        RuntimeConfigPtr const runtime = state_.get_or_add_runtime(*name);
        drop_item(*name);
        RuntimeEntry const removed = state_.remove_runtime(*name, true);
        if (removed.handles.empty() || pool == nullptr) continue;
        PooledPort port(pool, static_cast<uint32_t>(state_.timeout().milliseconds()));
        // Port 0 means that the pool gave none. The runtime is already removed at this point, so
        // the loop just goes on to the next one.
        if (port.port() == 0) continue;
        PyxConnection connection(port.port(), removed.settings.address, state_.request_limits(), false, runtime);
        connection.release_handles(removed.handles);
    }
}

OrvixSrv::ExtensionResult DynamicSymbolsHelper::schema_for_path(RuntimeSettings const& settings, SplitPath const& path,
                                                                ValueRef target, uint32_t code) {
    using OrvixSrv::ExtensionResult;
    CacheItemPtr const item = cache_item_for(state_.get_or_add_runtime(settings.name), code);
    if (item->result.failed()) {
        target.set(item->copy_schema());
        return item->result;
    }
    // Cleared before the checks; the part is put together in a local value and set at the very
    // end, so an early return cannot leave half an answer.
    target.set(Value());
    if (path.element_count() == 0) return ExtensionResult(OrvixSrv::HMI_PYX_E_INVALID_PARAMETER);

    // Held to the end, because the node found and the definitions are read from inside the item's
    // schema until they have been copied.
    MutexLock lock(item->mutex);
    if (!SchemaValues::is_object(item->schema)) return ExtensionResult(kSchemaNotAnObject);
    SchemaLookup const found = find_schema_for_path(item->schema, path.text());
    if (!found.node.bound()) return ExtensionResult(OrvixSrv::HMI_PYX_E_UNEXPECTED, found.error);
    Value part(found.node);
    // Without definitions to add, the part goes out as it is and need not be an object; the check
    // below is for a part that must take a "definitions" member.
    if (found.definitions.empty()) {
        target.set(std::move(part));
        return item->result;
    }
    if (!SchemaValues::is_object(part)) return ExtensionResult(OrvixSrv::HMI_PYX_E_UNEXPECTED);
    ConstValueRef const all = ConstValueRef(item->schema)[kDefinitionsKey];
    if (!SchemaValues::is_object(all)) return ExtensionResult(OrvixSrv::HMI_PYX_E_INVALID_DATA);
    Value reached = object_value();
    // Copies the named definitions only: if the lookup lists two of a hundred, the answer carries
    // those two. One missing name fails the whole request.
    for (std::string const& name : found.definitions) {
        if (!all.contains(name)) return ExtensionResult(OrvixSrv::HMI_PYX_E_INVALID_DATA);
        put(reached, name, Value(all[name]));
    }
    put(part, kDefinitionsKey, std::move(reached));
    target.set(std::move(part));
    return item->result;
}

OrvixSrv::ExtensionResult DynamicSymbolsHelper::build_symbol_list_schema(ValueRef target,
                                                                         CacheItemPtr const& item) const {
    // copy_schema takes the item's mutex itself, so this case is dealt with before the lock below.
    if (target.type() != ValueType::Struct) {
        target.set(item->copy_schema());
        return item->result;
    }
    if (item->result.failed()) return item->result;
    MutexLock lock(item->mutex);
    ConstValueRef const schema(item->schema);
    // Members present are kept: the first runtime to bring a definition or node gives it.
    auto const merge = [&](char const* key) {
        ConstValueRef const source = schema[key];
        if (target.contains(key)) {
            ValueRef const into = target[key];
            if (!SchemaValues::is_object(source) || !SchemaValues::is_object(into)) return;
            for (auto const& [name, value] : source.get_object().entries()) {
                into.get_object().insert(std::string(name), value);
            }
            return;
        }
        if (std::string_view(key) == kPropertiesKey) put_new(target, kTypeKey, Value(kObjectType));
        // Reached for "definitions" when the first item was a connect error: its schema has
        // "properties" but no "definitions", so the next successful item brings them whole. A
        // source that is no object counts as an empty one.
        put(target, key, SchemaValues::is_object(source) ? Value(source) : object_value());
    };
    merge(kDefinitionsKey);
    merge(kPropertiesKey);
    return item->result;
}

void DynamicSymbolsHelper::write_connect_error(RuntimeConfig const& runtime, ValueRef schema) const {
    if (schema.type() != ValueType::Struct) schema.set(object_value());
    put_new(schema, kPropertiesKey, object_value());
    std::string const name = runtime.name();
    ValueRef const properties = schema[kPropertiesKey];
    put_new(properties, name, object_value());
    ValueRef const node = properties[name];
    // An existing list is kept and gets one more entry, while anything else under the key is
    // replaced. Both callers pass a schema without a node for the runtime, so there the list ends
    // with exactly one entry.
    if (node[kErrorsKey].type() != ValueType::Vector) put(node, kErrorsKey, vector_value());
    // The record of a server error: its code, the domain that raised it and, for want of a message, the
    // code's name.
    Value error = object_value();
    put(error, "code", Value(static_cast<int>(OrvixSrv::ErrorValue::CONNECT)));
    put(error, "domain", text_value(domain()));
    put(error, "message", Value(OrvixSrv::error_value_name(OrvixSrv::ErrorValue::CONNECT)));
    node[kErrorsKey].get_vector() << std::move(error);
}

void DynamicSymbolsHelper::write_symbol_schemas(SchemaDefinitionsPtr const& definitions,
                                                RuntimeConfigPtr const& runtime, ValueRef schema) {
    put(schema, kPropertiesKey, object_value());
    SchemaBuildContext context(state_, definitions);
    std::string const runtime_name = runtime->name();
    OrvixSrv::MutexLock const lock(runtime->symbol_snapshot.mutex());
    // In byte order of the names, so that the same symbols always give the same schema (which symbol first
    // creates a definition decides its content).
    std::vector<std::pair<std::string, SymbolInfoPtr>> symbols;
    symbols.reserve(runtime->symbol_snapshot.size());
    runtime->symbol_snapshot.for_each([&](std::string const& name, SymbolInfoPtr const& symbol) {
        // Only the top layer: a symbol below a cached parent is reached through the parent's type.
        if (symbol != nullptr && (symbol->flags & SymbolInfo::kTopLevel) != 0) symbols.emplace_back(name, symbol);
    });
    std::sort(symbols.begin(), symbols.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    for (auto const& [name, symbol] : symbols)
        write_symbol_schema(context, runtime, runtime_name, name, *symbol, schema);
}

// Walks the name from the runtime's node down, one part at a time, with `current` as the place to
// write into. For the plain integer "MAIN.x", the node "MAIN" gets a reference to a definition of
// its own, `current` moves into that definition, and "x" is added to its "properties" with the
// type written in place. A later "MAIN.y" finds "MAIN", follows its reference and adds "y" beside
// "x".
void DynamicSymbolsHelper::write_symbol_schema(SchemaBuildContext& context, RuntimeConfigPtr const& runtime,
                                               std::string const& runtime_name, std::string const& name,
                                               SymbolInfo const& symbol, ValueRef schema) {
    std::vector<std::string> parts = OrvixSrv::Strings::split(name, ".");
    // A name with a leading '.' (.G.x) keeps it on its first part.
    if (parts.size() >= 2 && parts.front().empty()) {
        // ".G.x" splits into "", "G" and "x"; with the empty part gone and the dot put back, the
        // parts are ".G" and "x".
        parts.erase(parts.begin());
        parts.front().insert(0, ".");
    }
    if (parts.empty()) return;
    std::string const& type_text = symbol.type_text;
    DatatypePtr const type = find_datatype(*runtime, strip_array_indices(name), type_text, false, LookupOption::kLock);
    // Leaves before the runtime's node is created, so a symbol that is hidden or has no known type
    // leaves no trace in the schema.
    if (type == nullptr || runtime->is_hidden_or_not_whitelisted_in_schema(name)) return;
    Value const attributes = PlcAttributes::to_value(symbol.attributes, state_);
    bool const blob =
        symbol.attributes.has_flags(PlcAttributeFlag::kBlob) || type->attributes().has_flags(PlcAttributeFlag::kBlob);
    auto const kind = static_cast<ValueType>(type->kind());
    // Vectors, maps, structs and integers with enum values are written once as a definition and
    // referred to; other kinds, such as a plain integer, are written into the symbol's own node.
    bool const own_definition = kind == ValueType::Vector || kind == ValueType::Map || kind == ValueType::Struct ||
                                (kind == ValueType::Int && type->enum_value_count() > 0);

    put_new(schema[kPropertiesKey], runtime_name, object_value());
    ValueRef current = schema[kPropertiesKey][runtime_name];
    bool definition_used = false;
    bool wrapped = false;
    std::size_t const last = parts.size() - 1;
    std::string group;
    for (std::size_t i = 0; i <= last; ++i) {
        std::string const& part = parts[i];
        // An element of an array of that type: the array's own definition covers it.
        if (part.find('[') != std::string::npos &&
            context.definitions().count(definition_key(*runtime, type_text)) != 0) {
            return;
        }
        if (current.type() != ValueType::Struct) current.set(object_value());
        if (i == 0) put_new(current, kAllowMappingKey, Value(false));
        put_new(current, kTypeKey, Value(kObjectType));
        put_new(current, kPropertiesKey, object_value());
        // The name up to this part, "MAIN" and then "MAIN.fb"; it is the key of the definition for
        // a part that is not the last.
        if (i > 0) group += '.';
        group += part;

        ValueRef const properties = current[kPropertiesKey];
        if (properties.contains(part)) {
            current = properties[part];
            ConstValueRef const reference = current[kRefKey];
            // An earlier symbol made this node as a reference, so the walk goes on in the
            // definition behind it. The reference text is turned back into the map's key by
            // cutting the prefix and undoing the URL encoding.
            if (reference.type() == ValueType::String) {
                std::string_view text = reference.get_string();
                if (text.starts_with(kLocalDefinitionPrefix))
                    text.remove_prefix(std::string_view(kLocalDefinitionPrefix).size());
                std::string const key = OrvixSrv::Http::url_decode(text, false);
                current = ValueRef(context.definitions().try_emplace(key, object_value()).first->second);
            }
            continue;
        }
        put_new(properties, part, object_value());
        current = properties[part];

        std::string key;
        Value static_attributes;
        if (!type_text.empty() && i == last) {
            // The flags become part of the key, so one type used with different access gets
            // separate definitions: read-only gives 1, whitelisted 2, both 3.
            uint32_t flags = 0;
            if (runtime->is_read_only_in_schema(name)) flags |= 1;
            if (runtime->is_whitelisted_in_schema(name)) flags |= 2;
            key = definition_key(*runtime, with_type_flags(type_text, flags));
        } else if (i != 0) {
            key = definition_key(*runtime, group);
        } else if (DatatypePtr const named = lookup_datatype(*runtime, group, LookupOption::kLock)) {
            // A data type of the first part's name exists: the part's own definition must not take its key.
            key = definition_key(*runtime, group + kStaticSuffix);
            static_attributes = PlcAttributes::to_value(named->attributes(), state_);
        } else {
            key = definition_key(*runtime, group);
        }

        // A blob symbol creates no definition at any level, so its new nodes nest directly in each
        // other. For other symbols this applies to a last part whose type is written in place.
        if (blob || (i == last && !own_definition)) {
            definition_used = false;
            continue;
        }
        definition_used = true;
        auto const [entry, created] = context.definitions().try_emplace(key, object_value());
        if (created && !is_empty_value(static_attributes))
            put(entry->second, kAttributesKey, std::move(static_attributes));

        std::string const reference = local_definition_ref(key);
        // The symbol's own comment and attributes must not go into the definition, which other
        // symbols of the type share. The node becomes "allOf" with two elements: the symbol's
        // keywords at index 0 and the reference at index 1.
        if (i == last && (!symbol.attributes.empty() || !symbol.comment.empty())) {
            Value keywords = object_value();
            add_symbol_keys(symbol.attributes, keywords);
            if (!symbol.comment.empty()) put(keywords, kCommentKey, text_value(symbol.comment));
            if (!is_empty_value(attributes)) put(keywords, kAttributesKey, Value(attributes));
            if (!is_empty_value(keywords)) {
                Value list = vector_value();
                list.get_vector() << std::move(keywords) << ref_value(reference);
                put(current, kAllOfKey, std::move(list));
                current = current[kAllOfKey][1];
                wrapped = true;
            }
        }
        if (!wrapped) put(current, kRefKey, text_value(reference));
        // A last part whose definition existed before stays on its reference; that is not empty,
        // so the check after the loop ends the work there.
        if (created) {
            current = ValueRef(entry->second);
            if (i != last) put_new(current, kAllowMappingKey, Value(false));
        }
    }
    // A node that holds something already (a reference, a definition an earlier symbol filled) stays: every
    // definition is generated once per build.
    if (!is_empty_value(current)) return;
    // With "allOf" in use, comment and attributes are passed empty, as they already stand beside
    // the reference. `!definition_used` is true for a type written into the node itself, as for
    // "x" in "MAIN.x".
    context.write_type_schema(runtime, strip_array_indices(name), current, type,
                              wrapped ? std::string() : symbol.comment, wrapped ? PlcAttributes() : symbol.attributes,
                              !definition_used, false, std::nullopt);
}

}  // namespace OrvixPyx
