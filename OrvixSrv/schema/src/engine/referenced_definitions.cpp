/*
 * Handles the references between schema definitions in two separate ways. For output,
 * OutputResolver changes a written document in place: a local reference gives way to a block that
 * carries the definition itself beside the reference, and the definition is expanded in the same
 * manner first. For listing, ReferenceCollector walks a compiled schema's node without changing
 * it, follows references into their targets and records the definitions it reaches, with
 * normalised copies written to an output node on request. Both guard against cycles, the first by
 * a stack of definitions in progress, the second by a set of keys already met.
 */
#include "engine/referenced_definitions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/definition_normalisation.h"
#include "engine/engine_helpers.h"
#include "engine/implicit_access.h"
#include "engine/node_checks.h"
#include "engine/schema_queries.h"
#include "engine/schema_references.h"
#include "engine/schema_registry.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

// Moves `value` into `target` under `name`, one nested Struct per "/"-separated part of the name (a/b puts the
// value under member b of member a). An intermediate member that is no object is replaced by one.
void insert_nested(ValueNode* target, std::string_view name, ValueNode* value) noexcept {
    ValueNode* at = target;
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/')) {
        std::string_view const part = name.substr(0, slash);
        ValueNode* next = Detail::map_get(at, part);
        if (!Detail::is_map_node(next)) {
            OwnedNode level = empty_struct();
            // An existing member that is no object loses its value here. The answer points at the
            // Struct's place inside the tree, not at level, which is Null after the move.
            next = member_insert(at, part, level.get());
            // The value has not been moved at this point, so it stays with the caller's holder.
            if (next == nullptr) return;
        }
        at = next;
        name.remove_prefix(slash + 1);
    }
    member_insert(at, name, value);
}

// A reference that output resolution writes into the document: within the document or into the server's
// namespace.
std::optional<std::string_view> local_reference(ValueNode const* node) noexcept {
    if (!Detail::is_map_node(node)) return std::nullopt;
    auto const text = schema_text(Detail::map_get(node, Keyword::kRef));
    if (!text || !utf8_is_valid(*text)) return std::nullopt;
    if (text->starts_with(kFragmentMark) || text->starts_with(kServerNamespaceId)) return text;
    return std::nullopt;
}

// resolve and walk call each other: walk finds a reference, resolve writes its definition and
// walks that copy, and the finished block comes back to take the reference's place. The nesting of
// definitions is thus the nesting of calls, which visited_ mirrors.
class OutputResolver {
public:
    explicit OutputResolver(SchemaContext& store) noexcept : store_(store) {}

    // {"allOf": [{"definitions": {name: written}}, {"$ref": reference}]}, or none when the definition is
    // unknown or already being resolved further up.
    std::optional<OwnedNode> resolve(std::string_view reference, std::string_view namespace_id, uint32_t flags) {
        SchemaHandle definition = compile_named_definition(store_, namespace_id, reference);
        if (!definition || definition->name.empty()) return std::nullopt;
        std::string key(namespace_id_text(*definition));
        key.append(kDefinitionsReference).append(definition->name);
        // For A that refers to B and B that refers back to A, the inner reference to A gets no
        // resolution and stays in the text as it is, which ends the recursion.
        if (std::find(visited_.begin(), visited_.end(), key) != visited_.end()) return std::nullopt;

        // The flag is taken out for the writer because the walk below does the resolving, with the
        // key of this definition already on the stack.
        OwnedNode written = schema_document_value(*definition, &store_, flags & ~kResolveReferencedDefinitions);
        visited_.push_back(std::move(key));
        // References inside the definition are relative to its own namespace, not to the one the
        // outer reference came from. The walk runs before written is moved into the block.
        walk(written.get(), namespace_id_text(*definition), flags);
        // The key stays only for the time of the walk, so a definition used by two neighbouring
        // members is expanded in both places.
        visited_.pop_back();

        OwnedNode definitions = empty_struct();
        insert_nested(definitions.get(), definition->name, written.get());
        OwnedNode block = empty_struct();
        member_insert(block.get(), Keyword::kDefinitions, definitions.get());
        OwnedNode pointer = empty_struct();
        OwnedNode text;
        Detail::value_set_string(text.get(), reference.data(), reference.size());
        member_insert(pointer.get(), Keyword::kRef, text.get());
        OwnedNode list;
        Detail::value_set_type(list.get(), ValueType::Vector);
        // The definitions block must stay the first element: resolve_references takes element 0
        // when it needs the definitions without the pointer.
        Detail::vector_push_moved(list.get(), block.get());
        Detail::vector_push_moved(list.get(), pointer.get());
        OwnedNode result = empty_struct();
        member_insert(result.get(), Keyword::kAllOf, list.get());
        return result;
    }

    // Replaces every object with a local reference below `node` by its resolution.
    void walk(ValueNode* node, std::string_view namespace_id, uint32_t flags) {
        if (Detail::is_vector_node(node)) {
            for (uint64_t i = 0; i < node->vec.count; ++i) walk(&node->vec.elements[i], namespace_id, flags);
            return;
        }
        if (!Detail::is_map_node(node)) return;
        if (auto const reference = local_reference(node)) {
            // The text lives in the node that is replaced.
            std::string const text(*reference);
            // The resolution is not walked again. Its second element holds the same reference, and
            // walking it would expand that once more. Without a resolution the node stays
            // unchanged, its other members included.
            if (auto resolved = resolve(text, namespace_id, flags)) replace(node, *resolved);
            return;
        }
        walk_members(node, namespace_id, flags);
    }

    void walk_members(ValueNode* node, std::string_view namespace_id, uint32_t flags) {
        // The loop ends when member_at has no member at the index. Walking a member replaces its
        // value in place, so the count and the order of this object stay as they are.
        for (uint64_t index = 0;; ++index) {
            auto const member = member_at(node, index);
            if (!member) break;
            // Definitions are written whole: a reference to one of them would only point back at itself.
            uint32_t const member_flags = member->name == Keyword::kDefinitions ? flags | kWriteWholeDocument : flags;
            walk(member->value, namespace_id, member_flags);
        }
    }

    // The old content is dropped first, so with must not lie inside node.
    static void replace(ValueNode* node, OwnedNode& with) noexcept {
        Detail::value_drop(node);
        Detail::node_move(node, with.get());
    }

private:
    SchemaContext& store_;
    // Keys (namespace id, "#/definitions/", name) of the definitions being resolved; cuts reference cycles.
    std::vector<std::string> visited_;
};

bool is_general_64bit_type(std::string_view namespace_id, std::string_view name) noexcept {
    if (namespace_id != kGeneralNamespaceId) return false;
    return std::find(std::begin(kGeneral64BitTypes), std::end(kGeneral64BitTypes), name) !=
           std::end(kGeneral64BitTypes);
}

struct CollectedValue {
    bool general = false;
    std::string fragment;
};

// Walks depth first and keeps two records. met_ takes a key before its reference is resolved,
// entries_ takes it only after the target was walked, so references that fail or are excluded are
// known but not listed. The constructor stores references and views, so the store, the exclusion
// list and both texts have to outlive the collector.
class ReferenceCollector {
public:
    ReferenceCollector(SchemaContext const& store, uint32_t flags, std::vector<std::string> const& excluded,
                       std::string_view namespace_id, std::string_view domain, ValueNode* output) noexcept
        : store_(store), flags_(flags), excluded_(excluded), namespace_id_(namespace_id), domain_(domain),
          output_(output) {}

    void walk(ValueNode const* node, std::string_view namespace_id, LookupContext const& context, bool general,
              uint32_t depth) {
        if (depth > kMaxLookupDepth) return;
        // Copies of the texts are used, inherited definitions first and the node's own "$ref"
        // last; the order decides which one meets a shared definition first.
        std::vector<std::string> references = inherited_definition_names(node);
        if (auto const own = schema_text(Detail::map_get(node, Keyword::kRef)); own && utf8_is_valid(*own)) {
            references.emplace_back(*own);
        }
        for (std::string const& reference : references) follow(reference, namespace_id, context, general, depth);
        // Child schemas belong to the same document, so namespace and context stay, and only the
        // depth grows.
        visit_subschemas(node, [&](ValueNode const* child) { walk(child, namespace_id, context, general, depth + 1); });
    }

    std::vector<ReferencedDefinition> result() && {
        std::vector<ReferencedDefinition> list;
        list.reserve(entries_.size());
        for (auto& [key, value] : entries_) {
            // The key is copied because map keys are const, while the fragment can be moved out.
            // The list comes out sorted by key, whatever order the walk took.
            list.push_back(ReferencedDefinition{key, std::move(value.fragment), value.general});
        }
        return list;
    }

private:
    std::string entry_key(std::string_view reference, std::string_view namespace_id) const {
        if (auto rewritten = rewrite_local_reference(reference, namespace_id, domain_)) return std::move(*rewritten);
        // A reference that starts with "#" is made unique by its namespace: in namespace ns,
        // "#/definitions/T" has the key "ns#/definitions/T", the same as a reference that spells
        // out ns.
        if (reference.starts_with(kFragmentMark)) return std::string(namespace_id).append(reference);
        return std::string(reference);
    }

    void follow(std::string const& reference, std::string_view namespace_id, LookupContext const& context, bool general,
                uint32_t depth) {
        std::string key = entry_key(reference, namespace_id);
        // Each key is tried once, even if it fails to resolve. This also stops cycles, because the
        // key is in the set before the target is walked, and the first path to a definition
        // decides its general value.
        if (!met_.insert(key).second) return;
        auto const target = resolve_reference(store_, context, namespace_id, reference);
        if (!target) return;
        std::string_view const name = split_reference(target->namespace_id, reference).name;
        bool const general_64bit = is_general_64bit_type(target->namespace_id, name);
        // The general 64-bit types get past the exclusion and are walked, but the return after the
        // walk keeps them out of the list and the output.
        if (!general_64bit && std::find(excluded_.begin(), excluded_.end(), target->namespace_id) != excluded_.end()) {
            return;
        }
        bool const reached_general = general || target->namespace_id == kGeneralNamespaceId;
        LookupContext const next = followed_context(store_, context, reference, target->namespace_id);
        // The target is walked before its own entry is made, so the definitions it needs are
        // written to the output ahead of it.
        walk(target->node, target->namespace_id, next, reached_general, depth + 1);
        if (general_64bit) return;

        std::size_t const mark = reference.find(kFragmentMark);
        // Cuts the namespace off: "ns#/definitions/T" gives "#/definitions/T". A reference without
        // "#" is kept whole.
        std::string fragment =
            mark == std::string::npos ? reference : std::string(1, kFragmentMark).append(reference, mark + 1);
        entries_.insert_or_assign(std::move(key), CollectedValue{reached_general, std::move(fragment)});
        if (output_ != nullptr) write_output(reference, name, *target);
    }

    void write_output(std::string_view reference, std::string_view name, ResolvedReference const& target) {
        // Normalising changes the node, so it works on a copy and leaves the target as it is.
        OwnedNode copy = OwnedNode::clone_of(target.node);
        // Definitions of the store were registered for their own domain; only the schema's own namespace is
        // written for the schema's domain.
        std::string_view const domain = target.namespace_id == namespace_id_ ? domain_ : kServerDomain;
        normalise_for_namespace(copy.get(), target.namespace_id, domain, flags_);
        std::string output_name;
        // Only a pointer into the same document gets the domain put in front of its name, and only
        // when the schema has a domain other than the server's. A reference that names its
        // namespace keeps the plain name.
        if (reference.starts_with(kPointerStart) && !domain_.empty() && domain_ != kServerDomain) {
            output_name = qualified_name(domain_, name);
        } else {
            output_name = std::string(name);
        }
        insert_nested(output_, output_name, copy.get());
    }

    SchemaContext const& store_;
    uint32_t flags_;
    std::vector<std::string> const& excluded_;
    std::string_view namespace_id_;  // the schema's own
    std::string_view domain_;
    ValueNode* output_;
    std::set<std::string> met_;
    std::map<std::string, CollectedValue> entries_;
};

}  // namespace

// The root is treated apart from the nodes below it: other members beside its "$ref" are kept,
// whereas walk replaces a referring object as a whole.
void resolve_references(ValueNode* node, SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                        uint32_t flags) {
    // Output references resolve relative to the namespace alone; the domain is already part of their text.
    (void)domain;
    OutputResolver resolver(store);
    if (auto const reference = local_reference(node)) {
        std::string const text(*reference);
        if (auto resolved = resolver.resolve(text, namespace_id, flags)) {
            // The "$ref" is the only member, so nothing is lost by replacing the node.
            if (node->map.count == 1) {
                OutputResolver::replace(node, *resolved);
                return;
            }
            ValueNode* list = Detail::map_get(node, Keyword::kAllOf);
            if (list == nullptr) {
                OwnedNode empty;
                Detail::value_set_type(empty.get(), ValueType::Vector);
                list = member_insert(node, Keyword::kAllOf, empty.get());
            }
            if (Detail::is_vector_node(list)) {
                ValueNode* blocks = Detail::map_get(resolved->get(), Keyword::kAllOf);
                // Only the definitions block is added, because the node still has its own "$ref"
                // and does not need the pointer element. The remainder of the resolution is
                // dropped with its holder. An "allOf" that is no Vector is left alone.
                Detail::vector_push_moved(list, &blocks->vec.elements[0]);
            }
            return;
        }
    }
    if (Detail::is_map_node(node)) {
        // A root whose reference was not resolved arrives here too. Calling walk on it would find
        // the same reference and stop there, so its members are walked directly.
        resolver.walk_members(node, namespace_id, flags);
    } else {
        resolver.walk(node, namespace_id, flags);
    }
}

std::vector<ReferencedDefinition> collect_referenced_definitions(CompiledSchema const& schema,
                                                                 SchemaContext const& store, uint32_t flags,
                                                                 std::vector<std::string> const& excluded,
                                                                 ValueNode* output) {
    ReferenceCollector collector(store, flags, excluded, namespace_id_text(schema), domain_text(schema), output);
    // "#" references of a foreign domain name its qualified definitions, as the keys do.
    LookupContext context = handle_context(schema);
    // The context is a local copy, so setting the domain does not touch the schema's handle. The
    // collector gets the same domain text for building its keys.
    context.domain = std::string(domain_text(schema));
    collector.walk(handle_node(schema), namespace_id_text(schema), context, false, 0);
    return std::move(collector).result();
}

}  // namespace OrvixSrv::Schema
