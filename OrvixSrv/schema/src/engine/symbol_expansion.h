#pragma once

// Three walks over a symbol's schema that tell the server about the sub-symbols it stands for: the paths that
// the schema marks for adding (or for ignoring) when the symbol is added recursively, how many symbols the
// schema expands to, and every property name the schema can have.
//
// The walks read documents in place under the store's read lock; their state belongs to one call. None
// reports an error: bad keywords are ignored, unresolvable references contribute nothing, and a reference
// cycle or a level deeper than kMaxLookupDepth ends a branch.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/schema_references.h"

namespace OrvixSrv::Schema {

// Attribute keys; only their presence counts.
inline constexpr std::string_view kIgnoreSymbolRecursively{"OrvixSymbol.AddSymbol.IgnoreRecursively"};
inline constexpr std::string_view kIgnoreSymbol{"OrvixSymbol.AddSymbol.Ignore"};

// The sub-symbol path pieces.
inline constexpr std::string_view kSubSymbolSeparator{"::"};
inline constexpr std::string_view kMapEntryPath{"{key}"};
inline constexpr std::string_view kArrayItemPath{"[-1]"};

// Selection 1 collects ignore-marked paths; any other value collects "addSymbol"-marked ones.
inline constexpr uint32_t kSelectIgnoredSymbols = 1;

// One reference being followed: the namespace and node it leads to, and the context in force at the schema that
// holds it. The walk at the target keys on the referring context, so a definition reached once from the top
// schema's own document and again from inside its namespace document is walked at both places.
struct FollowedReferenceKey {
    std::string namespace_id;
    ValueNode const* target = nullptr;
    std::string domain;
    ValueNode const* document = nullptr;

    auto tie() const noexcept { return std::tie(namespace_id, target, domain, document); }
    bool operator==(FollowedReferenceKey const& other) const noexcept { return tie() == other.tie(); }
    bool operator<(FollowedReferenceKey const& other) const noexcept { return tie() < other.tie(); }
};

// The target of a schema's "$ref" when it is a valid UTF-8 string that resolves, with the namespace and context
// in force there: a "#" reference keeps the context, any other continues in the target namespace's document.
struct FollowedReference {
    ValueNode const* target = nullptr;
    std::string namespace_id;
    LookupContext context;

    // The key of this reference met under `referring` (the context of the schema that holds it).
    FollowedReferenceKey key(LookupContext const& referring) const {
        return {namespace_id, target, referring.domain, referring.document};
    }
};
std::optional<FollowedReference> follow_schema_reference(SchemaContext const& store, LookupContext const& context,
                                                         ValueNode const* schema, std::string_view namespace_id);

struct SymbolPathWalk {
    SchemaContext const& store;
    // Byte order, no duplicates (std::string compares its bytes as unsigned).
    std::set<std::string> paths;
    std::size_t limit = 0;
    uint32_t selection = 0;
    // The references being followed on the way to the current schema.
    std::vector<FollowedReferenceKey> reference_stack;
};

// Adds the marked sub-symbol paths at and below `schema` (whose own path is `path`) to the walk's set, until
// the set holds `limit` paths.
void collect_symbol_paths(SymbolPathWalk& walk, LookupContext const& context, ValueNode const* schema,
                          std::string_view namespace_id, std::string_view path, uint32_t depth = 0);

// Counts saturate at INT32_MAX.
struct ComplexityResult {
    int32_t count = 1;
    bool masked = false;      // a "format" "masked" was met
    bool structured = false;  // the schema had member schemas
};

// Lives for one query: every followed reference is evaluated once, and the keys being evaluated cut cycles.
struct ComplexityWalk {
    SchemaContext const& store;
    std::map<FollowedReferenceKey, ComplexityResult> cache;
    std::set<FollowedReferenceKey> in_progress;
};

// How many symbols `schema` expands to.
ComplexityResult symbol_complexity(ComplexityWalk& walk, LookupContext const& context, ValueNode const* schema,
                                   std::string_view namespace_id, uint32_t depth = 0);

// The member schemas that the complexity walk counts below `schema`: the "properties" schemas, and the members
// of the "additionalProperties", "patternProperties" and "items" schemas taken in place.
void complexity_members(ValueNode const* schema, std::vector<ValueNode const*>& members);
// What one such nested schema contributes to the member list.
void complexity_member_of(ValueNode const* schema, std::vector<ValueNode const*>& members);

// Appends every property name that `schema` can have, through references and all three combinators, in
// first-seen order without duplicates.
void collect_property_names(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                            std::string_view namespace_id, uint32_t depth, std::vector<std::string>& names);

}  // namespace OrvixSrv::Schema
