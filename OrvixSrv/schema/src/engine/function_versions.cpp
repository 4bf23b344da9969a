/*
 * Answers which versions a function schema declares and finds the schema that serves one of them,
 * or the schema of the value written to the function. Both version queries start from the same
 * scan: the listing uses its numbers and error, the lookup its entries with their compiled nodes.
 * A result is a new handle that pairs a schema node with a compiled table and a root index, so a
 * lookup needs both halves and answers null when either is absent.
 */
#include "engine/function_versions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/implicit_access.h"
#include "engine/node_checks.h"
#include "engine/schema_compiler.h"
#include "engine/schema_registry.h"
#include "engine/schema_vocabulary.h"
#include "engine/version_declarations.h"

namespace OrvixSrv::Schema {

namespace {

// Starts at the schema's own node and namespace. function_versions passes no compiled node because
// it reads only the numbers and the error; schema_for_version_number passes one, since it needs
// the compiled node of the matching entry.
VersionScan scan_versions(SchemaContext const& store, CompiledSchema const& schema,
                          std::optional<CompiledRef> const& compiled) {
    VersionScan scan;
    LookupContext const context = handle_context(schema);
    std::string_view const namespace_id = namespace_id_text(schema);
    collect_versions(scan, store, context, handle_node(schema), namespace_id, handle_node(schema), namespace_id,
                     context, compiled, compiled);
    return scan;
}

}  // namespace

std::variant<std::vector<double>, std::string> function_versions(SchemaContext const& store,
                                                                 CompiledSchema const& schema) {
    VersionScan scan = scan_versions(store, schema, std::nullopt);
    if (scan.error) return *scan.error;
    // This comes before the function test, so a schema that declares no versions gets 1.0 even
    // when it is no function.
    if (scan.all_versions.empty()) return std::vector<double>{1.0};
    ValueNode const* function = find_keyword(store, handle_context(schema), handle_node(schema),
                                             namespace_id_text(schema), Keyword::kFunction, 0, true);
    if (!is_bool_true(function)) return std::string(kVersionOnlyForFunctionsError);
    std::vector<double> versions = std::move(scan.all_versions);
    if (versions.size() == 1) return versions;
    // NaN sorts after every number, so that the order stays strict; it never equals a neighbour.
    std::sort(versions.begin(), versions.end(),
              [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    // Sorting has put equal numbers side by side, so comparing neighbours is enough: 2, 1, 2
    // becomes 1, 2, 2 and the last pair is reported as a conflict.
    for (std::size_t i = 1; i < versions.size(); ++i) {
        if (versions[i - 1] == versions[i]) return std::string(kConflictingVersionsError);
    }
    return versions;
}

SchemaHandle schema_for_version_number(SchemaContext& store, CompiledSchema const& schema, double version) {
    std::optional<CompiledRef> const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return nullptr;
    VersionScan const scan = scan_versions(store, schema, compiled);
    if (scan.entries.empty()) {
        // Without declarations the schema itself is version 1, in line with the 1.0 that
        // function_versions lists, and 0 asks for the newest, which is the same one.
        if (version == 0.0 || version == 1.0) return compiled_schema_clone(schema);
        return nullptr;
    }
    if (version == 0.0) {
        // Starting from minus infinity lets negative versions win too: for -2 and -1 the newest is
        // -1. NaN entries are passed over because they have no place in the order.
        version = -std::numeric_limits<double>::infinity();
        for (VersionEntry const& entry : scan.entries) {
            if (!std::isnan(entry.version)) version = std::max(version, entry.version);
        }
    }
    // The first entry with the number wins, in scan order. A NaN version equals nothing, so asking
    // for it finds no entry.
    auto const found = std::find_if(scan.entries.begin(), scan.entries.end(),
                                    [version](VersionEntry const& entry) { return entry.version == version; });
    if (found == scan.entries.end() || !found->compiled || !found->compiled->table) return nullptr;
    // The version is declared by the schema's own node, so a clone of the handle serves and no
    // subschema has to be built.
    if (found->owner == handle_node(schema)) return compiled_schema_clone(schema);
    return subschema_with_compiled_node(store, schema, found->owner, found->context.document, found->namespace_id,
                                        found->compiled->table, found->compiled->node);
}

SchemaHandle direct_write_value_schema(CompiledSchema const& schema) {
    ValueNode const* write_value = Detail::map_get(handle_node(schema), Keyword::kWriteValue);
    // The root index is checked before it is used on the node table below.
    if (!is_object(write_value) || !schema.table || schema.root >= schema.table->nodes.size()) return nullptr;
    SchemaNode const& root = schema.table->nodes[schema.root];
    if (!root.logic || !root.logic->function || !root.logic->function->write_value) return nullptr;
    auto handle = std::make_unique<CompiledSchema>();
    handle->schema_node = make_shared_copy(write_value);
    handle->namespace_id = schema.namespace_id;
    handle->domain = schema.domain;
    handle->document = schema.document;
    handle->table = schema.table;
    // The new handle shares the table with the given schema and differs in its root, which is the
    // index of the write value's node in that table.
    handle->root = *root.logic->function->write_value;
    return handle;
}

SchemaHandle find_write_value_schema(SchemaContext& store, CompiledSchema const& schema) {
    std::optional<WriteValueLocation> const location =
        find_write_value(store, handle_context(schema), handle_node(schema), namespace_id_text(schema));
    if (!location) return nullptr;
    // The location gives the schema node with its context and namespace, this gives the compiled
    // side of the same schema. The handle is built from both, so a miss in either one ends the
    // search.
    std::optional<CompiledRef> const compiled = compiled_node_of(store, schema);
    if (!compiled || !compiled->table) return nullptr;
    std::optional<CompiledRef> const write_value = compiled_write_value(*compiled);
    if (!write_value || !write_value->table) return nullptr;
    return subschema_with_compiled_node(store, schema, location->write_value, location->context.document,
                                        location->namespace_id, write_value->table, write_value->node);
}

}  // namespace OrvixSrv::Schema
