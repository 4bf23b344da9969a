#pragma once

// The records of one configured symbol: its settings (where it is mapped, who may use it, how it is shown)
// and its definition (the settings with the compiled schema, the value the server keeps and the facts
// derived from the schema). The symbol store of the configuration handler holds the definitions and guards
// them; these records have no lock of their own. The options value is shared read-only between threads and
// is replaced, never changed.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// Keys of a symbol entry under SYMBOLS.
inline constexpr char const kSymbolAccess[] = "ACCESS";
inline constexpr char const kSymbolHidden[] = "HIDDEN";
inline constexpr char const kSymbolUseMapping[] = "USEMAPPING";
inline constexpr char const kSymbolDynamic[] = "DYNAMIC";
inline constexpr char const kSymbolDomain[] = "DOMAIN";
inline constexpr char const kSymbolMapping[] = "MAPPING";
inline constexpr char const kSymbolSubsymbolMapping[] = "SUBSYMBOL_MAPPING";
inline constexpr char const kSymbolOptions[] = "OPTIONS";
inline constexpr char const kSymbolReauthenticationRequired[] = "REAUTHENTICATION_REQUIRED";
inline constexpr char const kSymbolReviewerGroups[] = "REVIEWER_GROUPS";
inline constexpr char const kSymbolExtensionDataDomains[] = "EXTENSION_DATA_DOMAINS";
inline constexpr char const kSymbolCustomerData[] = "CUSTOMERDATA";
inline constexpr char const kSymbolFloodProtectionLevel[] = "FLOODPROTECTION_LEVEL";
inline constexpr char const kSymbolSchema[] = "SCHEMA";
// The option whose value stands in for a symbol's value until it has one.
inline constexpr char const kPersistedOfflineValue[] = "persistedOfflineValue";
// The mapping of a symbol whose value the server keeps in its configuration.
inline constexpr std::string_view kConfigMapping{"Config"};
// Where symbols are compiled.
inline constexpr std::string_view kSymbolSchemaNamespace{"orvix:server"};
// The compile option word of a symbol's SCHEMA.
inline constexpr uint32_t kSymbolSchemaCompileOptions = 32;

inline constexpr uint8_t kVisibilityVisible = 0;
inline constexpr uint8_t kVisibilityAlwaysHide = 1;
inline constexpr uint8_t kVisibilityHideInEngineering = 2;

inline constexpr uint8_t kMappingUnresolved = 0;
inline constexpr uint8_t kMappingResolved = 1;
inline constexpr uint8_t kMappingSplit = 2;

using ConstValuePtr = std::shared_ptr<Value const>;

// The process-wide read-only values shared by settings: the empty Map (default options) and Null (the
// options of an entry without OPTIONS). Made once, safely against concurrent first use.
ConstValuePtr const& shared_empty_map();
ConstValuePtr const& shared_null_value();

// A list kept sorted and free of duplicates: insertion at the lower bound, unless the text is there.
void sorted_insert(std::vector<std::string>& list, std::string text);
bool sorted_contains(std::vector<std::string> const& list, std::string_view text);

struct SymbolSettings {
    SymbolSettings();
    // The server's built-in symbols: defaults with these four set (the low 8 bits of access kept).
    SymbolSettings(int32_t access_level, std::string mapping_text, std::string domain_text,
                   std::string subsymbol_mapping_text);

    // Settings of a symbol that a schema creates, from its attributes "visibility", "hidden" and "access".
    static SymbolSettings from_attributes(ConstValueRef attributes);

    // The settings as a SYMBOLS entry (a Struct).
    Value to_value() const;

    // The mapping is "Config" or lies below "Config::", or the symbol does not use its mapping.
    bool is_config_symbol() const;
    bool maps_to_server_action() const;
    bool maps_to_user_query() const;

    // The options value; the shared Null value when the settings hold none (a moved-from record).
    Value const& options_value() const;

    // The settings' own skip flag: a command mapped onto such a symbol is not executed.
    bool skips_commands() const noexcept { return reserved_flag != 0; }

    uint8_t access = 3;
    bool use_mapping = true;
    bool has_write_value = false;
    bool has_value = true;
    uint8_t visibility = kVisibilityVisible;
    bool is_function = false;
    int8_t reserved_flag = 0;
    uint64_t reserved_word = 0;
    std::string name;
    std::string domain;
    std::string mapping;
    std::string subsymbol_mapping;
    std::string further_text;
    std::vector<std::string> further_list;
    Value versions;
    ConstValuePtr options;
    bool dynamic = true;
    uint8_t mapping_state = kMappingUnresolved;
    bool reauthentication_required = false;
    std::vector<std::string> reviewer_groups;
    std::vector<std::string> extension_data_domains;
    std::string customer_data;
    int8_t flood_protection_level = -1;
};

class SymbolDefinition;
// The symbol store's definitions keyed by symbol name.
using SymbolDefinitionMap = std::map<std::string, SymbolDefinition>;

class SymbolDefinition {
public:
    // Compiles `schema` (see compile in the source) for the given settings.
    SymbolDefinition(JsonSchemaStorage& store, SymbolSettings settings, ConstValueRef schema);
    // Reads the settings from a SYMBOLS entry (a Map or a Struct) and compiles its SCHEMA. Any other entry
    // keeps the default settings and gets no schema.
    SymbolDefinition(JsonSchemaStorage& store, ConstValueRef definition, char const* name);

    SymbolDefinition(SymbolDefinition const&) = default;
    SymbolDefinition& operator=(SymbolDefinition const&) = default;
    SymbolDefinition(SymbolDefinition&&) noexcept = default;
    SymbolDefinition& operator=(SymbolDefinition&&) noexcept = default;

    ResultPair const& compile_result() const noexcept { return compile_result_; }
    SymbolSettings const& settings() const noexcept { return settings_; }
    // For a change: the shared copy below is made afresh at its next use.
    SymbolSettings& settings() noexcept {
        shared_settings_.reset();
        return settings_;
    }
    // The settings as one shared, unchanging copy, made at the first use after a change: what every
    // command's mapping reads without a copy of its own (the caller holds the store's lock, as for every
    // other member).
    std::shared_ptr<SymbolSettings const> const& shared_settings() const;

    // A copy of the value; a Null value first takes the option "persistedOfflineValue" when there is one.
    Value value();
    // A Null value becomes the schema's default (written into `v` too); any other value is stored only when
    // it passes validation, whose failure is returned unchanged.
    ResultPair set_value(Value& v);
    // Carries the previous definition's value over when it is valid for this schema; an invalid one is
    // dropped silently. Nothing happens when this definition has a "persistedOfflineValue".
    void adopt_value(SymbolDefinition& previous);
    // Replaces the options by a copy (a Map when there were none) with the member set.
    void set_option(std::string const& member, ConstValueRef value);

    JsonSchemaPtr schema() const { return schema_; }
    // The schema for a version of the symbol's functions, kept per version once derived (the caller holds
    // the store's lock, as for every other member).
    JsonSchemaPtr schema_for_version(double version) const;
    // The schema document for the option word, written once and kept.
    Value schema_document(int32_t options);
    // The SYMBOLS entry with the member SCHEMA holding the schema document.
    Value schema_as_value() const;

    // Cuts a mapping whose first element is a function symbol into that symbol and the path below it; the
    // answer (kMappingResolved or kMappingSplit) is kept.
    uint8_t resolve_function_mapping(SymbolDefinitionMap const& definitions);

    void set_domain_kind(uint8_t kind) noexcept { domain_kind_ = kind; }
    uint8_t domain_kind() const noexcept { return domain_kind_; }

    // The owning domain's manifest asks for strict validation of the symbol's properties.
    void set_strict_validation(bool strict) noexcept { strict_validation_ = strict; }
    bool strict_validation() const noexcept { return strict_validation_; }
    // The NAME of the extension that serves the symbol's domain; empty until that domain was initialised.
    void set_extension_name(std::string name) { extension_name_ = std::move(name); }
    std::string const& extension_name() const noexcept { return extension_name_; }

private:
    void compile(JsonSchemaStorage& store, ConstValueRef schema);

    ResultPair compile_result_;
    SymbolSettings settings_;
    mutable std::shared_ptr<SymbolSettings const> shared_settings_;
    Value value_;
    struct VersionedSchema {
        double version = 0;
        int32_t generation = 0;
        JsonSchemaPtr schema;
    };
    // Few symbols are asked for more than one or two versions.
    static constexpr std::size_t kKeptVersionedSchemas = 4;

    JsonSchemaPtr schema_;
    std::map<int32_t, Value> schema_documents_;
    mutable std::vector<VersionedSchema> versioned_schemas_;
    uint8_t domain_kind_ = 0;
    bool strict_validation_ = false;
    std::string extension_name_;
};

}  // namespace OrvixSrv
