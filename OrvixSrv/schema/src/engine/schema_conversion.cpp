/*
 * Changes a value in place to suit a compiled schema, in two separate passes. The preparing pass
 * fills missing required members, removes members the schema forbids, clamps numbers to their
 * limits and settles anyOf and oneOf by trying branches on copies that validate must accept. The
 * post pass turns the value into the types the schema names, through target types, record types
 * and named conversions. Both walk the node table together with the value and follow references
 * into other tables. Beyond kMaxConversionDepth they stop silently and leave the rest of the value
 * as it is.
 */
#include "engine/schema_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/node_checks.h"
#include "engine/schema_compiler.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_validation.h"
#include "engine/schema_value_type.h"

namespace OrvixSrv::Schema {
namespace {

using Detail::StorageKind;

// Where a pass stands after following references: the table may be another one than it started in.
struct NodeAt {
    // A null table marks a reference that leads nowhere; node_of answers null for it, which ends
    // either pass.
    CompiledNodeTable const* table = nullptr;
    NodeIndex node = 0;
};

SchemaNode const* node_of(NodeAt const& at) noexcept {
    if (at.table == nullptr || at.node >= at.table->nodes.size()) return nullptr;
    return &at.table->nodes[at.node];
}

// One step through a LocalRef or ExternalRef; none for any other node or a broken link.
std::optional<NodeAt> reference_step(NodeAt const& at) noexcept {
    SchemaNode const* node = node_of(at);
    if (node == nullptr || !node->logic) return std::nullopt;
    LogicRules const& logic = *node->logic;
    if (logic.kind == LogicKind::LocalRef) {
        if (auto const* target = std::get_if<NodeIndex>(&logic.target)) return NodeAt{at.table, *target};
        // An empty NodeAt differs from no value: no value means the node is not a reference and
        // should be used itself, while this means that it is one but has no target. Callers test
        // for the second with node_of.
        return NodeAt{};
    }
    if (logic.kind == LogicKind::ExternalRef) {
        auto const* target = std::get_if<CompiledNodeTableRef>(&logic.target);
        // An external link lands on the root of the other table. The raw pointer is borrowed from
        // the link, so it is good only while the table that holds the link lives.
        if (target != nullptr && *target) return NodeAt{target->get(), (*target)->root};
        return NodeAt{};
    }
    return std::nullopt;
}

// Asks for storage and type code together: the storage makes reading the map payload valid, and
// the code keeps out records, which have codes of their own.
bool is_object_value(ValueNode const* value) noexcept {
    return value->storage == StorageKind::Map &&
           (value->type_code == Detail::kCodeMap || value->type_code == Detail::kCodeStruct);
}

bool is_vector_value(ValueNode const* value) noexcept {
    return value->storage == StorageKind::Vector && value->type_code == Detail::kCodeVector;
}

// The nodes that describe member `key` of an object: its property, every matching pattern, else the
// additionalProperties schema.
std::vector<NodeIndex> member_nodes(ObjectRules const& rules, std::string_view key) {
    // The result may hold several nodes, all of which apply to the member. Key "ab" with a
    // property "ab" and a pattern "^a" gives two, and additionalProperties is then ignored. An
    // empty result means that no schema describes the member.
    std::vector<NodeIndex> nodes;
    // The binary search needs the property rules sorted by key_compare; the equality test
    // afterwards rejects the neighbour it returns for an absent name.
    auto const property = std::lower_bound(
        rules.properties.begin(), rules.properties.end(), key,
        [](PropertyRule const& rule, std::string_view name) { return Detail::key_compare(rule.name, name) < 0; });
    if (property != rules.properties.end() && property->name == key) nodes.push_back(property->node);
    for (PatternRule const& pattern : rules.pattern_properties) {
        if (pattern.expression && pattern.expression->search(key)) nodes.push_back(pattern.node);
    }
    if (nodes.empty() && rules.additional_properties.kind == AdditionalKind::Schema) {
        nodes.push_back(rules.additional_properties.node);
    }
    return nodes;
}

bool forbids_unknown_members(ObjectRules const& rules) noexcept {
    return rules.additional_properties.kind == AdditionalKind::Boolean && !rules.additional_properties.boolean;
}

// The node for item `index` of an array; none when the item is left alone. A boolean entry of a tuple
// answers none: the item is accepted or refused by that entry as it is, and the additionalItems schema does
// not apply to it.
std::optional<NodeIndex> item_node(ArrayRules const& rules, CompiledNodeTable const& table, uint64_t index) noexcept {
    // A single items schema covers all indexes. For a tuple of two entries, indexes 0 and 1 take
    // their entries and index 2 takes the additionalItems schema if there is one.
    if (rules.items) return rules.items;
    if (!rules.items_is_tuple) return std::nullopt;
    if (index < rules.tuple_items.size()) {
        NodeIndex const entry = rules.tuple_items[index];
        if (entry < table.nodes.size()) {
            auto const& logic = table.nodes[entry].logic;
            if (logic && logic->kind == LogicKind::Boolean) return std::nullopt;
        }
        return entry;
    }
    if (rules.additional_items.kind == AdditionalKind::Schema) return rules.additional_items.node;
    return std::nullopt;
}

// ---- Clamping

std::optional<NumericValue> literal_bound(NumberBound const& bound) noexcept {
    // Tags other than the two literal ones give no bound, and clamp then leaves the value alone.
    if (bound.tag == BoundTag::Integer) return NumericValue{false, 0.0, bound.integer};
    if (bound.tag == BoundTag::Double) return NumericValue{true, bound.real, 0};
    return std::nullopt;
}

double real_of(NumericValue const& number) noexcept {
    return number.is_double ? number.real : static_cast<double>(number.integer);
}

// The sign of value - bound as validation computes it; none when a NaN is involved.
std::optional<int> compare_to_bound(NumericValue const& value, NumericValue const& bound) noexcept {
    // One double is enough to compare both sides as doubles; two integers are compared exactly. So
    // 2^53 + 1 lies above an integer bound of 2^53 but counts as equal to a double bound of that
    // size.
    if (value.is_double || bound.is_double) {
        double const a = real_of(value);
        double const b = real_of(bound);
        if (std::isnan(a) || std::isnan(b)) return std::nullopt;
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    return value.integer < bound.integer ? -1 : (value.integer > bound.integer ? 1 : 0);
}

// The result takes the bound's type, not the value's: 150.5 clamped to an integer 100 becomes an
// Int32. Integers go to the first of Int32, Int64 and UInt64 that holds them, so 3000000000
// becomes an Int64 and 2^63 a UInt64.
void set_bound(ValueNode* value, NumericValue const& bound) noexcept {
    if (bound.is_double) {
        Detail::value_set_double(value, bound.real);
    } else if (bound.integer >= std::numeric_limits<int32_t>::min() &&
               bound.integer <= std::numeric_limits<int32_t>::max()) {
        Detail::value_set_int32(value, static_cast<int32_t>(bound.integer));
    } else if (bound.integer >= std::numeric_limits<int64_t>::min() &&
               bound.integer <= std::numeric_limits<int64_t>::max()) {
        Detail::value_set_int64(value, static_cast<int64_t>(bound.integer));
    } else {
        Detail::value_set_uint64(value, static_cast<uint64_t>(bound.integer));
    }
}

// `lower`: the value must not lie below the bound (not at it either when `exclusive`); else above.
void clamp(ValueNode* value, NumberBound const& rule, bool lower, bool exclusive) noexcept {
    auto const bound = literal_bound(rule);
    if (!bound) return;
    auto const number = number_of(value);
    if (!number) return;
    std::optional<int> const c = compare_to_bound(*number, *bound);
    // A comparison without an answer counts as a violation, so a NaN is replaced by the bound.
    // Otherwise an inclusive minimum of 10 turns 7 into 10 and leaves 10 untouched.
    bool violates = !c;
    if (c) violates = lower ? (exclusive ? *c <= 0 : *c < 0) : (exclusive ? *c >= 0 : *c > 0);
    if (violates) set_bound(value, *bound);
}

// ---- Values as keys of remembered branch selections

// Values nested deeper than this are not compared (nor remembered): the pre-pass stops far above it.
constexpr uint32_t kMaxKeyDepth = 256;

// Multiplying after each step makes the order of the parts count, so swapped elements usually hash
// apart.
void mix_into(std::size_t& hash, std::size_t part) noexcept { hash = (hash ^ part) * 0x9E3779B97F4A7C15ull; }

std::size_t bytes_hash(void const* data, uint64_t length) noexcept {
    return std::hash<std::string_view>{}(std::string_view(static_cast<char const*>(data), length));
}

// A hash of everything the passes can see of a value: storage, type code, the any flag, the payload bit for
// bit and members in order. None for records (their fields are not compared) and values nested too deep.
std::optional<std::size_t> content_hash(ValueNode const* value, uint32_t depth) noexcept {
    // Giving up on one deep value gives up on the whole hash, and choose_branch then selects
    // without remembering anything.
    if (depth > kMaxKeyDepth) return std::nullopt;
    std::size_t hash = static_cast<std::size_t>(value->storage);
    mix_into(hash, (static_cast<std::size_t>(value->type_code) << 8) | value->any);
    switch (value->storage) {
    case StorageKind::Null: break;
    case StorageKind::Bool: mix_into(hash, value->boolean); break;
    case StorageKind::Int32: mix_into(hash, static_cast<uint32_t>(value->i32)); break;
    case StorageKind::Double:
    case StorageKind::Int64:
    case StorageKind::UInt64:
        mix_into(hash, value->u64);  // the double's bits: -0.0 and 0.0, or NaNs, stay apart
        break;
    case StorageKind::UInt32: mix_into(hash, value->u32); break;
    case StorageKind::Bytes: mix_into(hash, bytes_hash(value->bytes.data, value->bytes.length)); break;
    case StorageKind::Vector:
        // The count goes in before the elements, which helps to keep apart nested lists whose
        // elements are the same in sequence but grouped differently.
        mix_into(hash, value->vec.count);
        for (uint64_t i = 0; i < value->vec.count; ++i) {
            auto const element = content_hash(&value->vec.elements[i], depth + 1);
            if (!element) return std::nullopt;
            mix_into(hash, *element);
        }
        break;
    case StorageKind::Map:
        mix_into(hash, value->map.count);
        for (uint64_t i = 0; i < value->map.count; ++i) {
            Detail::MapMember const* member = value->map.members[i];
            std::string_view const key = Detail::key_text(member->key);
            mix_into(hash, bytes_hash(key.data(), key.size()));
            auto const inner = content_hash(&member->value, depth + 1);
            if (!inner) return std::nullopt;
            mix_into(hash, *inner);
        }
        break;
    default: return std::nullopt;
    }
    return hash;
}

// Whether the passes see the two values as the same, as content_hash reads them (records never are).
bool same_content(ValueNode const* a, ValueNode const* b, uint32_t depth) noexcept {
    // Stricter than values_equal: an Int32 1 and a double 1.0 differ here, because the passes
    // treat them differently. What this function calls the same must hash the same in
    // content_hash, so a change to one of the two needs the matching change in the other.
    if (depth > kMaxKeyDepth || a->storage != b->storage || a->type_code != b->type_code || a->any != b->any) {
        return false;
    }
    switch (a->storage) {
    case StorageKind::Null: return true;
    case StorageKind::Bool: return a->boolean == b->boolean;
    case StorageKind::Int32: return a->i32 == b->i32;
    case StorageKind::Double:
    case StorageKind::Int64:
    case StorageKind::UInt64: return a->u64 == b->u64;
    case StorageKind::UInt32: return a->u32 == b->u32;
    case StorageKind::Bytes:
        // The length is tested first so that memcmp is not called for empty values, whose data
        // pointer may be null.
        return a->bytes.length == b->bytes.length &&
               (a->bytes.length == 0 || std::memcmp(a->bytes.data, b->bytes.data, a->bytes.length) == 0);
    case StorageKind::Vector:
        if (a->vec.count != b->vec.count) return false;
        for (uint64_t i = 0; i < a->vec.count; ++i) {
            if (!same_content(&a->vec.elements[i], &b->vec.elements[i], depth + 1)) return false;
        }
        return true;
    case StorageKind::Map:
        if (a->map.count != b->map.count) return false;
        // Members are compared by position, so the same members in another order count as
        // different. That costs a new selection, not a wrong one.
        for (uint64_t i = 0; i < a->map.count; ++i) {
            Detail::MapMember const* left = a->map.members[i];
            Detail::MapMember const* right = b->map.members[i];
            if (Detail::key_text(left->key) != Detail::key_text(right->key)) return false;
            if (!same_content(&left->value, &right->value, depth + 1)) return false;
        }
        return true;
    default: return false;
    }
}

// Collisions between paths are harmless, since remembered compares the path itself before it
// accepts an entry.
std::size_t path_hash(PathStack const& path) noexcept {
    std::size_t hash = path.size();
    for (PreparedPathSegment const& segment : path) {
        if (auto const* key = std::get_if<std::string>(&segment)) {
            mix_into(hash, std::hash<std::string>{}(*key));
        } else {
            mix_into(hash, std::hash<uint64_t>{}(std::get<uint64_t>(segment)) + 1);
        }
    }
    return hash;
}

// ---- The pre-pass

// The outcome of one anyOf/oneOf selection made while a candidate was being prepared. Candidates of nested
// combinators are copies of the same value, prepared under the same branch nodes at the same depth and path,
// so without this every level would select anew for each branch of every level above it, doubling per
// level. A selection reads nothing but what the key holds: the value, the node with its table, the option
// bits, the top flag, the depth and the path (through the default provider); the table is read only.
struct Selection {
    // Borrowed and compared by address; an entry must not outlive the table, which holds because
    // entries are dropped when the outermost selection ends.
    CompiledNodeTable const* table;
    NodeIndex node;
    uint32_t options;
    bool top;
    uint32_t depth;
    // A copy, since the live stack goes on changing after the selection is stored.
    PathStack path;
    // The value as it was before the selection, needed to tell a true match from a hash collision.
    OwnedNode input;
    std::optional<OwnedNode> chosen;  // the winning copy; none when no branch accepted the value
};

class Preparer {
public:
    Preparer(PathStack& path, DefaultProvider const* provider) noexcept : path_(path), provider_(provider) {}

    void run(NodeAt at, ValueNode* value, uint32_t options, bool top, uint32_t depth);

private:
    void choose_branch(CompiledNodeTable const& table, NodeIndex node, std::vector<NodeIndex> const& branches,
                       ValueNode* value, uint32_t options, bool top, uint32_t depth);
    Selection const* remembered(std::size_t hash, CompiledNodeTable const& table, NodeIndex node,
                                ValueNode const* value, uint32_t options, bool top, uint32_t depth) const;
    void prepare_object(CompiledNodeTable const& table, ObjectRules const& rules, ValueNode* value, uint32_t options,
                        bool top, uint32_t depth);
    void prepare_array(CompiledNodeTable const& table, ArrayRules const& rules, ValueNode* value, uint32_t options,
                       uint32_t depth);

    // The caller's own stack. Each push in this class is matched by a pop after the nested run, so
    // it comes back as it was given, and it names the value being prepared at any moment.
    PathStack& path_;
    // May be null; missing required members are then left missing.
    DefaultProvider const* provider_;
    // Candidates being prepared. Selections are remembered only inside one, and forgotten when the
    // outermost selection ends, so that the memory held is no more than that selection's own copies.
    uint32_t candidates_ = 0;
    // A multimap, because different selections may share a hash and all of them must be kept.
    std::unordered_multimap<std::size_t, Selection> selections_;
};

// Compares the plain fields and the path before the content, which is the costly part. The pointer
// returned is good until the entry is erased, so the caller uses it at once.
Selection const* Preparer::remembered(std::size_t hash, CompiledNodeTable const& table, NodeIndex node,
                                      ValueNode const* value, uint32_t options, bool top, uint32_t depth) const {
    auto const [first, last] = selections_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        Selection const& known = it->second;
        if (known.table == &table && known.node == node && known.options == options && known.top == top &&
            known.depth == depth && known.path == path_ && same_content(known.input.get(), value, 0)) {
            return &known;
        }
    }
    return nullptr;
}

// Tries the branches in order and keeps the first whose prepared copy validates; for oneOf as
// well, further matches are not counted here. When none is accepted the value stays exactly as it
// was. Inside another candidate the outcome is looked up first and stored afterwards.
void Preparer::choose_branch(CompiledNodeTable const& table, NodeIndex node, std::vector<NodeIndex> const& branches,
                             ValueNode* value, uint32_t options, bool top, uint32_t depth) {
    std::optional<std::size_t> hash;
    // The outermost selection is not hashed, since its entry would be cleared as soon as it ended.
    if (candidates_ > 0) hash = content_hash(value, 0);
    if (hash) {
        mix_into(*hash, std::hash<void const*>{}(&table));
        // Packs three parts of the key into one word: the node in the upper half, the depth above
        // the lowest bit and the top flag in that bit. Depth 3 with the flag set gives 7 in the
        // lower half.
        mix_into(*hash,
                 (static_cast<std::size_t>(node) << 32) ^ (static_cast<std::size_t>(depth) << 1) ^ (top ? 1u : 0u));
        mix_into(*hash, options);
        mix_into(*hash, path_hash(path_));
        if (Selection const* known = remembered(*hash, table, node, value, options, top, depth)) {
            // A hit without a chosen copy means that all branches refused this value before, and
            // leaving it unchanged repeats that outcome. With one, the old content is dropped
            // first because the clone is written over it.
            if (known->chosen) {
                Detail::value_drop(value);
                Detail::value_clone(value, known->chosen->get());
            }
            return;
        }
    }
    std::optional<OwnedNode> input;
    // Copied before the loop, because a winning branch replaces the value and the key needs the
    // original.
    if (hash) input = OwnedNode::clone_of(value);
    std::optional<OwnedNode> chosen;
    // From here on, selections nested inside the candidates see a count above zero and remember
    // their results.
    ++candidates_;
    for (NodeIndex const branch : branches) {
        // Each branch starts from a fresh copy, so that fills, removals and clamps made for a
        // refused branch do not reach the next one.
        OwnedNode candidate = OwnedNode::clone_of(value);
        // Prepared first and validated afterwards, so a branch may accept a value it has just
        // repaired: 150 under a maximum of 100 is clamped to 100, passes, and the value becomes
        // 100.
        run(NodeAt{&table, branch}, candidate.get(), options, top, depth + 1);
        // A scope per candidate also means a branch memo per candidate. That memo knows values by
        // address, and a later copy may reuse the addresses of an earlier one.
        ValidationScope const scope{candidate.get(), options, nullptr, std::nullopt};
        if (!validate(table, branch, candidate.get(), nullptr, WalkGuard{}, scope)) {
            // Cloned before node_move hands the candidate's content over to the value.
            if (hash) chosen = OwnedNode::clone_of(candidate.get());
            Detail::value_drop(value);
            Detail::node_move(value, candidate.get());
            break;
        }
    }
    // Clearing at zero bounds the memory to one outermost selection. Otherwise the outcome is
    // stored even when no branch won, so that the failure is not worked out again.
    if (--candidates_ == 0) {
        selections_.clear();
    } else if (hash) {
        selections_.emplace(*hash,
                            Selection{&table, node, options, top, depth, path_, std::move(*input), std::move(chosen)});
    }
}

void Preparer::prepare_object(CompiledNodeTable const& table, ObjectRules const& rules, ValueNode* value,
                              uint32_t options, bool top, uint32_t depth) {
    // kValidateSkipRequired holds back the fill for the top object only. Its members are run with
    // top false, so nested objects are still filled under that option.
    bool const fill = (options & kValidateNoRequiredFill) == 0 && !((options & kValidateSkipRequired) != 0 && top);
    if (fill && provider_ != nullptr) {
        for (std::string const& name : rules.required) {
            // Presence decides, not content: a member that exists is kept whatever its value is.
            if (Detail::map_get(value, name) != nullptr) continue;
            if (std::optional<OwnedNode> filled = provider_->member_default(path_, name)) {
                member_insert(value, name, filled->get());
            }
        }
    }
    // A shallow run still fills required members but does not remove or descend into any.
    if ((options & kValidateShallow) != 0) return;

    // Collected first: members are removed on the way.
    std::vector<std::string> keys;
    // Taken after the fill, so defaults just inserted are prepared like members that were given.
    keys.reserve(value->map.count);
    for (uint64_t i = 0; i < value->map.count; ++i) keys.emplace_back(Detail::key_text(value->map.members[i]->key));
    for (std::string const& key : keys) {
        std::vector<NodeIndex> const nodes = member_nodes(rules, key);
        if (nodes.empty()) {
            // Runs only for a key that no property and no pattern describes, and only when
            // additionalProperties is false. Removing it here lets the later validation pass
            // instead of reporting an unexpected field.
            if (forbids_unknown_members(rules)) Detail::map_remove(value, key);
            continue;
        }
        // Looked up again by key in each round, since removing a member may move the others and a
        // pointer or index kept from before would be stale.
        ValueNode* member = Detail::map_get(value, key);
        if (member == nullptr) continue;
        path_.emplace_back(key);
        // The nodes work on the same member one after another, so a later one sees what an earlier
        // one changed.
        for (NodeIndex const node : nodes) run(NodeAt{&table, node}, member, options, false, depth + 1);
        path_.pop_back();
    }
}

// Items are prepared in place and none is added or removed, so the index in the path stays right
// throughout.
void Preparer::prepare_array(CompiledNodeTable const& table, ArrayRules const& rules, ValueNode* value,
                             uint32_t options, uint32_t depth) {
    for (uint64_t i = 0; i < value->vec.count; ++i) {
        std::optional<NodeIndex> const node = item_node(rules, table, i);
        if (!node) continue;
        path_.emplace_back(i);
        run(NodeAt{&table, *node}, &value->vec.elements[i], options, false, depth + 1);
        path_.pop_back();
    }
}

// Resolves references first, then settles the branches, then applies allOf, and last the node's
// own object, array or number rules. The value pointer stays the same while its content may be
// swapped by a branch, so the type tests at the end look at the chosen content.
void Preparer::run(NodeAt at, ValueNode* value, uint32_t options, bool top, uint32_t depth) {
    if (node_of(at) == nullptr || depth > kMaxConversionDepth) return;
    while (auto const next = reference_step(at)) {
        at = *next;
        // Each reference followed counts as a level, which also ends a circle of references that
        // never reaches a real node.
        if (++depth > kMaxConversionDepth || node_of(at) == nullptr) return;
    }
    CompiledNodeTable const& table = *at.table;
    SchemaNode const& node = table.nodes[at.node];

    if (node.logic) {
        LogicRules const& logic = *node.logic;
        if (logic.kind != LogicKind::Ordinary) return;
        // Candidates are prepared and validated in full, even when the surrounding run is shallow
        // or skips required members; a branch judged on less could be chosen wrongly.
        uint32_t const branch_options = options & ~(kValidateSkipRequired | kValidateShallow);
        // A node with both lists has only its oneOf settled here; anyOf is looked at when oneOf is
        // empty.
        if (!logic.one_of_nodes.empty()) {
            // No required fill here: a oneOf branch should match the value as given, not what a fill added.
            choose_branch(table, at.node, logic.one_of_nodes, value, branch_options | kValidateNoRequiredFill, top,
                          depth);
        } else if (!logic.any_of_nodes.empty()) {
            choose_branch(table, at.node, logic.any_of_nodes, value, branch_options, top, depth);
        }
        // All allOf branches work on the value itself, after a branch may have replaced it. They
        // keep kValidateSkipRequired but not the shallow option.
        for (NodeIndex const branch : logic.all_of_nodes) {
            run(NodeAt{&table, branch}, value, options & ~kValidateShallow, top, depth + 1);
        }
    }

    if (node.object && is_object_value(value)) {
        prepare_object(table, *node.object, value, options, top, depth);
    } else if (node.array && is_vector_value(value)) {
        if ((options & kValidateShallow) == 0) prepare_array(table, *node.array, value, options, depth);
    } else if (node.scalar && is_numeric_code(value->type_code)) {
        // The minimum is applied before the maximum, so contradictory limits end at the maximum:
        // with minimum 10 and maximum 5, a 7 becomes 10 and then 5.
        ScalarRules const& rules = *node.scalar;
        clamp(value, rules.minimum, true, rules.minimum_is_exclusive);
        clamp(value, rules.maximum, false, rules.maximum_is_exclusive);
    }
}

// ---- The post-pass

void convert_to_record(SchemaNode const& node, ValueNode* value) noexcept {
    if (node.record_type == kNoTypeCode || !is_object_value(value)) return;
    if (value->type_code == node.record_type) return;
    Detail::value_convert(value, Detail::code_to_value_type(node.record_type));
}

// Tests the value itself, not a copy, with no options set, so required members and nested values
// all count.
bool accepts(CompiledNodeTable const& table, NodeIndex node, ValueNode const* value) {
    ValidationScope const scope{value, 0, nullptr, std::nullopt};
    return !validate(table, node, value, nullptr, WalkGuard{}, scope);
}

// Follows references and functions to the node that governs the value, then converts by branch or
// by target type, and finally descends into members or items. A container is converted before its
// contents.
void post_process_at(NodeAt at, ValueNode* value, uint32_t options, bool strict, uint32_t depth) {
    if (depth > kMaxConversionDepth || node_of(at) == nullptr) return;
    for (;;) {
        SchemaNode const& node = at.table->nodes[at.node];
        // Applied at each node along the chain, not just at the last one, because the record type
        // may sit on a node that is passed through on the way.
        convert_to_record(node, value);
        std::optional<NodeAt> next = reference_step(at);
        // Unless plain functions are asked for, a function node is replaced by the schema of its
        // writeValue, and the loop goes on from there, since that schema may be a reference or
        // another function.
        if (!next && node.logic && node.logic->function && (options & kValidatePlainFunctions) == 0) {
            // A function's value is what it writes; without a writeValue there is nothing to convert.
            if (!node.logic->function->write_value) return;
            next = NodeAt{at.table, *node.logic->function->write_value};
        }
        if (!next) break;
        at = *next;
        if (++depth > kMaxConversionDepth || node_of(at) == nullptr) return;
    }
    CompiledNodeTable const& table = *at.table;
    SchemaNode const& node = table.nodes[at.node];

    bool branch_converted = false;
    if (node.logic) {
        LogicRules const& logic = *node.logic;
        switch (logic.kind) {
        case LogicKind::Convert:
            // A named conversion is the whole effect of such a node; its target type and children
            // are not consulted afterwards.
            if (auto const* name = std::get_if<std::string>(&logic.target)) apply_conversion(value, *name);
            return;
        case LogicKind::Boolean:
        case LogicKind::MetaSchema:
        case LogicKind::UnresolvedRef:
        case LogicKind::LocalRef:
        case LogicKind::ExternalRef: return;
        case LogicKind::Ordinary: break;
        }
        // The first branch that accepts the value as it is now converts it. The anyOf list is
        // consulted only if no oneOf branch accepted, and the test must come before the
        // conversion, which may change the type the branch asks for.
        for (std::vector<NodeIndex> const* branches : {&logic.one_of_nodes, &logic.any_of_nodes}) {
            for (NodeIndex const branch : *branches) {
                if (!accepts(table, branch, value)) continue;
                post_process_at(NodeAt{&table, branch}, value, options, strict, depth + 1);
                branch_converted = true;
                break;
            }
            if (branch_converted) break;
        }
        // These run whether or not a branch was converted above, each on the result of the one
        // before, and they do not set the flag.
        for (NodeIndex const branch : logic.all_of_nodes) {
            post_process_at(NodeAt{&table, branch}, value, options, strict, depth + 1);
        }
    }

    // When a branch has converted the value, the node's own target type is skipped, so that it
    // does not convert the branch's result a second time.
    if (!branch_converted) {
        uint8_t const target = resolved_target_type(table, at.node);
        if (target != kNoTypeCode) convert_to_target_type(target, value, strict);
    }

    if (node.object && is_object_value(value)) {
        // Direct iteration is enough here, unlike in prepare_object, because member values change
        // but no member is added or removed.
        for (uint64_t i = 0; i < value->map.count; ++i) {
            Detail::MapMember* member = value->map.members[i];
            for (NodeIndex const child : member_nodes(*node.object, Detail::key_text(member->key))) {
                post_process_at(NodeAt{&table, child}, &member->value, options, strict, depth + 1);
            }
        }
    } else if (node.array && is_vector_value(value)) {
        for (uint64_t i = 0; i < value->vec.count; ++i) {
            if (auto const child = item_node(*node.array, table, i)) {
                post_process_at(NodeAt{&table, *child}, &value->vec.elements[i], options, strict, depth + 1);
            }
        }
    }
}

// ---- Conversions

bool convert_to(ValueNode* value, uint8_t code) noexcept {
    return Detail::value_convert(value, Detail::code_to_value_type(code));
}

// The first integer type whose range holds the double; none outside all of them (NaN included).
std::optional<uint8_t> integer_type_for(double real) noexcept {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    // Only the range decides, and the order of the tests gives the type: 5.0 is Int, 3e9 UInt32,
    // -3e9 Int64, 1e19 UInt64, and 1e20 none. A NaN fails all comparisons. set_bound differs in
    // having no UInt32 step.
    if (real >= -2147483648.0 && real <= 2147483647.0) return Detail::kCodeInt;
    if (real >= 0.0 && real <= 4294967295.0) return Detail::kCodeUInt32;
    if (std::fabs(real) <= kTwo63) return Detail::kCodeInt64;
    if (real >= 0.0 && real <= kTwo64) return Detail::kCodeUInt64;
    return std::nullopt;
}

// The types that convert_to_target_type converts to and from String. Int and Double are not among
// them, so a string does not become a plain number through its target type.
bool is_string_bound(uint8_t code) noexcept {
    return code == Detail::kCodeBinary || code == Detail::kCodeInt64 || code == Detail::kCodeDateTime ||
           code == Detail::kCodeTimespan || code == Detail::kCodeUInt64;
}

bool is_record(uint8_t code) noexcept {
    return code == Detail::kCodeEvent || code == Detail::kCodeMessage || code == Detail::kCodeAlarm;
}

// The text of a value in text storage (String, or Any holding text), without the stored NUL.
std::optional<std::string_view> stored_string(ValueNode const* value) noexcept {
    // No value means that this is not text at all, while an empty view means empty text. NULs
    // inside the text are kept, unlike in a C string.
    if (value->storage != StorageKind::Bytes) return std::nullopt;
    uint8_t const code = Detail::reported_code(value);
    if (code != Detail::kCodeString && code != Detail::kCodeAny) return std::nullopt;
    if (value->bytes.length == 0) return std::string_view{};
    return std::string_view{reinterpret_cast<char const*>(value->bytes.data),
                            static_cast<std::size_t>(value->bytes.length - 1)};
}

void set_zero_of(ValueNode* value, uint8_t code) noexcept {
    // Any code other than Int64 gives an unsigned zero; the callers pass Int64 or UInt64.
    if (code == Detail::kCodeInt64) {
        Detail::value_set_int64(value, 0);
    } else {
        Detail::value_set_uint64(value, 0);
    }
}

void convert_to_big_integer(ValueNode* value, uint8_t code) noexcept {
    uint8_t const type = Detail::reported_code(value);
    if (type == code) return;
    if (type == Detail::kCodeInt || type == Detail::kCodeDouble) {
        convert_to(value, code);
        return;
    }
    // Types not handled so far, such as booleans, nulls and containers, keep their value.
    if (type != Detail::kCodeString && type != Detail::kCodeAny) return;
    auto const text = stored_string(value);
    // Empty text becomes 0 here instead of being passed to value_convert; other text is left to
    // that function to read.
    if (text && !text->empty()) {
        convert_to(value, code);
    } else {
        set_zero_of(value, code);
    }
}

}  // namespace

void prepare_value(CompiledNodeTable const& table, NodeIndex node, ValueNode* value, PathStack& path,
                   DefaultProvider const* provider, uint32_t options, bool top, uint32_t depth) {
    if (value == nullptr) return;
    // A new Preparer for each call, so no remembered selection survives into the next one.
    Preparer(path, provider).run(NodeAt{&table, node}, value, options, top, depth);
}

void post_process(CompiledNodeTable const& table, NodeIndex node, ValueNode* value, uint32_t options, bool strict,
                  uint32_t depth) {
    if (value == nullptr) return;
    post_process_at(NodeAt{&table, node}, value, options, strict, depth);
}

void convert_to_target_type(uint8_t target, ValueNode* value, bool strict) noexcept {
    // kNoTypeCode and kSeveralTypeCodes name no single type.
    if (value == nullptr || target >= Detail::kTypeCodeCount) return;
    // A value with the any flag goes straight to the target, whatever its inner type, and skips
    // the table of allowed pairs below.
    if (value->any != 0) {
        if (target != Detail::kCodeAny) convert_to(value, target);
        return;
    }
    uint8_t const type = value->type_code;
    if (target == Detail::kCodeAny || type == Detail::kCodeNull || type == target) return;
    // The switch goes by the value's present type, and pairs it does not list leave the value
    // unchanged. An Int target for a string, for example, does nothing.
    switch (type) {
    case Detail::kCodeAny: convert_to(value, target); return;
    case Detail::kCodeInt:
        // Strict mode affects this one pair: an integer becomes a timespan only when strict is
        // off.
        if (target == Detail::kCodeDouble || (target == Detail::kCodeTimespan && !strict)) convert_to(value, target);
        return;
    case Detail::kCodeDouble:
        // The storage is tested as well because the code below reads the double payload. The
        // result need not be an Int: 3000000000.0 becomes a UInt32, and a double outside all
        // integer ranges stays a double.
        if (target == Detail::kCodeInt && value->storage == StorageKind::Double) {
            if (auto const chosen = integer_type_for(value->dbl)) convert_to(value, *chosen);
        }
        return;
    case Detail::kCodeString:
        if (is_string_bound(target)) convert_to(value, target);
        return;
    case Detail::kCodeMap:
        if (target == Detail::kCodeStruct) convert_to(value, target);
        return;
    case Detail::kCodeStruct:
        // A record is made from a struct here; a map with a record target is left alone, as the
        // case above shows.
        if (target == Detail::kCodeMap || is_record(target)) convert_to(value, target);
        return;
    default:
        if (is_string_bound(type) && target == Detail::kCodeString) convert_to(value, target);
        return;
    }
}

// Picks the conversion by name and then by the reported type. An unknown name, or a type that the
// named conversion does not list, leaves the value unchanged.
void apply_conversion(ValueNode* value, std::string_view name) noexcept {
    if (value == nullptr) return;
    uint8_t const type = Detail::reported_code(value);
    if (name == ConvertName::kNumber) {
        if (type == Detail::kCodeNull) {
            Detail::value_set_double(value, 0.0);
        } else if (type == Detail::kCodeBool) {
            // Booleans become the integers 1 and 0, while null becomes the double 0.0 and other
            // types go through value_convert to Double.
            Detail::value_set_int32(value, Detail::value_get_bool(value) ? 1 : 0);
        } else {
            convert_to(value, Detail::kCodeDouble);
        }
    } else if (name == ConvertName::kString) {
        // Values that are not finite get fixed spellings here, before the general number
        // conversion in the next branch can see them.
        if (type == Detail::kCodeDouble && value->storage == StorageKind::Double && !std::isfinite(value->dbl)) {
            set_text(value, std::isnan(value->dbl) ? "NaN" : (value->dbl > 0 ? "Infinity" : "-Infinity"));
        } else if (type == Detail::kCodeInt || type == Detail::kCodeDouble) {
            convert_to(value, Detail::kCodeString);
        } else if (type == Detail::kCodeBool) {
            set_text(value, Detail::value_get_bool(value) ? "true" : "false");
        } else if (type == Detail::kCodeNull) {
            set_text(value, "null");
        }
    } else if (name == ConvertName::kBoolean) {
        if (type == Detail::kCodeNull) {
            Detail::value_set_bool(value, false);
        } else if (type == Detail::kCodeInt) {
            Detail::value_set_bool(value, Detail::value_get_int32(value) != 0);
        } else if (type == Detail::kCodeDouble) {
            // NaN compares unequal to 0, so it is true.
            Detail::value_set_bool(value, Detail::value_get_double(value) != 0.0);
        } else if (type == Detail::kCodeString) {
            auto const text = stored_string(value);
            // Any text that is not empty is true, including "false" and "0".
            Detail::value_set_bool(value, text && !text->empty());
        }
    } else if (name == ConvertName::kBigInt64) {
        convert_to_big_integer(value, Detail::kCodeInt64);
    } else if (name == ConvertName::kUnsignedBigInt64) {
        convert_to_big_integer(value, Detail::kCodeUInt64);
    }
}

}  // namespace OrvixSrv::Schema
