/*
 * Builds a symbol's definition from a SYMBOLS entry or from finished settings, and answers
 * questions about it afterwards. The settings are filled before the schema is compiled, because
 * the schema key comes from the domain and some of the derived flags from the mapping. New values
 * are then checked against that schema, while the settings snapshot, the version schemas and the
 * schema documents are made at first use and kept. A change of the settings has to drop the
 * snapshot, or its readers go on with the old ones.
 */
#include "values/symbol_definition.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Helper/server_names.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Views.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv {

namespace {

// The colons belong to the prefix, so "Config::Area" is a config mapping and "ConfigArea" is not;
// is_config_symbol compares the bare "Config" separately.
constexpr std::string_view kConfigPrefix{"Config::"};

// Missing and Null members both count as absent.
ConstValueRef member(ConstValueRef object, char const* name) {
    ConstValueRef const found = object[name];
    return found.isset() ? found : ConstValueRef();
}

std::string text_of(ConstValueRef value) {
    char const* text = value.get_string();
    // A std::string must not be built from a null pointer, so a value that yields no text becomes
    // the empty string.
    return text != nullptr ? std::string(text) : std::string();
}

// Only a Vector has elements: the size of a String is its length, and indexing anything but a Vector gives
// nothing, which would enter one empty text per character or member.
void read_sorted_texts(ConstValueRef list, std::vector<std::string>& out) {
    if (list.type() != ValueType::Vector) return;
    uint64_t const count = list.size();
    for (uint64_t i = 0; i < count; ++i) sorted_insert(out, text_of(list[i]));
}

Value text_vector(std::vector<std::string> const& list) {
    Value vector;
    vector.set_type(ValueType::Vector);
    VectorView const elements = vector.get_vector();
    for (auto const& text : list) elements.push_back().set(std::string_view(text));
    return vector;
}

// The symbol's name plays no part in the key: symbols of one domain share it, for their compiled
// schemas and for the fallback schema alike.
SchemaKey symbol_schema_key(std::string const& domain) {
    return SchemaKey{std::string(kSymbolSchemaNamespace), domain};
}

// An engine error while listing versions leaves the versions as they were.
void read_versions(JsonSchema const& schema, Value& versions) {
    try {
        versions = schema.versions();
    } catch (std::exception const&) {}
}

bool has_offline_value(Value const& options) {
    // Options are Null for an entry without OPTIONS, so the type is tested before the member is
    // looked for.
    return options.type() != ValueType::Null && options.contains(kPersistedOfflineValue);
}

}  // namespace

ConstValuePtr const& shared_empty_map() {
    static ConstValuePtr const empty_map = [] {
        auto map = std::make_shared<Value>();
        map->set_type(ValueType::Map);
        return ConstValuePtr(std::move(map));
    }();
    return empty_map;
}

ConstValuePtr const& shared_null_value() {
    static ConstValuePtr const null_value = std::make_shared<Value const>();
    return null_value;
}

void sorted_insert(std::vector<std::string>& list, std::string text) {
    // The binary search needs a list that is already sorted. Adding "b" to {"a", "c"} stops at "c"
    // and inserts before it; adding "c" finds an equal entry and changes nothing.
    auto const at = std::lower_bound(list.begin(), list.end(), text);
    if (at != list.end() && *at == text) return;
    list.insert(at, std::move(text));
}

bool sorted_contains(std::vector<std::string> const& list, std::string_view text) {
    auto const at = std::lower_bound(list.begin(), list.end(), text,
                                     [](std::string const& a, std::string_view b) { return std::string_view(a) < b; });
    return at != list.end() && *at == text;
}

// ---- SymbolSettings

SymbolSettings::SymbolSettings() : options(shared_empty_map()) {}

SymbolSettings::SymbolSettings(int32_t access_level, std::string mapping_text, std::string domain_text,
                               std::string subsymbol_mapping_text)
    : access(static_cast<uint8_t>(access_level)), domain(std::move(domain_text)), mapping(std::move(mapping_text)),
      subsymbol_mapping(std::move(subsymbol_mapping_text)), options(shared_empty_map()) {}

// The text "visibility" wins; "hidden" is read only when the former is no String. An unknown text
// leaves the symbol visible. With neither attribute the symbol is hidden in engineering, since
// `shown` needs a "hidden" that is present and false.
SymbolSettings SymbolSettings::from_attributes(ConstValueRef attributes) {
    SymbolSettings settings;
    ConstValueRef const visibility = attributes[Schema::Keyword::kVisibility.data()];
    if (visibility.type() == ValueType::String) {
        std::string_view const text(visibility.get_string());
        if (text == "HideInEngineering") {
            settings.visibility = kVisibilityHideInEngineering;
        } else if (text == "AlwaysHide") {
            settings.visibility = kVisibilityAlwaysHide;
        }
    } else {
        ConstValueRef const hidden = member(attributes, Schema::Keyword::kHidden.data());
        bool const shown = hidden.bound() && !hidden.get_bool();
        settings.visibility = shown ? kVisibilityVisible : kVisibilityHideInEngineering;
    }
    // An absent or Null access keeps the default 3 here, whereas the constructor that reads a
    // SYMBOLS entry turns it into 0.
    ConstValueRef const access = member(attributes, "access");
    if (access.bound()) settings.access = static_cast<uint8_t>(access.get_int32());
    return settings;
}

Value SymbolSettings::to_value() const {
    Value entry;
    entry.set_type(ValueType::Struct);
    ObjectView const members = entry.get_object();
    members.insert(kSymbolAccess, Value(static_cast<int>(access)));
    // HIDDEN is a single flag, so both hiding levels are written as true, and the constructor
    // reads true as kVisibilityHideInEngineering.
    members.insert(kSymbolHidden, Value(visibility != kVisibilityVisible));
    members.insert(kSymbolUseMapping, Value(use_mapping));
    members.insert(kSymbolOptions, options_value());
    members.insert(kSymbolDomain, Value(std::string_view(domain)));
    members.insert(kSymbolMapping, Value(std::string_view(mapping)));
    members.insert(kSymbolDynamic, Value(dynamic));
    // From here on a member is written only when it differs from its default, which the
    // constructor restores for an absent member. A flood protection level of 0 is therefore
    // written and only -1 is left out.
    if (reauthentication_required) members.insert(kSymbolReauthenticationRequired, Value(true));
    if (!reviewer_groups.empty()) members.insert(kSymbolReviewerGroups, text_vector(reviewer_groups));
    if (!subsymbol_mapping.empty()) members.insert(kSymbolSubsymbolMapping, Value(std::string_view(subsymbol_mapping)));
    if (!customer_data.empty()) members.insert(kSymbolCustomerData, Value(std::string_view(customer_data)));
    if (flood_protection_level != -1) {
        members.insert(kSymbolFloodProtectionLevel, Value(static_cast<int>(flood_protection_level)));
    }
    if (!extension_data_domains.empty()) {
        members.insert(kSymbolExtensionDataDomains, text_vector(extension_data_domains));
    }
    return entry;
}

bool SymbolSettings::is_config_symbol() const {
    return mapping == kConfigMapping || std::string_view(mapping).starts_with(kConfigPrefix) || !use_mapping;
}

bool SymbolSettings::maps_to_server_action() const {
    return domain == kServerDomain && (mapping == "Shutdown" || mapping == "Restart" || mapping == "ForceLogout");
}

bool SymbolSettings::maps_to_user_query() const {
    return domain == kServerDomain && (mapping == "GetCurrentUser" || mapping == "IsAuthRequired");
}

Value const& SymbolSettings::options_value() const { return options ? *options : *shared_null_value(); }

// ---- SymbolDefinition

SymbolDefinition::SymbolDefinition(JsonSchemaStorage& store, SymbolSettings settings, ConstValueRef schema)
    : settings_(std::move(settings)) {
    compile(store, schema);
}

SymbolDefinition::SymbolDefinition(JsonSchemaStorage& store, ConstValueRef definition, char const* name) {
    if (name != nullptr) settings_.name = name;
    // The change flow may hand an entry back as a Map (where the server schema describes its members) or as a
    // Struct (as the server writes it); both carry the same settings.
    if (!is_object_type(definition.type())) return;

    ConstValueRef found = member(definition, kSymbolAccess);
    settings_.access = found.bound() ? static_cast<uint8_t>(found.get_int32()) : 0;
    found = member(definition, kSymbolHidden);
    settings_.visibility = found.bound() && found.get_bool() ? kVisibilityHideInEngineering : kVisibilityVisible;
    found = member(definition, kSymbolUseMapping);
    // Absence means true here and for DYNAMIC, while HIDDEN and REAUTHENTICATION_REQUIRED count as
    // false when absent.
    settings_.use_mapping = found.bound() ? found.get_bool() : true;
    found = member(definition, kSymbolDynamic);
    settings_.dynamic = found.bound() ? found.get_bool() : true;
    settings_.domain = text_of(member(definition, kSymbolDomain));
    settings_.mapping = text_of(member(definition, kSymbolMapping));
    settings_.subsymbol_mapping = text_of(member(definition, kSymbolSubsymbolMapping));
    found = member(definition, kSymbolOptions);
    settings_.options = found.bound() ? std::make_shared<Value const>(found) : shared_null_value();
    found = member(definition, kSymbolReauthenticationRequired);
    settings_.reauthentication_required = found.bound() && found.get_bool();
    // The order of the entry is not kept: "b", "a", "b" is stored, and later written by to_value,
    // as "a", "b".
    read_sorted_texts(member(definition, kSymbolReviewerGroups), settings_.reviewer_groups);
    read_sorted_texts(member(definition, kSymbolExtensionDataDomains), settings_.extension_data_domains);
    settings_.customer_data = text_of(member(definition, kSymbolCustomerData));
    found = member(definition, kSymbolFloodProtectionLevel);
    settings_.flood_protection_level = found.bound() ? static_cast<int8_t>(found.get_int32()) : int8_t{-1};

    compile(store, member(definition, kSymbolSchema));
}

// A SCHEMA that is no object and one that fails to compile both end with the store's `any` schema.
// Only the failure leaves its reason in compile_result_, so that is where a caller tells the two
// apart.
void SymbolDefinition::compile(JsonSchemaStorage& store, ConstValueRef schema) {
    SchemaKey const key = symbol_schema_key(settings_.domain);
    if (is_object_type(schema.type())) {
        JsonSchemaResult compiled = JsonSchema::from_value(store, key, schema, kSymbolSchemaCompileOptions, {});
        if (compiled.schema) {
            schema_ = std::move(compiled.schema);
            read_versions(*schema_, settings_.versions);
            settings_.is_function = schema_->is_function();
        } else {
            compile_result_ = std::move(compiled.result);
        }
    }
    if (!schema_) {
        schema_ = JsonSchema::any(store, key).schema;
        if (schema_) read_versions(*schema_, settings_.versions);
        settings_.has_value = false;
    }
    // This runs after the fallback so that it can overrule it: a symbol mapped to exactly "Config"
    // without a SCHEMA gets has_value false above and true here. Any other function symbol loses
    // has_value when its schema names no type.
    if (settings_.mapping == kConfigMapping) {
        settings_.has_value = true;
    } else if (settings_.is_function && schema_ &&
               schema_->keyword_value(Schema::Keyword::kType).type() == ValueType::Null) {
        settings_.has_value = false;
    }
    settings_.has_write_value = schema_ && schema_->has_write_value();
}

// The offline value is stored in value_ and not just returned, so a later change of the option no
// longer shows once it was read. While the value is Null, each call looks at the option again.
Value SymbolDefinition::value() {
    if (value_.type() == ValueType::Null) {
        Value const& options = settings_.options_value();
        if (has_offline_value(options)) value_ = Value(ConstValueRef(options)[kPersistedOfflineValue]);
    }
    return value_;
}

ResultPair SymbolDefinition::set_value(Value& v) {
    // Only an entry that is no Map or Struct has no schema; its values are kept as they come.
    if (v.type() == ValueType::Null) {
        if (schema_) schema_->default_value(v, kSchemaDefaultAllMembers);
        value_ = v;
        return ResultPair();
    }
    if (schema_) {
        ResultPair checked = schema_->validate(v, 0);
        if (checked.result() != ErrorValue::SUCCESS) return checked;
    }
    // Stored only after the check, so a rejected value leaves the previous one in place.
    value_ = v;
    return ResultPair();
}

// `previous` is not const because its value() may first fill itself from its own offline option;
// what is carried over can therefore stem from that option. The old definition keeps its value, as
// only the local copy is moved.
void SymbolDefinition::adopt_value(SymbolDefinition& previous) {
    if (has_offline_value(settings_.options_value())) return;
    Value carried = previous.value();
    if (carried.type() == ValueType::Null) return;
    if (schema_ && schema_->validate(carried, 0).result() != ErrorValue::SUCCESS) return;
    value_ = std::move(carried);
}

// Snapshots may share the present options object, so the member is set in a copy and the pointer
// is swapped. Holders of an older snapshot keep the old options; the reset makes the next snapshot
// pick up the new ones.
void SymbolDefinition::set_option(std::string const& member_name, ConstValueRef value) {
    auto copy = std::make_shared<Value>(settings_.options_value());
    if (copy->type() != ValueType::Map && copy->type() != ValueType::Struct) copy->set_type(ValueType::Map);
    copy->get_object().insert_or_update(member_name, value);
    settings_.options = std::move(copy);
    shared_settings_.reset();
}

// The returned reference is emptied by the next reset, so a reader that goes on after releasing
// the store's lock must copy the pointer first. Such a copy stays valid and keeps showing the
// settings as they were.
std::shared_ptr<SymbolSettings const> const& SymbolDefinition::shared_settings() const {
    if (!shared_settings_) shared_settings_ = std::make_shared<SymbolSettings const>(settings_);
    return shared_settings_;
}

JsonSchemaPtr SymbolDefinition::schema_for_version(double version) const {
    if (!schema_) return {};
    // Every access check asks for the schema of its command's version; deriving it scans the versions and
    // copies the handle each time. What the store answers changes only with a registration, which moves its
    // change count.
    int32_t const generation = schema_->storage().change_count();
    for (VersionedSchema const& kept : versioned_schemas_) {
        if (kept.version == version && kept.generation == generation) return kept.schema;
    }
    JsonSchemaPtr derived = schema_->for_version(version);
    // Outdated entries go before the size test, or they would hold the four places for good. With
    // versions 1 to 4 kept at the present change count, version 5 is derived on every call until
    // the count moves.
    std::erase_if(versioned_schemas_,
                  [generation](VersionedSchema const& kept) { return kept.generation != generation; });
    if (versioned_schemas_.size() < kKeptVersionedSchemas) {
        versioned_schemas_.push_back(VersionedSchema{version, generation, derived});
    }
    return derived;
}

Value SymbolDefinition::schema_document(int32_t options) {
    // operator[] adds a Null entry for a new option word, and Null marks a document still to be
    // written. Without a schema it stays Null and is returned that way.
    Value& document = schema_documents_[options];
    if (document.type() == ValueType::Null && schema_) schema_->to_value(document, static_cast<uint32_t>(options));
    return document;
}

Value SymbolDefinition::schema_as_value() const {
    Value entry = settings_.to_value();
    // Written afresh with option word 0, since a const method cannot fill schema_documents_.
    // Without a schema the member SCHEMA holds Null.
    Value document;
    if (schema_) schema_->to_value(document, 0);
    entry.get_object().insert_or_update(kSymbolSchema, std::move(document));
    return entry;
}

// Once the state has left kMappingUnresolved the definitions are not searched again, so the
// function symbols a mapping may refer to have to be in the map before the first call. A mapping
// that already has a subsymbol path is not split.
uint8_t SymbolDefinition::resolve_function_mapping(SymbolDefinitionMap const& definitions) {
    if (settings_.mapping_state != kMappingUnresolved) return settings_.mapping_state;
    if (settings_.subsymbol_mapping.empty()) {
        std::vector<std::string> const elements = SymbolPath::elements(settings_.mapping.c_str(), false);
        if (elements.size() >= 2) {
            auto const found = definitions.find(elements.front());
            if (found != definitions.end() && found->second.settings().is_function) {
                // The rest keeps its separator: if the first element of "Calc::Add" is "Calc",
                // head is 4, the subsymbol mapping becomes "::Add" and the mapping "Calc". The
                // rest must be cut off before the mapping is overwritten. std::min keeps substr
                // from throwing should the element be longer than the mapping.
                std::size_t const head = std::min(elements.front().size(), settings_.mapping.size());
                settings_.is_function = true;
                settings_.subsymbol_mapping = settings_.mapping.substr(head);
                settings_.mapping = elements.front();
                settings_.mapping_state = kMappingSplit;
                shared_settings_.reset();
            }
        }
    }
    // Still unresolved means that nothing was split above. Recording this spares later calls the
    // search, and the snapshot is dropped because it carries the state too.
    if (settings_.mapping_state == kMappingUnresolved) {
        settings_.mapping_state = kMappingResolved;
        shared_settings_.reset();
    }
    return settings_.mapping_state;
}

}  // namespace OrvixSrv
