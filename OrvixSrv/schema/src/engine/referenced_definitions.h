#pragma once

// The definitions that a schema refers to. For a document written out for a client, its local references are
// resolved into the document itself (each definition once, reference cycles cut); for the collection entry,
// the definitions reached through "$ref", "$extends" and "$implements" are gathered with their keys.
//
// Both run under the store's read lock held by the caller and change nothing of the store. Unresolvable
// references, missing namespaces and texts that are not UTF-8 are skipped silently.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// The namespace of the general definitions, and the 64-bit integer types among them that are walked but
// never collected (clients know them).
inline constexpr std::string_view kGeneralNamespaceId{"orvix:general"};
inline constexpr std::string_view kGeneral64BitTypes[] = {"LINT", "INT64", "LWORD", "ULINT", "UINT64"};

// Rewrites `node` in place so that it carries the definitions its local references (those beginning with "#"
// or with the server namespace id) name. `flags` are the engine resolution bits.
void resolve_references(ValueNode* node, SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                        uint32_t flags);

struct ReferencedDefinition {
    std::string key;       // the absolute reference
    std::string fragment;  // "#" and the part of the reference after its first "#"
    bool general = false;  // reached through the general namespace
};

// The definitions that the handle's document references, in byte order of their keys. Targets in an
// `excluded` namespace are neither collected nor walked. With `output`, each collected definition is
// written into it (normalised for its namespace with `flags`), nested at each "/" of its name.
std::vector<ReferencedDefinition> collect_referenced_definitions(CompiledSchema const& schema,
                                                                 SchemaContext const& store, uint32_t flags,
                                                                 std::vector<std::string> const& excluded,
                                                                 ValueNode* output);

}  // namespace OrvixSrv::Schema
