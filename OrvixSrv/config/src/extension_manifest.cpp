// An extension's manifest: its load into the domain record with the normalisation of its symbols and its
// policies, the readers of its members, and the two steps of a domain's initialisation that turn it into
// server state (the manifest's symbols in the server's SYMBOLS, and the symbol categories).

#include <string>
#include <string_view>
#include <utility>

#include "config/config_handler.h"
#include "config/extension_config.h"
#include "config/extension_files.h"
#include "extension_manifest.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

namespace {

// Keys of the manifest's top-level members.
constexpr char kPolicies[] = "policies";
constexpr char kManifestSymbols[] = "symbols";
constexpr char kSymbolCategories[] = "symbolCategories";
constexpr char kFileExtensions[] = "fileExtensions";
constexpr char kConfigVersion[] = "configVersion";
constexpr char kGuid[] = "guid";
constexpr char kDotNetConfiguration[] = "dotNetConfiguration";
constexpr char kDotNetTargetFramework[] = "dotNetTargetFramework";
constexpr char kDotNetTargetFrameworkVersion[] = "dotNetTargetFrameworkVersion";

// Members of a symbol definition.
constexpr char kReadValue[] = "readValue";
constexpr char kWriteValue[] = "writeValue";
constexpr char kAutomap[] = "automap";
constexpr char kAddSymbol[] = "addSymbol";
constexpr char kHidden[] = "hidden";
constexpr char kVisibility[] = "visibility";
constexpr char kManifestUserGroups[] = "userGroups";

// Members of a symbol category.
constexpr char kCategoryName[] = "name";
constexpr char kCategoryLocalization[] = "localization";
constexpr char kCategoryConfig[] = "config";

// The domain's own configuration symbol.
constexpr char kConfigSymbol[] = "Config";
// Groups given as a list get full access.
constexpr int8_t kListedGroupAccess = 3;

// Ties the text of a policy in the manifest to its bit in the record's mask. The text is compared
// exactly, case included.
struct PolicyName {
    std::string_view name;
    uint32_t bit;
};
constexpr PolicyName kPolicyNames[] = {
    {"StrictPropertyValidation", kPolicyStrictPropertyValidation},
    {"StrictConfigListenerFilter", kPolicyStrictConfigListenerFilter},
    {"HideDomainOnLoginPage", kPolicyHideDomainOnLoginPage},
};

// Both object types pass here, while a single symbol definition has to be a Struct in the loops
// below.
bool is_object(ConstValueRef value) {
    ValueType const type = value.type();
    return type == ValueType::Map || type == ValueType::Struct;
}

// False only when the member is there and false.
bool not_switched_off(ConstValueRef definition, char const* key) {
    ConstValueRef const member = definition[key];
    // A member of another type, such as the text "false", does not switch anything off.
    return !member.bound() || member.type() != ValueType::Bool || member.get_bool();
}

// Collects the bits with OR, so a policy listed twice does no harm and unknown names or elements
// that are not texts are passed over. For example ["HideDomainOnLoginPage", "Other", 5] gives just
// kPolicyHideDomainOnLoginPage. A manifest without a list of policies gives 0.
uint32_t policy_bits(ConstValueRef manifest) {
    if (!is_object(manifest)) return 0;
    ConstValueRef const policies = manifest[kPolicies];
    if (policies.type() != ValueType::Vector) return 0;
    uint32_t bits = 0;
    for (uint64_t i = 0; i < policies.size(); ++i) {
        ConstValueRef const element = policies[i];
        if (element.type() != ValueType::String) continue;
        std::string_view const text = element.get_string();
        for (PolicyName const& policy : kPolicyNames) {
            if (text == policy.name) bits |= policy.bit;
        }
    }
    return bits;
}

}  // namespace

// ---- The record's manifest

ResultPair DomainData::load_manifest(JsonSchemaStorage& store, std::string const& server_directory,
                                     std::string const& extension_directory) {
    // The two steps below run after a failed load too, since a manifest that fails its schema has
    // already been parsed into the record. Both cope with a manifest that is not an object. The
    // result goes back to the caller; this method does not store it in load_result.
    ResultPair const loaded =
        read_extension_manifest(store, manifest, extension_entry_name(entry), server_directory, extension_directory);
    normalize_symbols();
    // Kept as a mask so that domain_has_policy can test a bit without going through the manifest
    // again.
    policies = policy_bits(manifest);
    return loaded;
}

// Copies each symbol's writeValue into its readValue, because register_manifest_symbols builds a
// SymbolDefinition from readValue alone. For example {"readValue": {"type": "a"}, "writeValue": W}
// becomes {"readValue": {"type": "a", "writeValue": W}, "writeValue": W}. The caller must hold the
// record's mutex, as the manifest is changed in place.
void DomainData::normalize_symbols() {
    if (!is_object(manifest)) return;
    ValueRef const symbols = ValueRef(manifest)[kManifestSymbols];
    if (!is_object(symbols)) return;
    for (auto const& [name, definition] : symbols.get_object().entries()) {
        if (definition.type() != ValueType::Struct) continue;
        ConstValueRef const write = definition[kWriteValue];
        // A symbol without a write side keeps its readValue untouched.
        if (!write.bound() || write.type() == ValueType::Null) continue;
        ObjectView const members = definition.get_object();
        ValueRef read = definition[kReadValue];
        if (!read.bound()) {
            members.insert(kReadValue, Value());
            // The earlier lookup found nothing to refer to, so the new member has to be looked up
            // again.
            read = definition[kReadValue];
        }
        // A readValue of another type, or the empty value just inserted, has to become a Struct
        // before it can take a member.
        if (read.type() != ValueType::Struct) read.set_type(ValueType::Struct);
        // Replaces a writeValue that already lies inside readValue, so running the step twice
        // gives the same manifest.
        read.get_object().insert_or_update(kWriteValue, Value(write));
    }
}

// An absent member and a Null member both give an empty Value, so callers need to check just the
// type. It takes no lock; the caller holds the record's mutex, as load_symbol_categories does.
Value DomainData::manifest_value(char const* key) const {
    if (!is_object(manifest)) return Value();
    ConstValueRef const member = ConstValueRef(manifest)[key];
    if (!member.bound() || member.type() == ValueType::Null) return Value();
    return Value(member);
}

// Locks the record itself, unlike the member readers around it, and builds the returned Value
// before the lock is released.
Value DomainData::manifest_symbol(GuardedDomainData const& guarded, std::string const& symbol) {
    MutexLock const lock(guarded.mutex);
    ConstValueRef const symbols = ConstValueRef(guarded.data.manifest)[kManifestSymbols];
    if (!symbols.bound() || !is_object(symbols)) return Value();
    ConstValueRef const entry = symbols[symbol.c_str()];
    return entry.bound() ? Value(entry) : Value();
}

std::string DomainData::config_version() const { return manifest_string(*this, kConfigVersion, kDefaultConfigVersion); }

std::string DomainData::dotnet_configuration() const { return manifest_string(*this, kDotNetConfiguration, ""); }

// The result refers into the manifest instead of owning a value, so use it only while the record
// stays locked and its manifest is not replaced. An unbound reference stands for a missing list.
ConstValueRef DomainData::file_extensions() const {
    if (!is_object(manifest)) return {};
    ConstValueRef const member = ConstValueRef(manifest)[kFileExtensions];
    return member.type() == ValueType::Vector ? member : ConstValueRef();
}

// An empty text in the manifest is returned as it is; the fallback stands in for a missing member
// or one of another type. The fallback must not be null, as it is turned into a std::string.
std::string manifest_string(DomainData const& data, char const* key, char const* fallback) {
    if (!is_object(data.manifest)) return fallback;
    ConstValueRef const member = ConstValueRef(data.manifest)[key];
    if (member.type() != ValueType::String) return fallback;
    return member.get_string();
}

std::string extension_guid(DomainData const& data) { return manifest_string(data, kGuid, kEmptyExtensionGuid); }

std::string dotnet_target_framework(DomainData const& data) {
    return manifest_string(data, kDotNetTargetFramework, "");
}

std::string dotnet_target_framework_version(DomainData const& data) {
    return manifest_string(data, kDotNetTargetFrameworkVersion, "");
}

ResultPair load_domain_manifest(DomainData& data, JsonSchemaStorage& store, std::string const& server_directory,
                                ExtensionDirectoryResolver const& resolve) {
    return data.load_manifest(store, server_directory, data.configured_directory(resolve));
}

// ---- The manifest's symbols in the server's SYMBOLS

void apply_manifest_visibility(SymbolSettings& settings, ConstValueRef entry) {
    // A hidden member takes precedence, and visibility is then not looked at. A visibility text
    // other than the two known ones leaves the setting that from_attributes made.
    ConstValueRef const hidden = entry[kHidden];
    ConstValueRef const visibility = entry[kVisibility];
    if (hidden.bound()) {
        settings.visibility = kVisibilityHideInEngineering;
    } else if (visibility.type() == ValueType::String) {
        std::string_view const text = visibility.get_string();
        if (text == "HideInEngineering") settings.visibility = kVisibilityHideInEngineering;
        if (text == "AlwaysHide") settings.visibility = kVisibilityAlwaysHide;
    }
}

// Exports the declared symbols one by one, then the domain's Config symbol, and adds their names
// to the caller's set. A failure ends the loop at once and does not take back what was exported
// before it, so the caller can be left with part of the symbols.
ResultPair ExtensionConfig::register_manifest_symbols(IDomainInitHost& host, Context const& context, Value& symbols,
                                                      std::set<std::string>& names) {
    Value manifest;
    std::string domain;
    bool strict = false;
    {
        // The values needed are taken in one locked step, so they belong to the same state of the
        // record, and the calls to the host and the handler run without its mutex.
        MutexLock const lock(domain_data_.mutex);
        manifest = domain_data_.data.manifest;
        domain = domain_data_.data.domain;
        strict = (domain_data_.data.policies & kPolicyStrictPropertyValidation) != 0;
    }
    // A manifest that is no object is an error, while an object without symbols just skips the
    // loop and still gets its Config symbol.
    if (!is_object(manifest)) return ResultPair(ErrorValue::EXTENSION_CONFIG);

    ConfigHandler& handler = host.config_handler();
    JsonSchemaStorage& store = host.schema_storage();
    ConstValueRef const declared = ConstValueRef(manifest)[kManifestSymbols];
    if (is_object(declared)) {
        for (auto const& [key, definition] : declared.get_object().entries()) {
            if (definition.type() != ValueType::Struct) continue;
            // Either member set to false keeps the symbol out of SYMBOLS.
            if (!not_switched_off(definition, kAutomap) || !not_switched_off(definition, kAddSymbol)) continue;
            std::string const name(key);

            SymbolSettings settings = SymbolSettings::from_attributes(definition);
            // Set after from_attributes, so that attributes of the manifest cannot give the symbol
            // another name, domain or mapping.
            settings.name = name;
            settings.domain = domain;
            settings.mapping = name;
            apply_manifest_visibility(settings, definition);

            // The write side is already inside readValue, put there by normalize_symbols. The
            // settings are moved away here, so later steps read them through symbol.settings().
            SymbolDefinition symbol(store, std::move(settings), definition[kReadValue]);
            if (symbol.compile_result().result() != ErrorValue::SUCCESS) return symbol.compile_result();
            symbol.set_strict_validation(strict);
            handler.export_symbol_definition(domain.c_str(), symbols, symbol);
            names.insert(name);

            ConstValueRef const groups = definition[kManifestUserGroups];
            // Without a list of groups no access is set for the symbol.
            if (groups.bound() && groups.type() != ValueType::Null) {
                // The grant names the symbol as SYMBOLS keys it, so the server's own symbols by their bare name.
                std::string const key = ConfigHandler::symbol_entry_key(domain, symbol.settings());
                ErrorValue const granted =
                    host.set_symbol_group_access(context, key, groups, kListedGroupAccess, false);
                if (granted != ErrorValue::SUCCESS) return ResultPair(granted);
            }
        }
    }

    // Comes after the loop, so a declared symbol that fails to compile or to get its group access
    // leaves the domain without its Config symbol.
    SymbolSettings config(0, std::string(kConfigMapping), domain, "");
    config.name = kConfigSymbol;
    config.visibility = kVisibilityHideInEngineering;
    // Declared before the symbol and so destroyed after it, which keeps the reference handed to
    // the symbol valid for the symbol's whole life.
    Value const no_schema;
    SymbolDefinition symbol(store, std::move(config), ConstValueRef(no_schema));
    symbol.set_strict_validation(strict);
    handler.export_symbol_definition(domain.c_str(), symbols, symbol);
    names.insert(kConfigSymbol);
    return ResultPair();
}

// Rebuilds the categories from the manifest and replaces the stored ones. Without a list in the
// manifest the stored value is an empty list, so an earlier list does not linger.
void ExtensionConfig::load_symbol_categories() {
    Value categories;
    categories.set_type(ValueType::Vector);
    Value declared;
    {
        // The lock ends with this block, so the record's mutex is not held when
        // set_symbol_categories takes the one for the categories.
        MutexLock const lock(domain_data_.mutex);
        declared = domain_data_.data.manifest_value(kSymbolCategories);
    }
    if (declared.type() == ValueType::Vector) {
        VectorView list = categories.get_vector();
        for (uint64_t i = 0; i < declared.size(); ++i) {
            ConstValueRef const element = ConstValueRef(declared)[i];
            ConstValueRef const name = element[kCategoryName];
            // The name is required; an element without a text as its name is dropped and the rest
            // still count.
            if (name.type() != ValueType::String) continue;
            ConstValueRef const localization = element[kCategoryLocalization];
            Value category;
            // Each category is built anew from the three known members, so others in the manifest
            // are not carried over. For example {"name": "A", "config": 1, "x": 2} becomes
            // {"name": "A", "localization": "A"}: the name stands in for the missing localization,
            // and config is kept just when it is a Bool.
            ObjectView const members = category.set_type(ValueType::Map).get_object();
            members.insert(kCategoryName, Value(name));
            members.insert(kCategoryLocalization,
                           Value(localization.type() == ValueType::String ? localization : name));
            ConstValueRef const config = element[kCategoryConfig];
            if (config.type() == ValueType::Bool) members.insert(kCategoryConfig, Value(config));
            list << std::move(category);
        }
    }
    set_symbol_categories(std::move(categories));
}

}  // namespace OrvixSrv
