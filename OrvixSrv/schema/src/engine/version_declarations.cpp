/*
 * Gathers the version numbers that a function schema declares, and finds the schema of the value
 * it writes, by recursive walks over schema documents. The version walk carries an owner along:
 * references and "allOf" parts keep it, while an "anyOf" or "oneOf" variant becomes its own.
 * Results and the first error build up in one scan shared by all levels, so the visiting order
 * decides which owner gets a version declared twice. Nodes are kept as pointers into the
 * documents, so the scan must not outlive them.
 */
#include "engine/version_declarations.h"

#include <algorithm>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/node_checks.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_vocabulary.h"
#include "engine/symbol_expansion.h"

namespace OrvixSrv::Schema {

namespace {

void set_error(VersionScan& scan, std::string_view text) {
    if (!scan.error) scan.error.emplace(text);
}

// A version number: Int, Double and UInt32 always, Int64 and UInt64 when a double holds the value exactly.
std::optional<double> version_number(ValueNode const* element) noexcept {
    switch (element->type_code) {
    case Detail::kCodeInt:
    case Detail::kCodeDouble:
    case Detail::kCodeUInt32:
    case Detail::kCodeInt64:
    case Detail::kCodeUInt64: break;
    default: return std::nullopt;
    }
    // Turns away 64-bit integers that a double would round, such as 9007199254740993 (2^53 + 1);
    // otherwise two different versions could compare equal after the cast below.
    if (!exact_as_double(element)) return std::nullopt;
    auto const number = number_of(element);
    if (!number) return std::nullopt;
    return number->is_double ? number->real : static_cast<double>(number->integer);
}

// An unknown compiled node stays unknown for everything below it, and the document walk goes on
// without it.
std::optional<CompiledRef> branch_of(std::optional<CompiledRef> const& compiled, std::string_view keyword,
                                     uint64_t index) noexcept {
    if (!compiled) return std::nullopt;
    return compiled_branch(*compiled, keyword, index);
}

void record_versions(VersionScan& scan, ValueNode const* schema, ValueNode const* versions, ValueNode const* owner,
                     std::string_view owner_namespace_id, LookupContext const& owner_context,
                     std::optional<CompiledRef> const& owner_compiled) {
    if (!Detail::is_vector_node(versions)) {
        set_error(scan, kVersionsTypeError);
        return;
    }
    // Owners are told apart by address. An owner's first array is the measure for its later ones:
    // two "allOf" parts with [1, 2] and [2, 3] conflict, while two "oneOf" variants with these
    // arrays do not.
    auto const declared = std::find_if(scan.declarations.begin(), scan.declarations.end(),
                                       [owner](VersionDeclaration const& entry) { return entry.owner == owner; });
    if (declared != scan.declarations.end()) {
        if (!values_equal(declared->versions, versions)) set_error(scan, kConflictingVersionsError);
    } else {
        scan.declarations.push_back({owner, versions});
    }
    bool const writes = is_object(member(schema, Keyword::kWriteValue));
    for (uint64_t i = 0; i < versions->vec.count; ++i) {
        auto const version = version_number(&versions->vec.elements[i]);
        if (!version) {
            set_error(scan, kVersionsTypeError);
            // A bad element does not drop the rest: [1, "x", 3] records 1 and 3 beside the type
            // error.
            continue;
        }
        scan.all_versions.push_back(*version);
        // The first owner of a version keeps its entry: after [1, 2] in one variant, [2, 3] in the
        // next adds an entry for 3 only, while all_versions holds 1, 2, 2, 3.
        if (std::find(scan.distinct_versions.begin(), scan.distinct_versions.end(), *version) !=
            scan.distinct_versions.end()) {
            continue;
        }
        scan.distinct_versions.push_back(*version);
        scan.entries.push_back({std::string(owner_namespace_id), owner, owner_context, *version, owner_compiled});
        if (writes) scan.has_write_value = true;
    }
}

}  // namespace

void collect_versions(VersionScan& scan, SchemaContext const& store, LookupContext const& context,
                      ValueNode const* schema, std::string_view namespace_id, ValueNode const* owner,
                      std::string_view owner_namespace_id, LookupContext const& owner_context,
                      std::optional<CompiledRef> const& compiled, std::optional<CompiledRef> const& owner_compiled,
                      uint32_t depth) {
    // Bounds the recursion, which a schema that refers back to itself would otherwise keep going
    // without end.
    if (depth > kMaxLookupDepth) return;
    // The target stands in for a schema with a reference, whose own "versions" and branches are
    // then not read. The owner stays the referring side, and the compiled node moves to the target
    // in step.
    if (auto followed = follow_schema_reference(store, context, schema, namespace_id)) {
        std::optional<CompiledRef> const target_compiled =
            compiled ? compiled_follow_reference(*compiled) : std::optional<CompiledRef>{};
        collect_versions(scan, store, followed->context, followed->target, followed->namespace_id, owner,
                         owner_namespace_id, owner_context, target_compiled, owner_compiled, depth + 1);
        return;
    }
    if (ValueNode const* versions = member(schema, Keyword::kVersions)) {
        record_versions(scan, schema, versions, owner, owner_namespace_id, owner_context, owner_compiled);
    }
    std::vector<ValueNode const*> const parts = vector_elements(member(schema, Keyword::kAllOf));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        collect_versions(scan, store, context, parts[i], namespace_id, owner, owner_namespace_id, owner_context,
                         branch_of(compiled, Keyword::kAllOf, i), owner_compiled, depth + 1);
    }
    for (std::string_view const keyword : {Keyword::kAnyOf, Keyword::kOneOf}) {
        std::vector<ValueNode const*> const variants = vector_elements(member(schema, keyword));
        for (std::size_t i = 0; i < variants.size(); ++i) {
            std::optional<CompiledRef> const variant_compiled = branch_of(compiled, keyword, i);
            // The variant is passed both as the schema to walk and as the owner, with its own
            // namespace, context and compiled node.
            collect_versions(scan, store, context, variants[i], namespace_id, variants[i], namespace_id, context,
                             variant_compiled, variant_compiled, depth + 1);
        }
    }
}

std::optional<WriteValueLocation> find_write_value(SchemaContext const& store, LookupContext const& context,
                                                   ValueNode const* schema, std::string_view namespace_id,
                                                   uint32_t depth) {
    if (depth > kMaxLookupDepth) return std::nullopt;
    ValueNode const* write_value = member(schema, Keyword::kWriteValue);
    // Checked before the reference, so a "writeValue" object beside a reference wins over the
    // target's. One that is not an object is passed over and the search goes on.
    if (is_object(write_value)) return WriteValueLocation{std::string(namespace_id), write_value, context};
    if (auto followed = follow_schema_reference(store, context, schema, namespace_id)) {
        return find_write_value(store, followed->context, followed->target, followed->namespace_id, depth + 1);
    }
    for (ValueNode const* part : vector_elements(member(schema, Keyword::kAllOf))) {
        if (auto found = find_write_value(store, context, part, namespace_id, depth + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace OrvixSrv::Schema
