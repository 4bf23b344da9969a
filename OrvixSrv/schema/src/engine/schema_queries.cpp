/*
 * Answers questions about a compiled schema handle (value type, attributes, keywords, defaults,
 * symbols, references) and drives validation with it. Document lookups start from the handle's own
 * node, document and namespace id, while type evaluation, branch selection and validation first
 * obtain the compiled table through compiled_node_of. Handles for branches and subschemas take
 * over the parent's domain, and none is given without a compiled table. Validation runs as an
 * optional preparation, then the check, and in the in-place form a post-processing step once the
 * check has passed.
 */
#include "engine/schema_queries.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/definition_normalisation.h"
#include "engine/engine_helpers.h"
#include "engine/implicit_access.h"
#include "engine/node_checks.h"
#include "engine/referenced_definitions.h"
#include "engine/schema_compiler.h"
#include "engine/schema_conversion.h"
#include "engine/schema_defaults.h"
#include "engine/schema_registry.h"
#include "engine/schema_validation.h"
#include "engine/schema_value_type.h"
#include "engine/schema_vocabulary.h"
#include "engine/symbol_expansion.h"
#include "engine/version_declarations.h"

namespace OrvixSrv::Schema {

namespace {

constexpr std::string_view kAlwaysHide{"AlwaysHide"};
constexpr std::string_view kHideInEngineering{"HideInEngineering"};
constexpr std::string_view kObjectType{"object"};
constexpr std::string_view kStringType{"string"};
constexpr std::string_view kServerDefinitionsPrefix{"orvix:server#/definitions/"};
constexpr std::string_view kRootReference{"#"};
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Storage and type code must both match, because a caller such as min_items_query goes on to read
// the `i32` field directly. The two tests below follow the same rule for `dbl` and `bytes`.
bool is_int_node(ValueNode const* node) noexcept {
    return node != nullptr && node->storage == Detail::StorageKind::Int32 && node->type_code == Detail::kCodeInt;
}

bool is_double_node(ValueNode const* node) noexcept {
    return node != nullptr && node->storage == Detail::StorageKind::Double && node->type_code == Detail::kCodeDouble;
}

bool is_binary_node(ValueNode const* node) noexcept {
    return node != nullptr && node->storage == Detail::StorageKind::Bytes && node->type_code == Detail::kCodeBinary;
}

// An absent text reads as the empty text. The view points into the shared string without holding a
// reference to it, so it must not outlive the handle it came from.
std::string_view shared_text(SharedText const& text) noexcept { return text ? std::string_view(*text) : ""; }

// Starts the lookup at the handle's own node and differs from `shallow` only in the final flag.
// The read-only, hidden, add-symbol and function attributes use this form; visibility, "minItems"
// and the user groups use the other, so swapping the two changes which members a query finds.
ValueNode const* deep(SchemaContext const& store, CompiledSchema const& schema, std::string_view keyword) noexcept {
    return find_keyword(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), keyword, 0,
                        true);
}

ValueNode const* shallow(SchemaContext const& store, CompiledSchema const& schema, std::string_view keyword) noexcept {
    return find_keyword(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), keyword, 0,
                        false);
}

// Whether the node's own "type" is `name` or a list holding it; other members and references do not count.
bool own_type_is(ValueNode const* node, std::string_view name) noexcept { return type_includes(node, name); }

OwnedNode text_value(std::string_view text) noexcept {
    OwnedNode node;
    Detail::value_set_string(node.get(), text.data(), text.size());
    return node;
}

// The document in which "#" references of a node of `namespace_id` resolve, as the parent sees it: the
// parent's own document when the node lies in it, else the store's document of that namespace.
SharedNode document_for(SchemaContext const& store, CompiledSchema const& parent, ValueNode const* node_document,
                        std::string_view namespace_id) noexcept {
    // A known node document is compared by address, even when the namespace ids agree; only a null
    // one lets the ids decide. The result can be null, which the callers test before they build a
    // handle.
    bool const same_namespace = namespace_id == namespace_id_text(parent);
    if (node_document != nullptr ? node_document == parent.document.get() : same_namespace) return parent.document;
    return store.namespace_document(namespace_id);
}

// Shares the parent's string when the ids agree, which saves an allocation for each handle. A
// parent without an id never matches, so even an empty id then gets a string of its own.
SharedText namespace_text_for(CompiledSchema const& parent, std::string_view namespace_id) {
    if (parent.namespace_id && *parent.namespace_id == namespace_id) return parent.namespace_id;
    return std::make_shared<std::string const>(namespace_id);
}

// The path stays empty because the failure concerns the schema and no part of the value has been
// visited.
ValidationError unavailable_error() {
    ValidationError error;
    error.message = std::string(kCompiledSchemaUnavailableText);
    error.kind = kErrorKindInvalidSchema;
    return error;
}

// The pre-pass with the defaults of the handle's document.
void prepare(SchemaContext const& store, CompiledSchema const& schema, CompiledRef const& compiled, ValueNode* value,
             uint32_t flags) {
    // The provider is given the document as a bare pointer, which the handle keeps alive for the
    // length of this call, while the namespace id is passed as a string of its own. The value is
    // changed in place, so a caller that must preserve its input passes a clone.
    ValueNode const* document = schema.document ? schema.document.get() : nullptr;
    DefaultProvider const provider(store, handle_node(schema), document, std::string(namespace_id_text(schema)));
    PathStack path;
    prepare_value(*compiled.table, compiled.node, value, path, &provider, flags, true, 0);
}

// The null path is the empty chain, so error paths start at `value`, which is also the root that
// the scope records. A prepared value therefore has to be passed as a whole, not by one of its
// members.
std::optional<ValidationError> validate_from_root(CompiledRef const& compiled, ValueNode const* value, uint32_t flags) {
    ValidationScope scope;
    scope.root = value;
    scope.options = flags;
    return validate(*compiled.table, compiled.node, value, nullptr, WalkGuard{}, scope);
}

}  // namespace

// The context borrows the document pointer, so it is valid only while the handle, or another
// owner, holds the document. A handle without a document gives a null pointer.
LookupContext handle_context(CompiledSchema const& schema) noexcept {
    return LookupContext{std::string(), schema.document ? schema.document.get() : nullptr};
}

ValueNode const* handle_node(CompiledSchema const& schema) noexcept { return schema.schema_node.get(); }

// ---- Types.

uint8_t schema_type_query(SchemaContext& store, CompiledSchema const& schema) {
    // A schema without a compiled table is reported as Any instead of as a failure, so the caller
    // can't tell the two apart.
    auto const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return kEngineTypeAny;
    CompiledNodeContext const node{compiled->table, compiled->node};
    // No value and no branch record are passed, so the answer depends on the schema alone;
    // select_branch_for_value makes the same call with both.
    return schema_value_type(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), nullptr, 0,
                             nullptr, &node);
}

// Evaluates the type for a concrete value and lets the same evaluation record the branch it took.
// The record is armed before the call and `filled` is read after it. The record is then turned
// into a handle of its own, with the document, table and root that later queries on the branch
// need.
BranchSelection select_branch_for_value(SchemaContext& store, CompiledSchema const& schema, ValueNode const* value) {
    BranchSelection result;
    auto const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return result;
    CompiledNodeContext const node{compiled->table, compiled->node};
    SelectedBranch selected;
    selected.armed = true;
    result.type = schema_value_type(store, handle_context(schema), handle_node(schema), namespace_id_text(schema),
                                    value, 0, &selected, &node);
    // From here on, an early return still carries the type found above and merely leaves the
    // branch empty. A caller has to test the branch separately from the type.
    if (!selected.filled) return result;

    // The record holds a copy of the branch, so the document is told by the namespace it was found in.
    SharedNode document = document_for(store, schema, nullptr, selected.namespace_id);
    if (!document) return result;
    CompiledNodeTableRef table = selected.table;
    // Zero is only a placeholder. If the table or the node is missing, the block below replaces
    // both together, so an index is never paired with a table it does not belong to.
    NodeIndex root = selected.node.value_or(0);
    if (!table || !selected.node) {
        // The evaluation knew no compiled node for the branch; it gets a table of its own.
        table = compile_schema(store, selected.schema.get(), document.get(), selected.namespace_id);
        if (!table) return result;
        root = table->root;
    }

    auto branch = std::make_unique<CompiledSchema>();
    branch->name = schema.name;
    // The reference recorded by the evaluation takes precedence over the "$ref" written in the
    // branch itself. With neither, the handle's reference stays unset and
    // schema_reference_for_domain looks further.
    if (selected.reference) {
        branch->reference = selected.reference;
    } else if (auto const own = schema_text(Detail::map_get(selected.schema.get(), Keyword::kRef))) {
        branch->reference = std::string(*own);
    }
    branch->namespace_id = namespace_text_for(schema, selected.namespace_id);
    // Moves the node out of the record, so this has to come after the compilation and the "$ref"
    // lookup, which both still read it there.
    branch->schema_node = make_shared_moved(selected.schema.get());
    branch->domain = schema.domain;
    branch->document = std::move(document);
    branch->table = std::move(table);
    branch->root = root;
    result.branch = std::move(branch);
    return result;
}

// ---- Attributes.

bool is_read_only(SchemaContext const& store, CompiledSchema const& schema) noexcept {
    return is_bool_true(deep(store, schema, Keyword::kReadOnly));
}

// Either of the two visibility texts hides the schema at once. Any other visibility, or none, does
// not make it visible by itself: the "hidden" member still decides.
bool is_hidden_schema(SchemaContext const& store, CompiledSchema const& schema) noexcept {
    auto const visibility = schema_text(shallow(store, schema, Keyword::kVisibility));
    if (visibility == kAlwaysHide || visibility == kHideInEngineering) return true;
    return is_bool_true(deep(store, schema, Keyword::kHidden));
}

bool is_add_symbol(SchemaContext const& store, CompiledSchema const& schema) noexcept {
    return is_bool_true(deep(store, schema, Keyword::kAddSymbol));
}

bool is_function_attribute(SchemaContext const& store, CompiledSchema const& schema) noexcept {
    return is_bool_true(deep(store, schema, Keyword::kFunction));
}

// A named definition with the reserved schema name answers true without a lookup. The store may be
// null, as it is when has_attribute asks, and is handed on unchanged.
bool describes_schema_query(SchemaContext const* store, CompiledSchema const& schema) noexcept {
    if (schema.named_definition && schema.name == kSchemaRefName) return true;
    return describes_schema(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), 0);
}

bool takes_write_value(SchemaContext const& store, CompiledSchema const& schema) {
    ValueNode const* node = handle_node(schema);
    LookupContext const context = handle_context(schema);
    std::string_view const namespace_id = namespace_id_text(schema);
    VersionScan scan;
    collect_versions(scan, store, context, node, namespace_id, node, namespace_id, context, std::nullopt, std::nullopt,
                     0);
    // The order of the three answers matters. A write value found by the scan settles the
    // question; versions without one give false before the node's own "writeValue" is looked at.
    // Only a schema for which the scan found no versions is judged by that member, which must be a
    // map.
    if (scan.has_write_value) return true;
    if (!scan.distinct_versions.empty()) return false;
    return Detail::is_map_node(Detail::map_get(node, Keyword::kWriteValue));
}

std::optional<bool> has_attribute(SchemaContext const& store, CompiledSchema const& schema, uint32_t kind) {
    switch (static_cast<AttributeKind>(kind)) {
    case AttributeKind::ReadOnly: return is_read_only(store, schema);
    case AttributeKind::Hidden: return is_hidden_schema(store, schema);
    case AttributeKind::AddSymbol: return is_add_symbol(store, schema);
    case AttributeKind::Function: return is_function_attribute(store, schema);
    case AttributeKind::DescribesSchema: return describes_schema_query(nullptr, schema);
    case AttributeKind::TakesWriteValue: return takes_write_value(store, schema);
    }
    // Reached when the kind matches no case. The empty result keeps an unknown attribute distinct
    // from a known one that is false.
    return std::nullopt;
}

// ---- Keywords and members.

ValueNode const* keyword_value_query(SchemaContext const& store, CompiledSchema const& schema,
                                     std::string_view keyword) noexcept {
    return deep(store, schema, keyword);
}

bool is_member_required(SchemaContext const& store, CompiledSchema const& schema, std::string_view member) noexcept {
    return is_required_member(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), member, 0);
}

// Accepts an Int as it stands and a Double only when it holds a whole number in the 32-bit range:
// 3.0 gives 3, while 2.5 and 3e9 give none. A value of another numeric type also gives none.
std::optional<int32_t> min_items_query(SchemaContext const& store, CompiledSchema const& schema) noexcept {
    ValueNode const* found = shallow(store, schema, Keyword::kMinItems);
    if (is_int_node(found)) return found->i32;
    if (!is_double_node(found)) return std::nullopt;
    double const value = found->dbl;
    // Infinity has to be ruled out explicitly, because truncating it gives infinity again and it
    // would pass as a whole number.
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // The range is tested before the cast, since converting an out-of-range double to an integer
    // is undefined. Both limits are exact as doubles, so 2147483647.0 passes and 2147483648.0 does
    // not.
    if (value < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        value > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Only a text, vector, map or binary with at least one byte, element or member counts. An empty
// one gives none just like an absent member, and so does a number or a boolean. The caller
// receives a clone and may change it freely.
std::optional<OwnedNode> user_groups_query(SchemaContext const& store, CompiledSchema const& schema) noexcept {
    ValueNode const* found = shallow(store, schema, Keyword::kUserGroups);
    if (found == nullptr) return std::nullopt;
    bool non_empty = false;
    if (auto const text = schema_text(found)) {
        non_empty = !text->empty();
    } else if (Detail::is_vector_node(found)) {
        non_empty = found->vec.count > 0;
    } else if (Detail::is_map_node(found)) {
        non_empty = found->map.count > 0;
    } else if (is_binary_node(found)) {
        non_empty = found->bytes.length > 0;
    }
    if (!non_empty) return std::nullopt;
    return OwnedNode::clone_of(found);
}

// Two empty results mean different things: a default node says that the schema describes no
// object, an empty struct that it does but no member qualified. For properties a and b of which
// only a carries the marker keyword, the value {a: 1, b: 2, c: 3} gives {a: 1}.
OwnedNode configurable_members(CompiledSchema const& schema, ValueNode const* value) noexcept {
    ValueNode const* node = handle_node(schema);
    ValueNode const* properties = Detail::map_get(node, Keyword::kProperties);
    bool const has_type = Detail::map_get(node, Keyword::kType) != nullptr;
    // A "type" that is present decides alone, even when "properties" exists beside it. Only
    // without a "type" does the mere presence of "properties" make the schema an object schema.
    bool const describes_object = has_type ? own_type_is(node, kObjectType) : properties != nullptr;
    if (!describes_object) return OwnedNode();

    OwnedNode result = empty_struct();
    if (!Detail::is_map_node(properties) || !Detail::is_map_node(value)) return result;
    for (uint64_t index = 0;; ++index) {
        auto const property = member_at(properties, index);
        if (!property) break;
        // The presence of the keyword is what counts; its value is not read.
        if (Detail::map_get(property->value, Keyword::kDefaultConfigurable) == nullptr) continue;
        ValueNode const* member = Detail::map_get(value, property->name);
        if (member == nullptr) continue;
        OwnedNode copy = OwnedNode::clone_of(member);
        member_insert(result.get(), property->name, copy.get());
    }
    return result;
}

// Reads the handle's own node only, without following references. An absent member, one that is no
// vector and an empty vector all give 0.
uint64_t array_keyword_length(CompiledSchema const& schema, std::string_view keyword) noexcept {
    ValueNode const* member = Detail::map_get(handle_node(schema), keyword);
    return Detail::is_vector_node(member) ? member->vec.count : 0;
}

std::optional<std::string> string_format_query(CompiledSchema const& schema) {
    ValueNode const* node = handle_node(schema);
    // The format is reported only for a schema that names the string type itself, so a "format"
    // without a "type" gives none.
    if (!own_type_is(node, kStringType)) return std::nullopt;
    auto const format = schema_text(Detail::map_get(node, Keyword::kFormat));
    if (!format) return std::nullopt;
    return utf8_with_replacement(*format);
}

// ---- Documents and defaults.

OwnedNode schema_document_value(CompiledSchema const& schema, SchemaContext* store, uint32_t flags) {
    ValueNode const* node = handle_node(schema);
    std::string_view const namespace_id = namespace_id_text(schema);
    std::string_view const domain = domain_text(schema);

    // An unnamed schema has no definition that a reference could point to, so it is written out in
    // full whatever the flags say. A named one is written as a reference unless the whole document
    // is asked for.
    if ((flags & kWriteWholeDocument) != 0 || !schema.named_definition) {
        OwnedNode copy = OwnedNode::clone_of(node);
        // The steps work on the copy because the handle's node is shared. Removing the definitions
        // first spares their normalisation, and references are resolved last, on the normalised
        // text, and only when a store is given.
        if ((flags & kKeepDefinitions) == 0) Detail::map_remove(copy.get(), Keyword::kDefinitions);
        normalise_for_namespace(copy.get(), namespace_id, domain, flags);
        if ((flags & kResolveReferencedDefinitions) != 0 && store != nullptr) {
            resolve_references(copy.get(), *store, namespace_id, domain, flags);
        }
        return copy;
    }

    std::string reference;
    // The server form takes precedence over the qualified one and uses the plain name: a
    // definition Foo gives "orvix:server#/definitions/Foo". The other form puts the namespace id
    // in front only on request and qualifies the name with the domain.
    if ((flags & kWriteServerReference) != 0) {
        reference.append(kServerDefinitionsPrefix).append(schema.name);
    } else {
        if ((flags & kWriteQualifiedReference) != 0) reference.append(namespace_id);
        reference.append(kDefinitionsReference).append(qualified_name(domain, schema.name));
    }
    OwnedNode result = empty_struct();
    OwnedNode text = text_value(reference);
    member_insert(result.get(), Keyword::kRef, text.get());
    // A kept "definitions" member travels beside the reference, normalised on its own because the
    // body around it is not written.
    if ((flags & kKeepDefinitions) != 0) {
        if (ValueNode const* definitions = Detail::map_get(node, Keyword::kDefinitions)) {
            OwnedNode copy = OwnedNode::clone_of(definitions);
            normalise_document(copy.get(), namespace_id, domain, flags);
            member_insert(result.get(), Keyword::kDefinitions, copy.get());
        }
    }
    return result;
}

DefaultValue default_value_query(SchemaContext const& store, CompiledSchema const& schema, bool all_members) {
    DefaultsWalk walk{store, {}};
    DefaultResult composed =
        compose_default(walk, handle_context(schema), handle_node(schema), namespace_id_text(schema), all_members, 0);
    DefaultValue result;
    result.value = std::move(composed.value);
    // A value and an error are carried over independently, so the caller should check the error
    // even when a value is there.
    if (composed.engine_error) result.error = std::string(*composed.engine_error);
    return result;
}

// ---- Symbols and property names.

SymbolCount symbol_count_query(SchemaContext const& store, CompiledSchema const& schema) {
    ComplexityWalk walk{store, {}, {}};
    ComplexityResult const complexity =
        symbol_complexity(walk, handle_context(schema), handle_node(schema), namespace_id_text(schema), 0);
    return SymbolCount{complexity.count, complexity.masked, complexity.structured};
}

std::vector<std::string> added_symbol_strings(SchemaContext const& store, CompiledSchema const& schema, uint8_t option,
                                              uint64_t maximum) {
    SymbolPathWalk walk{store, {}, 0, option, {}};
    // Clamps instead of converting blindly: where size_t has 32 bits, a maximum of 2^32 + 5 would
    // otherwise shrink to 5.
    walk.limit = maximum > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                   : static_cast<std::size_t>(maximum);
    collect_symbol_paths(walk, handle_context(schema), handle_node(schema), namespace_id_text(schema), "", 0);
    return sorted_texts_to_list(std::move(walk.paths));
}

std::vector<std::string> property_names_query(SchemaContext const& store, CompiledSchema const& schema) {
    std::vector<std::string> names;
    collect_property_names(store, handle_context(schema), handle_node(schema), namespace_id_text(schema), 0, names);
    // The walk already skips names it has seen; the list stays first-seen either way.
    std::set<std::string_view> seen;
    std::vector<std::string> unique;
    unique.reserve(names.size());
    for (std::string& name : names) {
        if (seen.insert(name).second) unique.push_back(std::move(name));
    }
    return unique;
}

// ---- Keyword branch handles.

SchemaHandle branch_schema_at(ValueNode const* keyword_value, CompiledSchema const& parent, std::string_view keyword,
                              uint64_t index) {
    // The vector must be the member `keyword` of the parent's node, because the same index selects
    // both the schema element here and its compiled branch below.
    if (!Detail::is_vector_node(keyword_value) || index >= keyword_value->vec.count || !parent.table) return nullptr;
    auto const child = compiled_branch(CompiledRef{parent.table, parent.root}, keyword, index);
    // A table that lists fewer nodes than the keyword has elements gives an index it does not hold.
    if (!child || !child->table || child->node >= child->table->nodes.size()) return nullptr;
    auto handle = std::make_unique<CompiledSchema>();
    // The element is copied, so the handle stays valid after the vector is gone; document, domain,
    // namespace id and table are shared with the parent.
    handle->schema_node = make_shared_copy(&keyword_value->vec.elements[index]);
    handle->namespace_id = parent.namespace_id;
    handle->domain = parent.domain;
    handle->document = parent.document;
    handle->table = child->table;
    handle->root = child->node;
    return handle;
}

// Elements for which no handle can be made are left out, so a position in the result is not always
// the index in the keyword: if the second of three fails, the third is found at position 1.
std::vector<SchemaHandle> branch_schemas(ValueNode const* keyword_value, CompiledSchema const& parent,
                                         std::string_view keyword) {
    std::vector<SchemaHandle> handles;
    if (!Detail::is_vector_node(keyword_value)) return handles;
    for (uint64_t index = 0; index < keyword_value->vec.count; ++index) {
        if (SchemaHandle handle = branch_schema_at(keyword_value, parent, keyword, index)) {
            handles.push_back(std::move(handle));
        }
    }
    return handles;
}

// Takes the keyword from the node's own members only; an absent one gives an empty list.
std::vector<SchemaHandle> keyword_subschemas(CompiledSchema const& schema, std::string_view keyword) {
    return branch_schemas(Detail::map_get(handle_node(schema), keyword), schema, keyword);
}

// ---- Texts.

std::string_view namespace_id_text(CompiledSchema const& schema) noexcept { return shared_text(schema.namespace_id); }

std::string_view domain_text(CompiledSchema const& schema) noexcept { return shared_text(schema.domain); }

// Builds a reference that can stand in a URI fragment. An unnamed schema is the document root,
// "#". In a name, the part up to the first slash is kept as it is and the rest is percent-encoded:
// "a/b c" ends in "a/b%20c", and "x/y/z" in "x/y%2Fz".
std::string definition_reference_text(CompiledSchema const& schema) {
    if (!schema.named_definition) return std::string(kRootReference);
    std::string_view name = schema.name;
    std::string text(kDefinitionsReference);
    if (std::size_t const slash = name.find('/'); slash != std::string_view::npos) {
        text.append(name.substr(0, slash + 1));
        name.remove_prefix(slash + 1);
    }
    for (char const c : name) {
        // The unsigned type keeps the table index below within 0 to 15; a negative char would
        // index outside the digits. Characters beyond ASCII are encoded byte by byte, so the byte
        // 0xC3 becomes "%C3".
        auto const byte = static_cast<unsigned char>(c);
        bool const unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(kHexDigits[byte >> 4]);
            text.push_back(kHexDigits[byte & 0x0F]);
        }
    }
    return text;
}

// Tries the sources from the most specific to the most general: a branch reference for the target
// domain, the handle's stored reference, the node's own "$ref", and last the reference built from
// the definition name. The first is returned as found, whereas the others still pass through the
// domain adjustment at the end.
std::string schema_reference_for_domain(CompiledSchema const& schema, std::optional<std::string_view> domain) {
    std::string_view const target = domain.value_or(std::string_view());
    ValueNode const* node = handle_node(schema);
    if (auto found = find_branch_reference(schema, node, target)) return std::move(*found);

    std::string text;
    if (schema.reference) text = *schema.reference;
    if (text.empty()) {
        if (auto const own = schema_text(Detail::map_get(node, Keyword::kRef))) text = std::string(*own);
    }
    if (text.empty()) {
        std::string reference = definition_reference_text(schema);
        // Only a reference to a definition is taken over. The bare "#" of an unnamed schema leaves
        // the text empty.
        if (reference.find(kDefinitionsReference) != std::string::npos) text = std::move(reference);
    }

    // A server definition already qualified for the target domain is known there by its plain name.
    if (domain_text(schema) == kServerDomain && schema.named_definition && domain && *domain != kServerDomain) {
        // The hyphen belongs to the prefix, so the domain Dom matches "Dom-Foo", which is
        // shortened to "Foo", but not "Domain-Foo".
        std::string prefix(kDefinitionsReference);
        prefix.append(*domain).push_back('-');
        if (text.starts_with(prefix)) {
            return std::string(kDefinitionsReference).append(std::string_view(text).substr(prefix.size()));
        }
    }
    return reference_for_domain(schema, text, target);
}

// ---- Handles.

SchemaHandle compiled_schema_clone(CompiledSchema const& schema) {
    // The new handle shares the document and the compiled table with the original, so cloning
    // compiles nothing.
    auto copy = std::make_unique<CompiledSchema>();
    copy->name = schema.name;
    copy->reference = schema.reference;
    // Schema nodes are never changed once held by a handle, so sharing one is as good as a deep copy.
    copy->schema_node = schema.schema_node;
    copy->namespace_id = schema.namespace_id;
    copy->domain = schema.domain;
    copy->document = schema.document;
    copy->table = schema.table;
    copy->root = schema.root;
    // Has to accompany the name: definition_reference_text and schema_document_value treat the
    // handle as a definition only when this is set.
    copy->named_definition = schema.named_definition;
    return copy;
}

// Precondition: `root` is the index in `table` of the node compiled from `node`, because later
// validation reads the table while keyword queries read the copied node. Without a document or a
// table the result is null.
SchemaHandle subschema_with_compiled_node(SchemaContext const& store, CompiledSchema const& parent,
                                          ValueNode const* node, ValueNode const* node_document,
                                          std::string_view namespace_id, CompiledNodeTableRef table, NodeIndex root) {
    SharedNode document = document_for(store, parent, node_document, namespace_id);
    if (!document || !table) return nullptr;
    auto handle = std::make_unique<CompiledSchema>();
    handle->schema_node = make_shared_copy(node);
    handle->namespace_id = namespace_text_for(parent, namespace_id);
    handle->domain = parent.domain;
    handle->document = std::move(document);
    handle->table = std::move(table);
    handle->root = root;
    return handle;
}

// Reuses the parent's compiled table where it can, by following `compiled_path` from the parent's
// compiled node. The path must lead to `node`; an empty one yields the parent's own compiled node.
// The document is looked up first because a fresh compilation needs it too.
SchemaHandle subschema_from_node(SchemaContext& store, CompiledSchema const& parent, ValueNode const* node,
                                 ValueNode const* node_document, std::string_view namespace_id,
                                 std::span<CompiledStep const> compiled_path) {
    SharedNode document = document_for(store, parent, node_document, namespace_id);
    if (!document) return nullptr;
    std::optional<CompiledRef> at = compiled_node_of(store, parent);
    for (CompiledStep const& step : compiled_path) {
        // A step that leads nowhere ends the walk with an empty position, and the node is then
        // compiled into a table of its own, starting at that table's root.
        if (!at) break;
        at = compiled_child(*at, step.kind, step.index, step.name);
    }
    if (!at || !at->table) {
        CompiledNodeTableRef table = compile_schema(store, node, document.get(), namespace_id);
        if (!table) return nullptr;
        at = CompiledRef{table, table->root};
    }
    return subschema_with_compiled_node(store, parent, node, node_document, namespace_id, at->table, at->node);
}

// ---- Validation drivers.

std::optional<ValidationError> validate_in_place(SchemaContext& store, CompiledSchema const& schema, ValueNode* value,
                                                 uint32_t flags) {
    auto const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return unavailable_error();
    // Preparation comes before the check so that the check sees the value with its changes. They
    // are not undone if validation then fails.
    if ((flags & kValidatePrepare) != 0) prepare(store, schema, *compiled, value, flags);
    auto error = validate_from_root(*compiled, value, flags);
    if (!error) {
        // Runs only on a value that passed, so a rejected one is not processed further.
        post_process(*compiled->table, compiled->node, value, flags, (flags & kValidateNoRequiredFill) != 0, 0);
    }
    return error;
}

std::optional<ValidationError> validate_copy(SchemaContext& store, CompiledSchema const& schema, ValueNode const* value,
                                             uint32_t flags) {
    auto const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return unavailable_error();
    // Without preparation the value is only read, so no clone is needed. With it, the changes go
    // to a clone that is discarded on return: the caller's value stays as it was, and no
    // post-processing takes place.
    if ((flags & kValidatePrepare) == 0) return validate_from_root(*compiled, value, flags);
    OwnedNode copy = OwnedNode::clone_of(value);
    prepare(store, schema, *compiled, copy.get(), flags);
    return validate_from_root(*compiled, copy.get(), flags);
}

}  // namespace OrvixSrv::Schema
