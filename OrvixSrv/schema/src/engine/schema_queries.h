#pragma once

// The questions the server asks a CompiledSchema: its value type (or the branch a value selects), the maker's
// attributes, keyword values, required members, its document as a value, defaults, configurable members, a
// few counts and lists, and its texts. Also the helpers that every query and sub-schema entry shares: the
// making and copying of handles and the two validation drivers.
//
// Queries run under the store's read lock held by the caller and leave every document unchanged; the only
// state they touch is a handle's recompile slot (through compiled_node_of). Nothing throws or reports an
// error except the validation drivers and the default query: a lookup that leads nowhere answers false,
// none or 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_node.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// The engine bits of the resolution flags (as the interface hands them on).
inline constexpr uint32_t kResolveReferencedDefinitions = 0x01;
inline constexpr uint32_t kWriteQualifiedReference = 0x02;
inline constexpr uint32_t kKeepDefinitions = 0x04;
inline constexpr uint32_t kDropDefaultConfigurable = 0x08;
inline constexpr uint32_t kWriteServerReference = 0x10;
inline constexpr uint32_t kMergeAllOf = 0x20;
inline constexpr uint32_t kWriteWholeDocument = 0x40;

// The engine type number of "any", the answer of the type queries when nothing better is known.
inline constexpr uint8_t kEngineTypeAny = 17;

// The server's own namespace, which written-out definition references name with kWriteServerReference.
inline constexpr std::string_view kServerNamespaceId{"orvix:server"};

using SchemaHandle = std::unique_ptr<CompiledSchema>;

// Attribute kinds of schema_has_attribute.
enum class AttributeKind : uint32_t {
    ReadOnly = 0,
    Hidden = 1,
    AddSymbol = 2,
    Function = 3,
    DescribesSchema = 4,
    TakesWriteValue = 5,
};

// Where "#" references of the handle's schema resolve: an empty domain and the handle's document.
LookupContext handle_context(CompiledSchema const& schema) noexcept;
// The handle's schema node; null when it has none.
ValueNode const* handle_node(CompiledSchema const& schema) noexcept;

// ---- Types.
// The engine type number (0-17) of the schema; 17 when the compiled node is unavailable.
uint8_t schema_type_query(SchemaContext& store, CompiledSchema const& schema);

struct BranchSelection {
    uint8_t type = kEngineTypeAny;
    SchemaHandle branch;  // the "anyOf"/"oneOf" element or "$ref" target that the value selected, if any
};
BranchSelection select_branch_for_value(SchemaContext& store, CompiledSchema const& schema, ValueNode const* value);

// ---- Attributes.
bool is_read_only(SchemaContext const& store, CompiledSchema const& schema) noexcept;
bool is_hidden_schema(SchemaContext const& store, CompiledSchema const& schema) noexcept;
bool is_add_symbol(SchemaContext const& store, CompiledSchema const& schema) noexcept;
bool is_function_attribute(SchemaContext const& store, CompiledSchema const& schema) noexcept;
// A handle of the definition named "schemaRef", or a document node that refers to a draft meta-schema or to
// a "schemaRef" definition; with a store, references are followed through it.
bool describes_schema_query(SchemaContext const* store, CompiledSchema const& schema) noexcept;
bool takes_write_value(SchemaContext const& store, CompiledSchema const& schema);
// The attribute of `kind` (0-5); none for any other kind.
std::optional<bool> has_attribute(SchemaContext const& store, CompiledSchema const& schema, uint32_t kind);

// ---- Keywords and members.
// Deep keyword lookup; the node found (in a document the store or the handle keeps alive), or null.
ValueNode const* keyword_value_query(SchemaContext const& store, CompiledSchema const& schema,
                                     std::string_view keyword) noexcept;
bool is_member_required(SchemaContext const& store, CompiledSchema const& schema, std::string_view member) noexcept;
// "minItems" (shallow): an Int, or an integral Double within the int32 range.
std::optional<int32_t> min_items_query(SchemaContext const& store, CompiledSchema const& schema) noexcept;
// A copy of "userGroups" (shallow) when it is a non-empty text, Vector, object or Binary.
std::optional<OwnedNode> user_groups_query(SchemaContext const& store, CompiledSchema const& schema) noexcept;
// The members of `value` whose property schema carries "defaultConfigurable"; Null when the schema describes
// no object. Reads the document node only.
OwnedNode configurable_members(CompiledSchema const& schema, ValueNode const* value) noexcept;
// The element count of the document node's own Vector member `keyword`; 0 otherwise.
uint64_t array_keyword_length(CompiledSchema const& schema, std::string_view keyword) noexcept;
// The format text of a string schema's own "format" (invalid UTF-8 replaced); none otherwise.
std::optional<std::string> string_format_query(CompiledSchema const& schema);

// ---- Documents and defaults.
// The handle as a value node under the engine resolution bits `flags` (kResolve... above). `store` may be
// null; then references are not resolved.
OwnedNode schema_document_value(CompiledSchema const& schema, SchemaContext* store, uint32_t flags);

struct DefaultValue {
    OwnedNode value;
    std::optional<std::string> error;  // set when the composition failed as a whole
};
DefaultValue default_value_query(SchemaContext const& store, CompiledSchema const& schema, bool all_members);

// ---- Symbols and property names.
struct SymbolCount {
    int32_t count = 0;
    bool masked = false;
    bool structured = false;
};
SymbolCount symbol_count_query(SchemaContext const& store, CompiledSchema const& schema);
// The marked sub-symbol paths in byte order without duplicates (selection `option`, at most `maximum`).
std::vector<std::string> added_symbol_strings(SchemaContext const& store, CompiledSchema const& schema, uint8_t option,
                                              uint64_t maximum);
std::vector<std::string> property_names_query(SchemaContext const& store, CompiledSchema const& schema);

// ---- Keyword branch handles.
// A handle for element `index` of `keyword_value` (the parent's array-of-schemas keyword `keyword`), with the
// compiled node that the parent's table holds for it; null when out of range or the table has none.
SchemaHandle branch_schema_at(ValueNode const* keyword_value, CompiledSchema const& parent, std::string_view keyword,
                              uint64_t index);
// branch_schema_at for every index in order, skipping those that give nothing.
std::vector<SchemaHandle> branch_schemas(ValueNode const* keyword_value, CompiledSchema const& parent,
                                         std::string_view keyword);
// branch_schemas of the document node's own Vector member `keyword`; empty otherwise.
std::vector<SchemaHandle> keyword_subschemas(CompiledSchema const& schema, std::string_view keyword);

// ---- Texts.
std::string_view namespace_id_text(CompiledSchema const& schema) noexcept;
std::string_view domain_text(CompiledSchema const& schema) noexcept;
// "#" for a handle that is no named definition; else "#/definitions/", the part of the name before its first
// "/" with that "/", and the rest percent-encoded (unreserved bytes kept).
std::string definition_reference_text(CompiledSchema const& schema);
// The reference by which the schema is known from `domain` (none: no target domain given).
std::string schema_reference_for_domain(CompiledSchema const& schema, std::optional<std::string_view> domain);

// ---- Handles.
// A copy of the handle: shared parts shared, an own document node deep-copied, an empty recompile slot.
SchemaHandle compiled_schema_clone(CompiledSchema const& schema);

// One step from a handle's compiled node to a child (the navigation of the compiler).
struct CompiledStep {
    ChildKind kind = ChildKind::Properties;
    uint64_t index = 0;
    std::string name;
};

// A handle for `node`, a schema found below `parent` in the namespace `namespace_id` whose document is
// `node_document` (null: the parent's document when the namespace is the parent's). The compiled node is
// reached from the parent's (refreshed) compiled node along `compiled_path`; when the table has none, the
// node is compiled on the spot. Null when the namespace's document is missing or compilation fails.
SchemaHandle subschema_from_node(SchemaContext& store, CompiledSchema const& parent, ValueNode const* node,
                                 ValueNode const* node_document, std::string_view namespace_id,
                                 std::span<CompiledStep const> compiled_path);
// The same with the compiled node already known; null when the namespace's document is missing.
SchemaHandle subschema_with_compiled_node(SchemaContext const& store, CompiledSchema const& parent,
                                          ValueNode const* node, ValueNode const* node_document,
                                          std::string_view namespace_id, CompiledNodeTableRef table, NodeIndex root);

// ---- Validation drivers. `flags` are the engine validation options (kValidate* of schema_validation.h). A
// compiled node that cannot be rebuilt is the error kCompiledSchemaUnavailableText.
// Prepares (kValidatePrepare), validates and post-processes `value` in place.
std::optional<ValidationError> validate_in_place(SchemaContext& store, CompiledSchema const& schema, ValueNode* value,
                                                 uint32_t flags);
// Validates without changing `value`; with kValidatePrepare the pre-pass works on a copy.
std::optional<ValidationError> validate_copy(SchemaContext& store, CompiledSchema const& schema, ValueNode const* value,
                                             uint32_t flags);

}  // namespace OrvixSrv::Schema
