#pragma once

// One compiled JSON schema: a shared, read-only handle on an engine schema, bound to the JsonSchemaStorage it
// was compiled in (which must outlive it). Created only by the factories below and always held as a
// shared pointer to const; the last owner frees the engine handle. Every query and validation is one call of
// the engine through the bridge, which holds the store's read lock for that call only, so any thread may use
// a schema at any time. Values passed to the validating operations that change them belong to the caller's
// thread for the length of the call.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"
#include "objects/general_exception.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv::Schema {
struct CompiledSchema;
}  // namespace OrvixSrv::Schema

namespace OrvixSrv {

class JsonSchema;
using JsonSchemaPtr = std::shared_ptr<JsonSchema const>;

// What a creating operation gives: the schema, or an empty pointer with the failure.
struct JsonSchemaResult {
    JsonSchemaPtr schema;
    ResultPair result;
};

// Compile option word: this bit reaches the engine as its one compile flag (a domain's definition file is
// compiled with it). The other bits are query options and do not affect compilation.
inline constexpr uint32_t kSchemaCompileBuiltIn = 0x4000;
// Query option word: only these bits are accepted; a call with any other bit fails.
inline constexpr uint32_t kSchemaQueryOptions = 0x5df8;
// Validation option word: only these bits are accepted (0x04 and everything above 0x80 are refused).
inline constexpr uint32_t kSchemaValidationOptions = 0xfb;
// Validation option: bring the value to the schema's current version first.
inline constexpr uint32_t kSchemaUpgrade = 0x01;
// Path mode: the path's first segment (the symbol's own name) is skipped.
inline constexpr int32_t kSchemaPathSkipFirst = 0x02;
// Option of default_value handed to the engine's default builder.
inline constexpr uint32_t kSchemaDefaultAllMembers = 0x100;

// Texts of failures that the objects themselves report.
inline constexpr std::string_view kInvalidJsonSchema{"Invalid json schema"};
inline constexpr std::string_view kEmptySchemaText{"Unable to parse json, syntax error at 0"};
inline constexpr std::string_view kBuiltInOverwritten{"Built-in definition cannot be overwritten: "};
inline constexpr std::string_view kSchemaNotCompiled{"Schema cannot be compiled: "};
inline constexpr std::string_view kSchemaWithoutEngineNode{
    "The schema document has no representation in the schema engine"};
inline constexpr std::string_view kValueWithoutEngineNode{"The value has no representation in the schema engine"};

struct SchemaSymbolCount {
    bool masked = false;
    uint32_t count = 1;
    bool structured = false;
};

struct SchemaOrigin {
    std::string namespace_id;
    std::string domain;
};

// One definition a schema refers to, as collect_paths reports it under its key.
struct SchemaPathEntry {
    std::string reference;
    int32_t kind = 0;
};
using SchemaPathCollector = std::map<std::string, SchemaPathEntry>;

class JsonSchema {
public:
    ~JsonSchema();
    JsonSchema(JsonSchema const&) = delete;
    JsonSchema& operator=(JsonSchema const&) = delete;

    // ---- Creation. Every failure but from_definition's is also reported to the store under the key's
    // namespace id (kept there only for a tracked namespace).
    // Reads and parses the file; the root must be an object whose "$schema", when present, is a string.
    static JsonSchemaResult from_file(JsonSchemaStorage& store, SchemaKey const& key, std::string const& path,
                                      uint32_t flags);
    static JsonSchemaResult from_text(JsonSchemaStorage& store, SchemaKey const& key, std::string_view text,
                                      uint32_t flags);
    // A Map, a Struct or a Bool (a boolean schema). Compiling enters the document's "definitions" into the
    // key's namespace for the key's domain. `display_name` names the schema in the text of a compile error
    // that the engine gave no text for (the namespace id when it is empty).
    static JsonSchemaResult from_value(JsonSchemaStorage& store, SchemaKey const& key, ConstValueRef schema,
                                       uint32_t flags, std::string_view display_name);
    // A schema that accepts every value.
    static JsonSchemaResult any(JsonSchemaStorage& store, SchemaKey const& key);
    // The named definition of the key's namespace; empty when the engine has none.
    static JsonSchemaPtr from_definition(JsonSchemaStorage& store, SchemaKey const& key,
                                         std::string_view definition_name);

    JsonSchemaStorage& storage() const noexcept { return *store_; }
    Schema::CompiledSchema const* handle() const noexcept { return handle_; }

    // ---- Derived schemas on the same store; empty when the engine yields none.
    JsonSchemaPtr subschema_for_path(std::string_view path, int32_t path_mode) const;
    // The property's schema; for a name of decimal digits without a property, the item at that index.
    JsonSchemaPtr child(std::string_view name) const;
    JsonSchemaPtr item(int64_t index) const;
    JsonSchemaPtr write_value_schema() const;
    // The "writeValue" schema the engine finds from this schema through "$ref" and "allOf".
    JsonSchemaPtr function_definition() const;
    JsonSchemaPtr for_version(double version) const;
    // One schema per element of the array keyword, in order; empty when it is absent or not an array.
    std::vector<JsonSchemaPtr> alternatives(std::string_view keyword) const;
    // The type the schema gives the value; `branch` becomes the branch that matched (empty when none).
    ValueType select_for_value(ConstValueRef value, JsonSchemaPtr& branch) const;

    // ---- Types, attributes, keywords. None of these fails loudly: they answer Null, false or nothing.
    ValueType type() const;
    ValueType type_for_value(ConstValueRef value) const;
    bool is_read_only() const;
    bool is_hidden() const;
    bool is_function() const;
    bool describes_schema() const;
    bool has_write_value() const;
    Value keyword_value(std::string_view keyword) const;
    bool is_required(std::string_view member_name) const;
    bool has_array_keyword(std::string_view keyword) const;
    std::vector<std::string> property_names() const;
    std::optional<int32_t> min_items() const;
    std::optional<Value> user_groups() const;
    // A Vector of the declared versions; an engine error throws GeneralException (SCHEMA, the engine's text).
    Value versions() const;
    std::string reference_of(std::string_view member_name) const;
    SchemaOrigin origin() const;
    // An empty pointer counts as one symbol.
    static SchemaSymbolCount symbol_count(JsonSchemaPtr const& schema);
    // One entry per symbol path that AddSymbols creates below the schema, as its elements (indices in
    // brackets).
    std::vector<std::vector<std::string>> symbol_paths(uint8_t mode, uint64_t depth) const;
    std::optional<std::string> canonical_path(std::string_view path) const;
    // The target becomes the map of the value's members whose schemas carry "defaultConfigurable"; it is
    // left alone when the schema declares no properties or the engine fails.
    void configurable_values(ValueRef target, ConstValueRef value) const;
    // Replaces the target with the schema's default value; false only for an unbound target.
    bool default_value(ValueRef target, uint32_t options) const;

    // ---- The schema as a document.
    // Object into object: the document's members are inserted, replacing those of the same name; anything
    // else replaces the target. On failure (a query option outside kSchemaQueryOptions among them) the
    // target is left as it was.
    void to_value(ValueRef target, uint32_t query_options) const;
    // Null on failure.
    Value path_to_value(std::string_view path, int32_t path_mode, uint32_t query_options) const;
    // Adds an entry per definition the engine reports (the path parts joined with "\n" are handed to it) and
    // merges the documents it produces into the target (unbound: none), which becomes a Map when it is no
    // object.
    void collect_paths(SchemaPathCollector& collector, ValueRef target, uint32_t query_options,
                       std::vector<std::string> const& path_parts) const;
    void list_paths(SchemaPathCollector& collector, std::vector<std::string> const& path_parts) const;

    // ---- Validation. Engine errors become "Schema error at '<location>': <NAME> (<detail>)" with the
    // operation's location prefix; an unbound value gives SCHEMA.
    // May change the value (upgrade, the engine's completion step). `location` is where the value lies in
    // the document the caller validates a part of (a configuration's member), so that the error names it.
    ResultPair validate(ValueRef value, uint32_t options, std::string_view location = {}) const;
    // As validate, but a failure is thrown.
    void validate_or_throw(ValueRef value, uint32_t options, std::string_view location) const;
    // Never changes the value: an upgrade works on a copy.
    ResultPair check(ConstValueRef value, uint32_t options, std::string_view location = {}) const;
    // The member at the path (empty: the whole schema). A schema without that member gives INVALID_PATH with
    // the name, or, with `whole_value_fallback`, validate of the whole value.
    ResultPair validate_member(std::string_view member_name, int32_t path_mode, ValueRef value, uint32_t options,
                               bool whole_value_fallback) const;
    // Checks one element of the parent value as the parent's schema sees it (without an element: check of
    // the parent), then runs the element schema's completion step on the element.
    ResultPair validate_child(std::string_view location, ConstValueRef parent, std::optional<ValueRef> element,
                              uint32_t options, std::optional<std::string_view> element_path = std::nullopt) const;

private:
    JsonSchema(JsonSchemaStorage& store, Schema::CompiledSchema* handle) noexcept;
    static JsonSchemaPtr wrap(JsonSchemaStorage& store, Schema::CompiledSchema* handle);
    JsonSchemaPtr derived(Schema::CompiledSchema* handle) const { return wrap(*store_, handle); }
    bool has_attribute(int32_t kind) const;

    JsonSchemaStorage* store_;
    Schema::CompiledSchema* handle_;
    // The attribute answers of one change count of the store (its upper half): per kind a bit that the
    // answer is known and one with the answer.
    mutable std::atomic<uint64_t> attributes_{0};
};

}  // namespace OrvixSrv
