#pragma once

// The compiler from schema documents to node tables. Every schema object that the root reaches becomes one
// SchemaNode; "$ref" becomes a link inside the table, a link to another shared table or an unresolved marker.
// Linking then shortens chains of pure references, drops what the root cannot reach and renumbers the rest.
// The navigation functions step from a node to the schema of a property, an item, a branch or a writeValue.
//
// Compilation runs under the store's read lock (the caller holds it); the reference cache it fills has a lock
// of its own. A finished table is never changed again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema_node.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// Schema objects nested deeper than this below the root of one compilation make it fail. Documents from the
// syntax check nest at most kMaxSchemaNesting levels; each reference followed starts another such document
// (a definition), and the compiler allows some references in a row on top, so that only documents built
// without the syntax check can reach the limit. It keeps the recursion far inside a pool thread's stack.
inline constexpr uint32_t kMaxCompileDepth = 1024;
// References followed one inside another on one path from the root (cross-document ones included) make the
// compilation fail beyond this many. Each costs a recursion whose frames are large, so a client's chain of
// references must not be able to reach kMaxCompileDepth: 256 leave most of a 1 MiB stack free. A reference
// to a schema object this compilation has already compiled costs no recursion and is not counted.
inline constexpr uint32_t kMaxCompileReferenceChain = 256;

// Why compile_schema gave no table.
enum class CompileFailure : uint8_t { Failed, ReferenceChainTooLong };

// A node of a shared table.
struct CompiledRef {
    CompiledNodeTableRef table;
    NodeIndex node = 0;
};

// Compiles `schema` (an object of `document`, whose "#" pointers resolve in `document`; `document_name` is the
// namespace id) into a new table; null when compilation failed. `keys_in_progress`: cross-document keys being
// compiled by the callers up the stack.
CompiledNodeTableRef compile_schema(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                                    std::string_view document_name, std::vector<std::string>& keys_in_progress);
CompiledNodeTableRef compile_schema(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                                    std::string_view document_name);
// The same; when there is no table, `failure` says why.
CompiledNodeTableRef compile_schema(SchemaContext& store, ValueNode const* schema, ValueNode const* document,
                                    std::string_view document_name, CompileFailure& failure);

// Compiles the object that `pointer` names inside `document` as a table of its own. The pointers of the
// record definitions ("/definitions/message", "/alarm", "/event") give the root that record type. Null when
// the pointer names nothing or compilation failed.
CompiledNodeTableRef compile_definition(SchemaContext& store, ValueNode const* document, std::string_view document_name,
                                        std::string_view pointer, std::vector<std::string>& keys_in_progress);

// compile_definition of the store's document `document_name`, through the reference cache (key: document name,
// "#", pointer). A cached failure is returned as a failure without compiling again.
CompiledNodeTableRef compile_definition_cached(SchemaContext& store, std::string_view document_name,
                                               std::string_view pointer, std::vector<std::string>& keys_in_progress);

// ---- Navigation. Each follows at most kMaxLookupDepth references and branches; none when nothing is found.
// One step through a LocalRef (same table) or an ExternalRef (the target table's root); any other node as is.
std::optional<CompiledRef> compiled_follow_reference(CompiledRef const& at) noexcept;
// The child of `kind` (ChildKind of schema_references.h: Properties by `name`, PatternProperties by `index`,
// AdditionalProperties, Items, ItemsElement by `index` or else additionalItems): in the node, then through its
// reference target, then in its "allOf", "anyOf" and "oneOf" branches.
std::optional<CompiledRef> compiled_child(CompiledRef const& at, ChildKind kind, uint64_t index,
                                          std::string_view name) noexcept;
// The node at `index` of the "allOf", "anyOf" or "oneOf" list named by `keyword`, following references when
// the node itself has no such list.
std::optional<CompiledRef> compiled_branch(CompiledRef const& at, std::string_view keyword, uint64_t index) noexcept;
// The node's writeValue, else its reference target's, else that of the first "allOf" branch with one.
std::optional<CompiledRef> compiled_write_value(CompiledRef const& at) noexcept;

// The node's target_type or, when it names none, the first one found through LocalRef and ExternalRef targets
// and then the "allOf" branches in order; kNoTypeCode when none.
uint8_t resolved_target_type(CompiledNodeTable const& table, NodeIndex node) noexcept;

}  // namespace OrvixSrv::Schema
