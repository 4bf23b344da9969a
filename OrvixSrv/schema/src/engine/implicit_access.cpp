/*
 * Walks schema nodes recursively to answer questions about what a schema says itself or inherits.
 * At each step a "$ref" is tried first, and following it switches the node, the namespace and the
 * lookup context together, so that later references are read relative to the document they stand
 * in. Branch elements stay in the current context. Each step into a reference or a branch adds one
 * to the depth, which is what ends reference cycles. The access kind is derived from two such
 * keyword searches, and the message is built from that kind.
 */
#include "engine/implicit_access.h"

#include <initializer_list>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

// The address prefix of the JSON Schema standard's draft meta-schemas, in its two published spellings.
constexpr std::string_view kDraftMetaSchemaPrefixes[] = {"http://json-schema.org/draft-",
                                                         "http://json-schema.org/draft/"};

// The order counts: find_keyword returns the first hit, so a keyword in "allOf" wins over the same
// one in "anyOf" or "oneOf".
constexpr std::initializer_list<std::string_view> kAllBranches{Keyword::kAllOf, Keyword::kAnyOf, Keyword::kOneOf};
constexpr std::initializer_list<std::string_view> kAllOfOnly{Keyword::kAllOf};

// Whether `list` is a Vector with a valid string element equal to `name`.
bool list_holds_name(ValueNode const* list, std::string_view name) noexcept {
    if (!Detail::is_vector_node(list)) return false;
    for (uint64_t i = 0; i < list->vec.count; ++i) {
        // An element without valid text yields an empty optional, which equals no name, not even
        // an empty one.
        if (valid_text(&list->vec.elements[i]) == name) return true;
    }
    return false;
}

void append_names(ValueNode const* list, std::vector<std::string>& names) {
    if (!Detail::is_vector_node(list)) return;
    for (uint64_t i = 0; i < list->vec.count; ++i) {
        if (auto const text = valid_text(&list->vec.elements[i])) names.emplace_back(*text);
    }
}

// The target of the schema's "$ref" when it is a string that resolves, with the context it leads into.
struct RefTarget {
    ValueNode const* node;
    std::string namespace_id;
    LookupContext context;
};
std::optional<RefTarget> follow_reference(SchemaContext const& store, LookupContext const& context,
                                          ValueNode const* schema, std::string_view namespace_id) {
    auto const reference = valid_text(member(schema, Keyword::kRef));
    if (!reference) return std::nullopt;
    auto resolved = resolve_reference(store, context, namespace_id, *reference);
    if (!resolved) return std::nullopt;
    // The context is built before the namespace id is moved out in the next line; the other way
    // round it would see a moved-from string.
    LookupContext followed = followed_context(store, context, *reference, resolved->namespace_id);
    return RefTarget{resolved->node, std::move(resolved->namespace_id), std::move(followed)};
}

bool names_meta_schema(std::string_view reference) noexcept {
    for (std::string_view const prefix : kDraftMetaSchemaPrefixes) {
        if (reference.starts_with(prefix)) return true;
    }
    // Takes the part after the last slash: "#/definitions/schemaRef" gives "schemaRef" and
    // matches. A reference without a slash is compared as a whole.
    std::size_t const slash = reference.rfind('/');
    std::string_view const last = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
    return last == kSchemaRefName;
}

}  // namespace

ValueNode const* find_keyword(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                              std::string_view namespace_id, std::string_view keyword, uint32_t depth,
                              bool with_branches) noexcept {
    if (depth > kMaxLookupDepth) return nullptr;
    // The target's answer is final, even when it is null. A "$ref" that does not resolve yields no
    // target, and the search then goes on with the schema's own members and branches.
    if (auto const target = follow_reference(store, context, schema, namespace_id)) {
        return find_keyword(store, target->context, target->node, target->namespace_id, keyword, depth + 1,
                            with_branches);
    }
    if (ValueNode const* own = member(schema, keyword)) return own;
    for (std::string_view const branch_keyword : with_branches ? kAllBranches : kAllOfOnly) {
        ValueNode const* branches = member(schema, branch_keyword);
        if (!Detail::is_vector_node(branches)) continue;
        // The search goes depth first: all that the first element inherits is looked at before the
        // second element, so a deep hit in an early branch wins over a direct one in a later
        // branch.
        for (uint64_t i = 0; i < branches->vec.count; ++i) {
            ValueNode const* found = find_keyword(store, context, &branches->vec.elements[i], namespace_id, keyword,
                                                  depth + 1, with_branches);
            if (found != nullptr) return found;
        }
    }
    return nullptr;
}

ImplicitMarker member_access_kind(SchemaContext const& store, LookupContext const& context,
                                  ValueNode const* property_schema, std::string_view namespace_id) noexcept {
    // Presence of the keyword settles the kind, and "function" is not looked at then. A function
    // with "allowImplicitAccess" true is Free, with false it is Property rather than Function.
    if (ValueNode const* allow =
            find_keyword(store, context, property_schema, namespace_id, Keyword::kAllowImplicitAccess, 0, true)) {
        return is_bool_true(allow) ? ImplicitMarker::Free : ImplicitMarker::Property;
    }
    ValueNode const* function =
        find_keyword(store, context, property_schema, namespace_id, Keyword::kFunction, 0, true);
    return is_bool_true(function) ? ImplicitMarker::Function : ImplicitMarker::Free;
}

std::optional<std::string> implicit_access_message(ImplicitMarker marker, std::string_view member_name) noexcept {
    std::string_view head;
    std::string_view tail;
    switch (marker) {
    case ImplicitMarker::Property:
        head = kImplicitPropertyHead;
        tail = kImplicitPropertyTail;
        break;
    case ImplicitMarker::Function:
        head = kImplicitFunctionHead;
        tail = kImplicitFunctionTail;
        break;
    default: return std::nullopt;
    }
    std::string message(head);
    // For the Property kind and the name x the text starts with Property 'x' cannot be read or
    // written implicitly.
    message.append(utf8_with_replacement(member_name)).append(tail);
    return message;
}

bool is_required_member(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                        std::string_view namespace_id, std::string_view member_name, uint32_t depth) noexcept {
    if (depth > kMaxLookupDepth) return false;
    if (auto const target = follow_reference(store, context, schema, namespace_id)) {
        // The schema's own "required" list and branches are skipped once the reference resolves,
        // even if the target does not require the member.
        return is_required_member(store, target->context, target->node, target->namespace_id, member_name, depth + 1);
    }
    if (list_holds_name(member(schema, Keyword::kRequired), member_name)) return true;
    ValueNode const* branches = member(schema, Keyword::kAllOf);
    if (!Detail::is_vector_node(branches)) return false;
    // One requiring branch is enough, because a value has to satisfy all elements of "allOf". That
    // does not hold for "anyOf" or "oneOf", so they are left out here.
    for (uint64_t i = 0; i < branches->vec.count; ++i) {
        if (is_required_member(store, context, &branches->vec.elements[i], namespace_id, member_name, depth + 1)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> inherited_definition_names(ValueNode const* schema) noexcept {
    std::vector<std::string> names;
    ValueNode const* attributes = member(schema, Keyword::kAttributes);
    if (attributes == nullptr) return names;
    // The order of the lists is kept and a name that stands in both appears twice; callers that
    // need each once have to filter.
    append_names(member(attributes, Keyword::kExtends), names);
    append_names(member(attributes, Keyword::kImplements), names);
    return names;
}

bool type_includes(ValueNode const* schema, std::string_view name) noexcept {
    ValueNode const* type = member(schema, Keyword::kType);
    // Covers both forms of the keyword: the plain text "string" and a list such as ["string",
    // "null"].
    return valid_text(type) == name || list_holds_name(type, name);
}

bool describes_schema(SchemaContext const* store, LookupContext const& context, ValueNode const* schema,
                      std::string_view namespace_id, uint32_t depth) noexcept {
    if (depth > kMaxLookupDepth || !Detail::is_map_node(schema)) return false;
    if (auto const reference = valid_text(member(schema, Keyword::kRef))) {
        // The text alone decides here, before any lookup, so a draft meta-schema is recognised
        // without a store and without being registered in one.
        if (names_meta_schema(*reference)) return true;
        if (store == nullptr) return false;
        auto const target = follow_reference(*store, context, schema, namespace_id);
        // Unlike in find_keyword, a reference that does not resolve ends the search: the branches
        // below are reached only by a schema without a valid "$ref" text.
        if (!target) return false;
        return describes_schema(store, target->context, target->node, target->namespace_id, depth + 1);
    }
    for (std::string_view const branch_keyword : kAllBranches) {
        ValueNode const* branches = member(schema, branch_keyword);
        if (!Detail::is_vector_node(branches)) continue;
        for (uint64_t i = 0; i < branches->vec.count; ++i) {
            if (describes_schema(store, context, &branches->vec.elements[i], namespace_id, depth + 1)) return true;
        }
    }
    return false;
}

}  // namespace OrvixSrv::Schema
