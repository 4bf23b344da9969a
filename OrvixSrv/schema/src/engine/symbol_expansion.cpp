/*
 * Walks a symbol's schema recursively to collect marked sub-symbol paths, to weigh how many
 * symbols it expands to, and to list its property names. Each walk enters a "$ref" through
 * follow_schema_reference, which yields node, namespace and context together, so that nested
 * references resolve in the right document. Cycles end in different ways: the path walk keeps a
 * stack of open references, the complexity walk a set of keys in progress beside its cache, and
 * the name walk relies on its depth limit. Without a reference or combinator, the complexity walk
 * sums over the flat list that complexity_members gathers.
 */
#include "engine/symbol_expansion.h"

#include <algorithm>
#include <initializer_list>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

constexpr std::string_view kMaskedFormat{"masked"};

constexpr int32_t kCountLimit = INT32_MAX;

// Schemas nested inside member schemas ("additionalProperties" of "items" of ...) are flattened into one member
// list by recursion; beyond this nesting a schema contributes nothing. Parsed documents nest far less deeply.
constexpr uint32_t kMaxMemberNesting = 256;

bool has_attribute(ValueNode const* schema, std::string_view key) noexcept {
    ValueNode const* attributes = member(schema, Keyword::kAttributes);
    return Detail::is_map_node(attributes) && Detail::map_get(attributes, key) != nullptr;
}

// Searches the schema's own attributes and those of its direct "allOf" elements. A "$ref" target
// is not searched here; it is tested when collect_symbol_paths enters it, and then ends only that
// branch.
bool ignored_recursively(ValueNode const* schema) noexcept {
    if (has_attribute(schema, kIgnoreSymbolRecursively)) return true;
    for (ValueNode const* element : vector_elements(member(schema, Keyword::kAllOf))) {
        if (has_attribute(element, kIgnoreSymbolRecursively)) return true;
    }
    return false;
}

std::string joined_path(std::string_view path, std::string_view piece) {
    std::string joined;
    if (!path.empty()) {
        joined.reserve(path.size() + kSubSymbolSeparator.size() + piece.size());
        joined.append(path).append(kSubSymbolSeparator);
    }
    joined.append(piece);
    return joined;
}

int32_t saturated(Int128 value) noexcept {
    if (value > kCountLimit) return kCountLimit;
    if (value < 0) return 0;
    return static_cast<int32_t>(value);
}

// A positive repeat count of "minItems" or "minProperties"; none when it does not multiply.
std::optional<Int128> repeat_count(ValueNode const* value) noexcept {
    if (value == nullptr) return std::nullopt;
    switch (value->type_code) {
    case Detail::kCodeInt:
    case Detail::kCodeInt64:
    case Detail::kCodeUInt64:
    case Detail::kCodeUInt32:
    case Detail::kCodeDouble: break;
    default: return std::nullopt;
    }
    auto const number = number_of(value);
    if (!number) return std::nullopt;
    Int128 count = number->integer;
    if (number->is_double) {
        double const real = number->real;
        // The negated range also refuses NaN, for which both comparisons are false. It has to
        // precede the cast, because converting a double that does not fit int32_t is undefined. Of
        // the rest only whole values pass: 3.0 gives 3, 2.5 gives none.
        if (!(real >= -2147483648.0 && real <= 2147483647.0)) return std::nullopt;
        auto const whole = static_cast<int32_t>(real);
        if (static_cast<double>(whole) != real) return std::nullopt;
        count = whole;
    }
    if (count <= 0) return std::nullopt;
    return count;
}

void members_of(ValueNode const* schema, std::vector<ValueNode const*>& members, uint32_t nesting);

// A schema with a combinator is added whole, because symbol_complexity weighs its branches by
// keyword; any other is replaced by its own members. A plain schema such as {"type": "number"}
// therefore adds nothing.
void member_of(ValueNode const* schema, std::vector<ValueNode const*>& members, uint32_t nesting) {
    if (!Detail::is_map_node(schema) || nesting > kMaxMemberNesting) return;
    for (std::string_view const keyword : {Keyword::kAllOf, Keyword::kAnyOf, Keyword::kOneOf}) {
        if (Detail::is_vector_node(member(schema, keyword))) {
            members.push_back(schema);
            return;
        }
    }
    members_of(schema, members, nesting + 1);
    if (members.empty() && schema_text(member(schema, Keyword::kRef))) members.push_back(schema);
}

void members_of(ValueNode const* schema, std::vector<ValueNode const*>& members, uint32_t nesting) {
    ValueNode const* properties = member(schema, Keyword::kProperties);
    if (Detail::is_map_node(properties)) {
        // Properties are added as they stand, not flattened; symbol_complexity recurses into them
        // later. The pointers lead into the document, which must outlive the list.
        for (uint64_t i = 0; i < properties->map.count; ++i) members.push_back(&properties->map.members[i]->value);
    }
    member_of(member(schema, Keyword::kAdditionalProperties), members, nesting);
    ValueNode const* patterns = member(schema, Keyword::kPatternProperties);
    if (Detail::is_map_node(patterns)) {
        for (uint64_t i = 0; i < patterns->map.count; ++i)
            member_of(&patterns->map.members[i]->value, members, nesting);
    }
    ValueNode const* items = member(schema, Keyword::kItems);
    if (Detail::is_map_node(items)) {
        member_of(items, members, nesting);
    } else if (Detail::is_vector_node(items) && items->vec.count > 0) {
        member_of(&items->vec.elements[0], members, nesting);
    }
}

}  // namespace

std::optional<FollowedReference> follow_schema_reference(SchemaContext const& store, LookupContext const& context,
                                                         ValueNode const* schema, std::string_view namespace_id) {
    auto const reference = schema_text(member(schema, Keyword::kRef));
    if (!reference || !utf8_is_valid(*reference)) return std::nullopt;
    auto resolved = resolve_reference(store, context, namespace_id, *reference);
    if (!resolved) return std::nullopt;
    // Must be built before the return statement, which moves the namespace id out of `resolved`.
    LookupContext followed = followed_context(store, context, *reference, resolved->namespace_id);
    return FollowedReference{resolved->node, std::move(resolved->namespace_id), std::move(followed)};
}

// Adds a schema before what lies below it, so a limit that is reached early keeps the first paths
// visited, not the first in byte order. Below "a", property "b" gives "a::b", its map entries
// "a::b::{key}" and its array items "a::b[-1]". Branches of "anyOf" and "oneOf" are not walked.
void collect_symbol_paths(SymbolPathWalk& walk, LookupContext const& context, ValueNode const* schema,
                          std::string_view namespace_id, std::string_view path, uint32_t depth) {
    if (depth > kMaxLookupDepth || walk.paths.size() >= walk.limit) return;
    // Comes before the mark test, so a schema ignored recursively adds neither itself nor anything
    // below it.
    if (ignored_recursively(schema)) return;
    bool const marked = walk.selection == kSelectIgnoredSymbols ? has_attribute(schema, kIgnoreSymbol)
                                                                : is_bool_true(member(schema, Keyword::kAddSymbol));
    if (marked) {
        walk.paths.emplace(path);
        if (walk.paths.size() >= walk.limit) return;
    }
    if (auto followed = follow_schema_reference(walk.store, context, schema, namespace_id)) {
        FollowedReferenceKey key = followed->key(context);
        // Only references still open above this schema are compared. Two properties that share a
        // definition thus both walk it, each under its own path, while a definition that leads
        // back to itself stops. The pop below keeps it so.
        if (std::find(walk.reference_stack.begin(), walk.reference_stack.end(), key) == walk.reference_stack.end()) {
            walk.reference_stack.push_back(std::move(key));
            collect_symbol_paths(walk, followed->context, followed->target, followed->namespace_id, path, depth + 1);
            walk.reference_stack.pop_back();
        }
    }
    ValueNode const* properties = member(schema, Keyword::kProperties);
    if (Detail::is_map_node(properties)) {
        for (uint64_t i = 0; i < properties->map.count; ++i) {
            Detail::MapMember const* property = properties->map.members[i];
            std::string const key = utf8_with_replacement(Detail::key_text(property->key));
            collect_symbol_paths(walk, context, &property->value, namespace_id, joined_path(path, key), depth + 1);
        }
    }
    ValueNode const* additional = member(schema, Keyword::kAdditionalProperties);
    if (Detail::is_map_node(additional)) {
        collect_symbol_paths(walk, context, additional, namespace_id, joined_path(path, kMapEntryPath), depth + 1);
    }
    ValueNode const* items = member(schema, Keyword::kItems);
    if (Detail::is_map_node(items)) {
        std::string item_path(path);
        item_path.append(kArrayItemPath);
        collect_symbol_paths(walk, context, items, namespace_id, item_path, depth + 1);
    }
    for (ValueNode const* element : vector_elements(member(schema, Keyword::kAllOf))) {
        collect_symbol_paths(walk, context, element, namespace_id, path, depth + 1);
    }
}

// A reference takes its target's result, combinators are summed, and any other schema multiplies
// the sum of its members by its repeat counts. The count is at least 1 on every return, so a plain
// schema, a cycle or a dead reference weighs one symbol. An array with "minItems" 4 whose "items"
// has two plain properties gives (1 + 1) * 4 = 8.
ComplexityResult symbol_complexity(ComplexityWalk& walk, LookupContext const& context, ValueNode const* schema,
                                   std::string_view namespace_id, uint32_t depth) {
    ComplexityResult const single{};
    if (depth > kMaxLookupDepth || !Detail::is_map_node(schema)) return single;

    if (schema_text(member(schema, Keyword::kRef))) {
        auto followed = follow_schema_reference(walk.store, context, schema, namespace_id);
        if (!followed) return single;
        FollowedReferenceKey key = followed->key(context);
        if (auto cached = walk.cache.find(key); cached != walk.cache.end()) return cached->second;
        if (walk.in_progress.contains(key)) return single;
        walk.in_progress.insert(key);
        ComplexityResult const result =
            symbol_complexity(walk, followed->context, followed->target, followed->namespace_id, depth + 1);
        // Erase first: the next line moves the key away, and a moved-from key need not match the
        // set's entry.
        walk.in_progress.erase(key);
        walk.cache.emplace(std::move(key), result);
        return result;
    }

    ComplexityResult result{0, schema_text(member(schema, Keyword::kFormat)) == kMaskedFormat, false};
    Int128 running = 0;
    bool combined = false;
    for (std::string_view const keyword : {Keyword::kAnyOf, Keyword::kOneOf, Keyword::kAllOf}) {
        std::vector<ValueNode const*> const branches = vector_elements(member(schema, keyword));
        if (branches.empty()) continue;
        combined = true;
        bool structured = false;
        Int128 value = 0;
        for (ValueNode const* branch : branches) {
            ComplexityResult const counted = symbol_complexity(walk, context, branch, namespace_id, depth + 1);
            result.masked = result.masked || counted.masked;
            structured = structured || counted.structured;
            // "oneOf" takes its heaviest branch, while "anyOf" and "allOf" add up their structured
            // branches and skip plain ones. Structured branches of 3 and 4 give 4 under "oneOf"
            // and 7 under "anyOf".
            if (keyword == Keyword::kOneOf) {
                value = std::max<Int128>(value, counted.count);
            } else if (counted.structured) {
                value = std::min<Int128>(value + counted.count, kCountLimit);
            }
        }
        result.structured = structured;
        // A combinator with plain branches only still counts as one symbol. Several combinators
        // add up: "anyOf" worth 7 beside "oneOf" worth 4 gives 11.
        running = std::min<Int128>(running + (value == 0 ? 1 : value), kCountLimit);
    }
    // Once a combinator has branches, the schema's own properties, items and repeat counts do not
    // enter the count.
    if (combined) {
        result.count = std::max(saturated(running), 1);
        return result;
    }

    std::vector<ValueNode const*> members;
    complexity_members(schema, members);
    Int128 count = 0;
    if (!members.empty()) {
        for (ValueNode const* member_schema : members) {
            ComplexityResult const counted = symbol_complexity(walk, context, member_schema, namespace_id, depth + 1);
            count = std::min<Int128>(count + counted.count, kCountLimit);
            result.masked = result.masked || counted.masked;
        }
        result.structured = true;
    }
    // Raised to 1 before multiplying, so that an array of plain items with "minItems" 4 counts 1 *
    // 4 = 4 and not 0.
    count = std::max<Int128>(count, 1);
    for (std::string_view const keyword : {Keyword::kMinItems, Keyword::kMinProperties}) {
        if (auto const repeat = repeat_count(member(schema, keyword))) {
            count = std::min<Int128>(count * *repeat, kCountLimit);
        }
    }
    result.count = saturated(count);
    return result;
}

void complexity_members(ValueNode const* schema, std::vector<ValueNode const*>& members) {
    if (Detail::is_map_node(schema)) members_of(schema, members, 0);
}

void complexity_member_of(ValueNode const* schema, std::vector<ValueNode const*>& members) {
    member_of(schema, members, 0);
}

// Followed references are not remembered, so a cycle runs until the depth limit; the repeated
// passes add nothing, as listed names are skipped.
void collect_property_names(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                            std::string_view namespace_id, uint32_t depth, std::vector<std::string>& names) {
    if (depth > kMaxLookupDepth) return;
    if (auto followed = follow_schema_reference(store, context, schema, namespace_id)) {
        collect_property_names(store, followed->context, followed->target, followed->namespace_id, depth + 1, names);
        // A reference that resolves replaces the schema, and its sibling keywords are not read.
        // One that does not resolve falls through to them.
        return;
    }
    ValueNode const* properties = member(schema, Keyword::kProperties);
    if (Detail::is_map_node(properties)) {
        for (uint64_t i = 0; i < properties->map.count; ++i) {
            std::string_view const name = Detail::key_text(properties->map.members[i]->key);
            if (!name_list_contains(std::span<std::string const>(names), name)) names.emplace_back(name);
        }
    }
    for (std::string_view const keyword : {Keyword::kAllOf, Keyword::kAnyOf, Keyword::kOneOf}) {
        for (ValueNode const* element : vector_elements(member(schema, keyword))) {
            collect_property_names(store, context, element, namespace_id, depth + 1, names);
        }
    }
}

}  // namespace OrvixSrv::Schema
