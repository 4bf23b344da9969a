#pragma once

// Normalisation of schema documents for their namespace: local references made absolute and qualified with
// the domain, legacy keyword forms rewritten, "default" values converted to the type their format names, the
// definitions of a foreign domain given their qualified names, and the merging of "allOf" into one schema.
//
// Everything works in place on a node that the caller owns (a copy, or a document not yet shared); nothing of
// the store changes. The walks keep their work on an explicit stack, so a document of any depth built in
// memory is normalised without deep recursion. Qualified definition names are qualified_name() of
// schema_store.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Schema {

using Detail::ValueNode;

// The engine bits of the resolution flags that normalisation reads.
inline constexpr uint32_t kNormaliseDropDefaultConfigurable = 8;  // remove every "defaultConfigurable" member
inline constexpr uint32_t kNormaliseMergeAllOf = 32;              // merge "allOf" (normalise_for_namespace)

// The absolute form of a reference that begins with "#/": the namespace id, "#/definitions/" or "#/", the
// domain and "-" (unless the domain is empty or the server's own), then the rest. None for any other text.
std::optional<std::string> rewrite_local_reference(std::string_view text, std::string_view namespace_id,
                                                   std::string_view domain);

// Rewrites `node` and everything below it in place: "$ref", "$extends" and "$implements" texts, numeric
// bounds, "optionMethod" forms, format-typed "default" values and, with kNormaliseDropDefaultConfigurable,
// the "defaultConfigurable" members.
void normalise_document(ValueNode* node, std::string_view namespace_id, std::string_view domain, uint32_t flags);

// normalise_document, then the "definitions" of a foreign domain under their qualified names, then with
// kNormaliseMergeAllOf the merging of every "allOf".
void normalise_for_namespace(ValueNode* node, std::string_view namespace_id, std::string_view domain, uint32_t flags);

// Replaces every schema that has an "allOf" Vector, from the inside out, by one Struct: the members of the
// object elements in order, then the schema's own members other than "allOf", each over an earlier one.
void flatten_all_of(ValueNode* node);

}  // namespace OrvixSrv::Schema
