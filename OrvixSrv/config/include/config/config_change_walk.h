#pragma once

// The walk that compares a new configuration value of a domain with the committed one, node by node, along
// the domain's schema. On the way down it converts each new node to the type the schema demands, completes
// it with defaults where asked, asks the domain's listeners (through the host's IStorageHost) before every
// change and every removal, and records the change set. The walk runs on the caller's thread, takes no lock
// and keeps nothing once it returns but the change set and the (converted, completed or reverted) new value.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Helper/server_names.h"
#include "Helper/symbol_path.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config/change_set.h"
#include "config/storage_host.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// Bits of the walk's flag word.
namespace ConfigWalkFlag {
// A node whose new value is Null is recorded as removed instead of changed.
inline constexpr uint32_t kReplace = 0x01;
// Missing struct members and vector elements are created with the schema's defaults, Null nodes take the
// schema's default, undeclared and Null struct members are dropped and only required members are walked.
inline constexpr uint32_t kComplete = 0x08;
// The creation of kComplete does not happen at the start path itself, only below it.
inline constexpr uint32_t kNamedConfiguration = 0x10;
// Changes are announced to the listeners as an import.
inline constexpr uint32_t kImport = 0x40;
// A node that differs while none of its children changed is recorded as removed.
inline constexpr uint32_t kDelete = 0x80;
}  // namespace ConfigWalkFlag

// The schema a value that is itself a schema reference is walked with: a definition of the server's
// namespace.
inline constexpr char kSchemaRefNamespace[] = "orvix:server";
inline constexpr auto const& kSchemaRefDomain = kServerDomain;
inline constexpr char kSchemaRefName[] = "schemaRef";
inline constexpr char kSchemaRefDefinition[] = "#/definitions/schemaRef";

// Gives `store` an open "schemaRef" definition when it has none. The server's own schema document may bring
// one; without it a schema stored as a value (a configured symbol's SCHEMA, say) could not be walked, and a
// configuration that holds one would fail to load.
void ensure_schema_ref_definition(JsonSchemaStorage& store);

// Where one walk records, handed to every step.
struct ChangeCollector {
    ChangeSet* changes = nullptr;
    bool suppress_notifications = false;
    // Changes of members of nested structs that were folded into their struct instead of being recorded.
    uint64_t folded_count = 0;
};

class ConfigChangeWalker {
public:
    // `storage_host` may be null: then nobody is asked. `schema_store` is the server's store, in which the
    // schema of schema references is found. `filter`, when given, limits the walk to its one path and is
    // advanced by the walk. The change set keeps whatever was recorded, also after a failure, unless a
    // validation after removals failed (then it is cleared).
    static ResultPair run(IStorageHost* storage_host, JsonSchemaStorage& schema_store, Context const& context,
                          ValueRef new_root, SymbolPath* filter, ConstValueRef old_root, std::string const& start_path,
                          JsonSchemaPtr schema, uint32_t flags, ChangeSet& changes, bool suppress_notifications);

private:
    // The property names of a struct schema in the engine's order, the schema of each and whether the schema
    // requires it.
    struct StructLayout {
        JsonSchemaPtr schema;  // keeps the identity the layout is filed under alive
        std::vector<std::string> names;
        std::vector<JsonSchemaPtr> children;
        std::vector<bool> required;
    };

    ConfigChangeWalker(IStorageHost* storage_host, JsonSchemaStorage& schema_store, Context const& context,
                       ValueRef root, bool started_at_root, uint32_t flags);

    ResultPair walk_node(ValueRef new_node, SymbolPath* filter, ConstValueRef old_node, ConstValueRef parent,
                         std::string& path, JsonSchemaPtr schema, ChangeCollector& collector);
    ResultPair record_change(std::string const& path, ValueRef new_node, ConstValueRef old_node, ConstValueRef parent,
                             ChangeCollector& collector, JsonSchemaPtr const& schema);
    ResultPair record_removal(std::string const& path, ConstValueRef node, ChangeCollector& collector,
                              JsonSchemaPtr const& schema);
    // A member that a new map value no longer holds: recorded as deleted now, its listeners asked only once
    // the map's own change has passed them (a map that may not be replaced is refused as that, before any
    // of its members is asked about).
    struct PendingRemoval {
        std::string path;
        ConstValueRef node;
        std::string reference;
    };
    void record_pending_removal(std::string const& path, ConstValueRef node, ChangeCollector& collector,
                                JsonSchemaPtr const& schema, std::vector<PendingRemoval>& pending);
    ResultPair ask_pending_removals(std::vector<PendingRemoval> const& pending, ChangeCollector const& collector);

    JsonSchemaPtr const& schema_ref_schema();
    StructLayout const& struct_layout(JsonSchemaPtr const& schema);
    std::string reference_text(JsonSchemaPtr const& schema) const;

    IStorageHost* storage_host_;
    JsonSchemaStorage& schema_store_;
    Context const& context_;
    ValueRef root_;
    bool started_at_root_;
    uint32_t flags_;
    bool schema_ref_loaded_ = false;
    JsonSchemaPtr schema_ref_schema_;
    // Filed under the engine's identity of the compiled node, so two handles of one schema share a layout.
    std::unordered_map<uint64_t, StructLayout> struct_layouts_;
};

// False when both are absent; true when one is absent or the types differ; for scalars and records, whether
// they compare unequal; false for Null, Vector, Map and Struct (their children tell).
bool value_differs(ConstValueRef a, ConstValueRef b);

// Converts the node in place to the demanded type; for Int, to the first integer type that holds the value
// (integer_type_candidates). False when no candidate was reached; the node may have changed on the way.
bool convert_to_schema_type(ValueRef node, ValueType type);

// The integer types to try, in order, when a schema demands an integer of the node.
std::vector<ValueType> integer_type_candidates(ConstValueRef node);

}  // namespace OrvixSrv
