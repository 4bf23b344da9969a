#pragma once

// The compiled form of a schema: a table of nodes that the validator, the conversion passes and the queries
// read instead of the schema document. The compiler fills a table once; afterwards it is shared read-only by
// reference counting and may be used from any thread. Nodes refer to each other only by index into their own
// table, or to another table through a shared reference.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "engine/implicit_access.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_store.h"
#include "engine/schema_vocabulary.h"
#include "regex/engine_regex.h"

namespace OrvixSrv::Schema {

using NodeIndex = uint32_t;

// The type-code field of a node that names no type (no record type, no conversion target).
inline constexpr uint8_t kNoTypeCode = Detail::kTypeCodeCount;

// Which rule blocks a node carries, so that the walk can skip the logic dispatch for simple nodes.
enum class NodeShape : uint8_t { Full = 0, ScalarOnly = 1, ObjectOnly = 2, ArrayOnly = 3 };

// A count keyword ("minLength", "maxItems", ...).
struct CountLimit {
    bool present = false;
    int64_t limit = 0;
};

enum class BoundTag : uint8_t { Integer = 0, Double = 1, DataReference = 2, Absent = 3 };

// A numeric keyword as the schema writes it: a number, or a "$data" reference read at validation time.
struct NumberBound {
    BoundTag tag = BoundTag::Absent;
    double real = 0.0;
    Int128 integer = 0;
    std::string data_reference;
};

// "pattern": a text the expression engine refused keeps its source and has no expression; that is reported
// when a string reaches it.
struct StringPattern {
    std::string source;
    std::shared_ptr<Regex const> expression;
    RegexRefusal refusal = RegexRefusal::LookAroundOrBackreference;  // why there is no expression
};

enum class FormatTag : uint8_t { DateTime = 0, Timespan = 1, BinaryCoded = 2, Named = 3, None = 4 };

struct FormatRule {
    FormatTag tag = FormatTag::None;
    // DateTime or Timespan for the typed formats; formatMinimum and formatMaximum are ticks of that type.
    uint8_t value_type = kNoTypeCode;
    bool has_minimum = false;
    int64_t minimum = 0;
    bool has_maximum = false;
    int64_t maximum = 0;
    // The format name of the binary-coded and named formats; the named ones are checked by format_check.
    std::string name;
};

struct ScalarRules {
    CountLimit min_length;
    CountLimit max_length;
    NumberBound minimum;
    NumberBound maximum;
    NumberBound exclusive_minimum;
    NumberBound exclusive_maximum;
    NumberBound multiple_of;
    std::optional<std::string> content_media_type;
    std::optional<StringPattern> pattern;
    FormatRule format;
    bool minimum_is_exclusive = false;
    bool maximum_is_exclusive = false;
    bool content_base64 = false;
};

enum class AdditionalKind : uint8_t { None = 0, Boolean = 1, Schema = 2 };

struct AdditionalRule {
    AdditionalKind kind = AdditionalKind::None;
    bool boolean = false;
    NodeIndex node = 0;
};

struct ArrayRules {
    CountLimit min_items;
    CountLimit max_items;
    std::vector<NodeIndex> contains;
    // Exactly one of: no "items", one node for every item, or a tuple.
    std::optional<NodeIndex> items;
    std::vector<NodeIndex> tuple_items;
    bool items_is_tuple = false;
    AdditionalRule additional_items;
    bool unique_items = false;
    ImplicitMarker items_marker = ImplicitMarker::Free;
    ImplicitMarker additional_items_marker = ImplicitMarker::Free;
};

struct PropertyRule {
    std::string name;
    NodeIndex node = 0;
    ImplicitMarker marker = ImplicitMarker::Free;
};

struct PatternRule {
    std::shared_ptr<Regex const> expression;
    NodeIndex node = 0;
};

struct DependencyRule {
    std::string key;
    // Names to require, or (when set) a schema that the whole object must pass.
    std::vector<std::string> required_names;
    std::optional<NodeIndex> node;
};

struct ObjectRules {
    std::optional<NodeIndex> property_names;
    CountLimit min_properties;
    CountLimit max_properties;
    std::vector<std::string> required;
    // Sorted by name bytes like the members of a value map, so that one merge pass matches them.
    std::vector<PropertyRule> properties;
    std::vector<PatternRule> pattern_properties;
    std::vector<DependencyRule> dependencies;
    AdditionalRule additional_properties;
};

enum class LogicKind : uint8_t {
    Ordinary = 0,
    Boolean = 1,
    MetaSchema = 2,
    LocalRef = 3,
    ExternalRef = 4,
    UnresolvedRef = 5,
    Convert = 6,
};

struct ConditionalRule {
    NodeIndex if_node = 0;
    std::optional<NodeIndex> then_node;
    std::optional<NodeIndex> else_node;
};

struct EnumRule {
    std::optional<std::vector<OwnedNode>> enum_values;
    std::optional<OwnedNode> const_value;
};

struct FunctionRule {
    std::optional<NodeIndex> write_value;
    bool void_only = false;
};

// LocalRef: the target node; ExternalRef: the target table; UnresolvedRef: the reference text;
// Convert: the conversion name.
using LogicTarget = std::variant<std::monostate, NodeIndex, CompiledNodeTableRef, std::string>;

struct LogicRules {
    std::optional<NodeIndex> not_node;
    std::optional<NodeIndex> write_value;
    std::vector<NodeIndex> all_of_nodes;
    std::vector<NodeIndex> any_of_nodes;
    std::vector<NodeIndex> one_of_nodes;
    LogicKind kind = LogicKind::Ordinary;
    bool boolean = false;
    LogicTarget target;
    std::optional<ConditionalRule> conditional;
    std::optional<EnumRule> values;
    std::optional<FunctionRule> function;
};

struct SchemaNode {
    std::vector<JsonType> types;
    std::optional<ScalarRules> scalar;
    std::optional<ObjectRules> object;
    std::optional<ArrayRules> array;
    std::optional<LogicRules> logic;
    NodeShape shape = NodeShape::Full;
    uint8_t record_type = kNoTypeCode;
    uint8_t target_type = kNoTypeCode;
};

// The shape that follows from the blocks a node carries; the compiler sets it once the blocks are built.
NodeShape derive_shape(SchemaNode const& node) noexcept;

struct CompiledNodeTable {
    std::vector<SchemaNode> nodes;
    NodeIndex root = 0;
    bool uses_references = false;
    // The store's compile generation when the table was built from references; 0 otherwise.
    uint32_t compile_generation = 0;
};

}  // namespace OrvixSrv::Schema
