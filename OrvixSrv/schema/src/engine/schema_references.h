#pragma once

// Reference resolution over the schema store: "$ref" texts against the namespace documents, JSON pointers
// inside a document, the child schema that describes one member or element below a schema, the reference
// text of a definition, and the "allOf" combination of two schemas.
//
// Everything here reads the store and its documents in place; the caller holds the store's read lock, and
// every node pointer handed back points into a document and is valid while that lock is held. Nothing
// reports an error: a reference, pointer or step that leads nowhere is simply not found.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/engine_node_helpers.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// Lookups through references and branches stop at this depth: a call made at a greater depth (the first call
// has depth 0) finds nothing, so a cycle of references ends instead of recursing without bound.
inline constexpr uint32_t kMaxLookupDepth = 32;

// Where "#" references of the schema being worked on resolve first: its domain (possibly empty) and its
// current document (possibly none, then the namespace's document serves).
struct LookupContext {
    std::string domain;
    ValueNode const* document = nullptr;
};

// The text of a String node (type String or Any in text storage) without its stored NUL; none for any other
// node, a null pointer included.
std::optional<std::string_view> schema_text(ValueNode const* node) noexcept;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF).
bool utf8_is_valid(std::string_view text) noexcept;
// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_with_replacement(std::string_view text) noexcept;

struct ResolvedReference {
    ValueNode const* node = nullptr;
    std::string namespace_id;  // where the target was found
};

// Resolves `reference` (optional namespace id, then optionally "#" and a JSON pointer) from a schema in
// `namespace_id`; none when it leads nowhere.
std::optional<ResolvedReference> resolve_reference(SchemaContext const& store, LookupContext const& context,
                                                   std::string_view namespace_id, std::string_view reference) noexcept;
// The core of resolve_reference with the namespace already chosen: a "#" reference is tried in the current
// document first, then in the namespace's document, and finally under the domain-qualified definition name.
// Null when nothing is found.
ValueNode const* resolve_in_namespace(SchemaContext const& store, LookupContext const& context,
                                      std::string_view namespace_id, std::string_view reference) noexcept;

// The document that is current after following `reference`: `current_document` for a "#" reference,
// otherwise the document of `namespace_id` (the target's namespace; null when the store does not hold it).
ValueNode const* reference_document(SchemaContext const& store, ValueNode const* current_document,
                                    std::string_view reference, std::string_view namespace_id) noexcept;
// The whole context after following `reference` into `namespace_id`: a "#" reference keeps `context`, any
// other one continues with an empty domain and the target namespace's document.
LookupContext followed_context(SchemaContext const& store, LookupContext const& context, std::string_view reference,
                               std::string_view namespace_id) noexcept;

// Follows a JSON pointer from `node`; the empty pointer gives `node` itself. Null when a step fails.
ValueNode const* resolve_pointer(ValueNode const* node, std::string_view pointer) noexcept;
// One decoded pointer token: the member of a Map or Struct, or the element of a Vector at a decimal index
// (digits with an optional single leading "+"). Null when there is none.
ValueNode const* pointer_step(ValueNode const* node, std::string_view token) noexcept;
// Decodes the "%" escapes of a pointer token ("%" and two hexadecimal digits; any other "%" stays) and
// replaces ill-formed UTF-8 in the result by U+FFFD.
std::string percent_decode(std::string_view token) noexcept;

// One step of a path below a schema: a member name or an array index.
using PathStep = std::variant<std::string_view, uint64_t>;

// How a child schema was found. The numbers are the engine's own and appear in query answers.
enum class ChildKind : uint8_t {
    Properties = 0,
    PatternProperties = 1,
    AdditionalProperties = 2,
    Items = 3,         // "items" as one schema
    ItemsElement = 4,  // an element of an "items" array
    NotFound = 5,
};

struct ChildLookup {
    ChildKind kind = ChildKind::NotFound;
    ValueNode const* schema = nullptr;
    // The namespace and context in force where the child was found: "#" references inside the child
    // resolve against them.
    std::string namespace_id;
    LookupContext context;

    bool found() const noexcept { return kind != ChildKind::NotFound; }
};

// The schema that describes `step` below `schema`. With `objects_only`, "additionalProperties": true does not
// count as a child. References and then the "allOf", "anyOf" and "oneOf" branches are consulted only when the
// schema itself has no child for the step.
ChildLookup child_schema(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                         std::string_view namespace_id, PathStep step, bool objects_only, uint32_t depth = 0) noexcept;

// The reference text of a definition: namespace id, "#/", "definitions/" (left out with `without_prefix`)
// and the name, qualified with the domain and "-" for any domain other than the server's own.
std::string definition_reference(std::string_view namespace_id, std::string_view domain, std::string_view name,
                                 bool without_prefix) noexcept;

// Combines two schemas under "allOf"; both are consumed. An empty side (Null, or a Vector, Map or Struct
// without elements) is dropped; an "allOf" list of `base` grows by `extra`; otherwise the result is
// {"allOf": [base, extra]}.
OwnedNode combine_all_of(OwnedNode base, OwnedNode extra) noexcept;

}  // namespace OrvixSrv::Schema
