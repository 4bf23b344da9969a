/*
 * Compares a new configuration tree with the committed one along their schema, adapts the new tree
 * in place and records a Change or Delete under the paths that differ. run sets up a walker and a
 * collector; walk_node then recurses, settling a node's type and schema, visiting its children,
 * taking out removed ones and recording the node itself last. Storage host listeners are asked on
 * the way, and an error from them ends the walk. The path string, the filter and the collector are
 * shared by the whole recursion, so a step restores the path and compares the collector's counters
 * to learn whether anything below it changed.
 */
#include "config/config_change_walk.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "bridge/schema_bridge.h"
#include "objects/general_exception.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {

namespace {

// Validation options after removals: 0x80 checks the value as a whole; with completion (0x01) the engine
// also fills what the removal left open.
constexpr uint32_t kValidateAfterRemoval = 0x80;
constexpr uint32_t kValidateComplete = 0x01;

// The struct layouts of one walk: a small table to begin with, rarely more than a handful of schemas.
constexpr std::size_t kLayoutBuckets = 8;

// Adds the path only to an error that carries no text, so a listener's own message is kept.
ResultPair with_path_text(ResultPair result, std::string const& path) {
    if (result != ErrorValue::SUCCESS && *result.text() == '\0') result.set_text(path);
    return result;
}

// What tells a step that something below it changed: a new record, or a change folded into a struct.
struct CollectorMark {
    // The number of recorded paths when the mark was taken. Recording a path a second time does
    // not raise it.
    std::size_t size;
    // Counts changes that left no path of their own; without it a struct would miss a change to
    // such a member.
    uint64_t folded;
};

CollectorMark mark_of(ChangeCollector const& collector) { return {collector.changes->size(), collector.folded_count}; }

bool changed_since(ChangeCollector const& collector, CollectorMark mark) {
    return collector.changes->size() != mark.size || collector.folded_count != mark.folded;
}

// Restores the path to its length before a step, whichever way the step ends.
class PathRestore {
public:
    // Steps only append to the path, so cutting it back to the stored length brings back the
    // earlier text. The string is held by reference and must outlive this object.
    explicit PathRestore(std::string& path) : path_(path), length_(path.size()) {}
    PathRestore(PathRestore const&) = delete;
    PathRestore& operator=(PathRestore const&) = delete;
    ~PathRestore() { path_.resize(length_); }

private:
    std::string& path_;
    std::size_t length_;
};

// The filter's next element, or nothing when it is used up (the filter is then dropped).
std::optional<std::pair<std::string, bool>> advance(SymbolPath*& filter) {
    // Clears only the calling step's pointer. The SymbolPath behind it is shared and moves on one
    // element per container level, and once it is used up the subtree below is walked without a
    // filter.
    if (filter == nullptr) return std::nullopt;
    if (!filter->next()) {
        filter = nullptr;
        return std::nullopt;
    }
    return std::make_pair(filter->current(), filter->is_index());
}

}  // namespace

// ---- Free functions

bool value_differs(ConstValueRef a, ConstValueRef b) {
    // Two absent nodes count as equal, and an absent node differs from a present one, even from a
    // present Null.
    if (!a.bound() && !b.bound()) return false;
    if (!a.bound() || !b.bound()) return true;
    if (a.type() != b.type()) return true;
    switch (a.type()) {
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::String:
    case ValueType::Binary:
    case ValueType::Int64:
    case ValueType::DateTime:
    case ValueType::Timespan:
    case ValueType::UInt64:
    case ValueType::UInt32:
    case ValueType::Event:
    case ValueType::Message:
    case ValueType::Alarm:
    case ValueType::Any: return !(a == b);
    // Containers of the same type, and two Nulls, count as equal here. For containers the walk
    // finds differences in the children and tracks them in children_changed.
    default: return false;
    }
}

// Lists the types to try, in order, for a value under an integer schema. The result is a single
// type when the value's size settles it, and otherwise a list that starts with Int.
std::vector<ValueType> integer_type_candidates(ConstValueRef node) {
    constexpr double kInt32Min = -2147483648.0;
    constexpr double kInt32Max = 2147483647.0;
    constexpr double kUInt32Max = 4294967295.0;
    constexpr double kTwoPow63 = 9223372036854775808.0;
    constexpr double kTwoPow64 = 18446744073709551616.0;
    switch (node.type()) {
    case ValueType::Double: {
        double const x = node.get_double();
        if (std::trunc(x) != x) break;  // a fraction, and NaN
        // The narrowest range wins: 5.0 gives Int, 3000000000.0 gives UInt32, -3000000000.0 gives
        // Int64, 1e19 gives UInt64, and 1e20 fits none of them and stays Double.
        if (x >= kInt32Min && x <= kInt32Max) return {ValueType::Int};
        if (x >= 0 && x <= kUInt32Max) return {ValueType::UInt32};
        // The upper bound is exclusive because 2^63 itself does not fit Int64, and the largest
        // Int64 has no exact double to compare with.
        if (x >= -kTwoPow63 && x < kTwoPow63) return {ValueType::Int64};
        if (x >= 0 && x < kTwoPow64) return {ValueType::UInt64};
        return {ValueType::Double};
    }
    case ValueType::UInt32:
        if (node.get_uint32() > 2147483647u) return {ValueType::UInt32};
        break;
    case ValueType::Int64: {
        int64_t const x = node.get_int64();
        if (x < -2147483648LL || x > 2147483647LL) return {ValueType::Int64};
        break;
    }
    case ValueType::UInt64: {
        uint64_t const x = node.get_uint64();
        // 5000000000 stays UInt64, 3000000000 becomes UInt32, and a value up to 2147483647 falls
        // through to the general list, where Int comes first.
        if (x > 4294967295ULL) return {ValueType::UInt64};
        if (x >= 2147483648ULL) return {ValueType::UInt32};
        break;
    }
    default: break;
    }
    return {ValueType::Int, ValueType::Double, ValueType::Int64, ValueType::UInt64};
}

// Converts the node in place and judges success by the type it has afterwards. The node may
// already be altered when this returns false, so a caller that needs the type it had must read it
// first.
bool convert_to_schema_type(ValueRef node, ValueType type) {
    std::vector<ValueType> const candidates =
        type == ValueType::Int ? integer_type_candidates(node) : std::vector<ValueType>{type};
    for (ValueType const candidate : candidates) {
        node.convert(candidate);
        if (node.type() != candidate) continue;
        // An integer schema keeps a Double only when it is integral (too large for every integer type).
        if (candidate == ValueType::Double && type == ValueType::Int) {
            double const x = node.get_double();
            // A value such as 2.5 that ends up as a Double is refused here, because an integer
            // schema accepts no fraction.
            return std::floor(x) == x;
        }
        return true;
    }
    return false;
}

// ---- The walk

ConfigChangeWalker::ConfigChangeWalker(IStorageHost* storage_host, JsonSchemaStorage& schema_store,
                                       Context const& context, ValueRef root, bool started_at_root, uint32_t flags)
    : storage_host_(storage_host), schema_store_(schema_store), context_(context), root_(root),
      started_at_root_(started_at_root), flags_(flags) {
    struct_layouts_.max_load_factor(1.0f);
    struct_layouts_.rehash(kLayoutBuckets);
}

ResultPair ConfigChangeWalker::run(IStorageHost* storage_host, JsonSchemaStorage& schema_store, Context const& context,
                                   ValueRef new_root, SymbolPath* filter, ConstValueRef old_root,
                                   std::string const& start_path, JsonSchemaPtr schema, uint32_t flags,
                                   ChangeSet& changes, bool suppress_notifications) {
    // One walker serves one run, so its cached struct layouts and schema reference do not outlive
    // the walk. An empty start path marks a walk from the configuration's root, which later
    // decides which struct members get a record of their own.
    ConfigChangeWalker walker(storage_host, schema_store, context, new_root, start_path.empty(), flags);
    ChangeCollector collector{&changes, suppress_notifications, 0};
    std::string path = start_path;
    // The start node is passed without a parent, so a change to it is recorded under its own path
    // and never folded.
    return walker.walk_node(new_root, filter, old_root, ConstValueRef(), path, std::move(schema), collector);
}

// Registers an empty Map as the definition unless one can already be loaded, so repeated calls
// leave an existing definition alone.
void ensure_schema_ref_definition(JsonSchemaStorage& store) {
    SchemaKey const key{kSchemaRefNamespace, kSchemaRefDomain};
    if (JsonSchema::from_definition(store, key, kSchemaRefDefinition)) return;
    Value open;
    open.set_type(ValueType::Map);
    store.set_definition(key, kSchemaRefName, ConstValueRef(open), false);
}

JsonSchemaPtr const& ConfigChangeWalker::schema_ref_schema() {
    if (!schema_ref_loaded_) {
        // Set before the load, so a failed load is remembered as an empty schema and not tried
        // again for each open node.
        schema_ref_loaded_ = true;
        // Every walk may meet a node of an open type, the load of a stored configuration as well as a change.
        ensure_schema_ref_definition(schema_store_);
        schema_ref_schema_ = JsonSchema::from_definition(
            schema_store_, SchemaKey{kSchemaRefNamespace, kSchemaRefDomain}, kSchemaRefDefinition);
    }
    return schema_ref_schema_;
}

// Reads a struct schema's members once per walk and keeps names, children and required as parallel
// lists: the same index means the same member in all three. The key is the identity of the schema
// node, so handles to one node share an entry.
ConfigChangeWalker::StructLayout const& ConfigChangeWalker::struct_layout(JsonSchemaPtr const& schema) {
    uint64_t const identity = Schema::schema_node_identity(schema->handle());
    auto found = struct_layouts_.find(identity);
    if (found != struct_layouts_.end()) return found->second;
    StructLayout layout;
    layout.schema = schema;
    layout.names = schema->property_names();
    layout.children.reserve(layout.names.size());
    layout.required.reserve(layout.names.size());
    for (std::string const& name : layout.names) {
        layout.children.push_back(schema->child(name));
        layout.required.push_back(schema->is_required(name));
    }
    return struct_layouts_.emplace(identity, std::move(layout)).first->second;
}

std::string ConfigChangeWalker::reference_text(JsonSchemaPtr const& schema) const {
    return schema ? schema->reference_of(context_.domain()) : std::string();
}

ResultPair ConfigChangeWalker::walk_node(ValueRef new_node, SymbolPath* filter, ConstValueRef old_node,
                                         ConstValueRef parent, std::string& path, JsonSchemaPtr schema,
                                         ChangeCollector& collector) {
    // The early returns below leave the path in whatever state the children put it, and this puts
    // it back for the caller.
    PathRestore const restore(path);
    if (!schema) return ResultPair(ErrorValue::SCHEMA, path);
    bool const complete = (flags_ & ConfigWalkFlag::kComplete) != 0;

    if (new_node.bound() && new_node.type() == ValueType::Null) {
        // Must come before the type is chosen, since that choice looks at the node's value. A Null
        // takes the type the schema assigns to it and, under completion, the default value as
        // well.
        ValueType const assigned = schema->type_for_value(new_node);
        if (assigned != ValueType::Null && assigned != ValueType::Any) new_node.set_type(assigned);
        if (complete) schema->default_value(new_node, 0);
    }

    // The type the node must have, and the schema that describes it.
    bool schema_ref_mode = schema->describes_schema();
    ValueType type = ValueType::Null;
    bool type_known = false;
    if (!schema_ref_mode) {
        JsonSchemaPtr branch;
        // A schema with alternatives is narrowed to the branch that fits the value. A removed node
        // has no new value, so the committed one picks the branch.
        type = schema->select_for_value(new_node.bound() ? ConstValueRef(new_node) : old_node, branch);
        if (branch) schema = std::move(branch);
        if (new_node.bound() && new_node.type() != type && type != ValueType::Any) {
            // Read before the conversion, which may change the node's type even when it fails, so
            // that the error names the type that was given.
            ValueType const given = new_node.type();
            if (!convert_to_schema_type(new_node, type)) return schema_type_mismatch(path, type, given);
        }
    } else if (new_node.bound() && new_node.type() != ValueType::Any) {
        type = new_node.type();
    } else if (old_node.bound()) {
        // Reached when the new node is absent or still Any: the committed value then supplies the
        // type, and a present node must convert to it and also match the schema's own type.
        type = old_node.type();
        if (new_node.bound() && schema->type() != ValueType::Any) {
            new_node.convert(type);
            if (new_node.type() != schema->type()) return ResultPair(ErrorValue::TYPE_MISMATCH, path);
        }
    } else {
        type_known = true;  // no node to go by: nothing is a schema of its own here
    }
    if (!type_known && type == ValueType::Any && new_node.bound()) {
        // An open type says nothing about its content, so the value's own type is used from here
        // on. The substitute schema is handed down unchanged to the elements and members below.
        schema = schema_ref_schema();
        if (!schema) return ResultPair(ErrorValue::SCHEMA, path);
        schema_ref_mode = true;
        type = new_node.type();
    }

    // Completion may add missing elements and members, but not at the top of a named
    // configuration, so a top-level member absent there stays absent.
    bool const create = complete && !((flags_ & ConfigWalkFlag::kNamedConfiguration) != 0 && path.empty());
    bool const is_container = type == ValueType::Vector || type == ValueType::Map || type == ValueType::Struct;

    if (filter == nullptr && new_node.bound() && old_node.bound() && !is_container &&
        !value_differs(new_node, old_node)) {
        return ResultPair();
    }

    bool children_changed = false;
    std::vector<std::string> removals;
    std::vector<PendingRemoval> pending_removals;
    std::size_t const base_length = path.size();
    auto child_path = [&](std::string_view element, ValueType kind) -> std::string& {
        path.resize(base_length);
        SymbolPath::append_element(path, element, kind);
        return path;
    };

    if (type == ValueType::Vector) {
        std::optional<uint64_t> only;
        if (auto const element = advance(filter)) {
            // A filter that names a member cannot select an element of a vector.
            if (!element->second) return ResultPair(ErrorValue::TYPE_MISMATCH, path);
            only = static_cast<uint64_t>(filter->index());
        }
        uint64_t const new_size = new_node.bound() && new_node.type() == ValueType::Vector ? new_node.size() : 0;
        bool const old_is_vector = old_node.bound() && old_node.type() == ValueType::Vector;
        uint64_t const old_size = old_is_vector ? old_node.size() : 0;
        // Runs to the longer of the two lengths so that dropped elements are met too: with three
        // committed elements and two new ones, index 2 has only an old element and ends as a
        // Delete.
        uint64_t const count = std::max(new_size, old_size);
        for (uint64_t index = 0; index < count; ++index) {
            if (only && *only != index) continue;
            ValueRef new_element;
            if (new_node.bound() && new_node.type() == ValueType::Vector) {
                if (index < new_node.size()) {
                    new_element = new_node[index];
                } else if (create) {
                    // Growing the new vector makes the element a present one, so it no longer
                    // counts as missing from the new tree.
                    new_node.get_vector().resize(index + 1);
                    new_element = new_node[index];
                }
            }
            ConstValueRef const old_element = old_is_vector && index < old_size ? old_node[index] : ConstValueRef();
            JsonSchemaPtr const element_schema = schema_ref_mode ? schema : schema->item(static_cast<int64_t>(index));
            std::string const element = std::to_string(index);
            child_path(element, ValueType::Vector);
            if (!old_element.bound() || !new_element.bound() || new_element.type() != ValueType::Null) {
                CollectorMark const before = mark_of(collector);
                ResultPair result =
                    walk_node(new_element, filter, old_element, new_node, path, element_schema, collector);
                if (result != ErrorValue::SUCCESS) return result;
                if (changed_since(collector, before)) {
                    children_changed = true;
                    if (old_element.bound() && !new_element.bound()) {
                        // The step below recorded the removal without a value to show a listener.
                        // This call writes the same path again and passes the committed element
                        // for the listener to judge.
                        result = record_removal(path, old_element, collector, element_schema);
                        if (result != ErrorValue::SUCCESS) return result;
                    }
                }
            } else {
                // A Null element asks nobody: there is no value left for a listener to judge.
                ResultPair result = record_removal(path, new_element, collector, element_schema);
                if (result != ErrorValue::SUCCESS) return result;
                // Only noted here; taking the element out at once would shift the later ones while
                // the loop still counts by index.
                removals.push_back(element);
                children_changed = true;
            }
        }
    } else if (type == ValueType::Map || (type == ValueType::Struct && schema_ref_mode)) {
        std::optional<std::string> only;
        if (auto const element = advance(filter)) only = element->first;
        bool const new_is_object = new_node.bound() && is_object_type(new_node.type());
        bool const old_is_object = old_node.bound() && is_object_type(old_node.type());
        auto member_schema = [&](std::string const& name) { return schema_ref_mode ? schema : schema->child(name); };
        if (old_is_object) {
            for (auto const& [key, old_member] : old_node.get_object().entries()) {
                std::string const name(key);
                if (only && *only != name) continue;
                ValueRef const new_member = new_is_object ? new_node[name] : ValueRef();
                // Equal members are skipped only in a plain walk. With flags set, an equal member
                // is still visited, since completion, for one, may have to fill something inside
                // it.
                if (filter == nullptr && flags_ == 0 && new_member.bound() && new_member.type() == old_member.type() &&
                    new_member == old_member) {
                    continue;
                }
                JsonSchemaPtr const child_schema = member_schema(name);
                child_path(name, ValueType::Map);
                // Null means removal for a member of a typed map, but is an ordinary value where
                // the schema is open.
                if (new_member.bound() && (schema_ref_mode || new_member.type() != ValueType::Null)) {
                    CollectorMark const before = mark_of(collector);
                    ResultPair result =
                        walk_node(new_member, filter, old_member, new_node, path, child_schema, collector);
                    if (result != ErrorValue::SUCCESS) return result;
                    if (changed_since(collector, before)) children_changed = true;
                } else {
                    JsonSchemaPtr narrowed = child_schema;
                    if (child_schema) {
                        JsonSchemaPtr branch;
                        // Narrows the member's schema by its committed value, so that the recorded
                        // reference belongs to the branch that value used.
                        child_schema->select_for_value(old_member, branch);
                        if (branch) narrowed = std::move(branch);
                    }
                    record_pending_removal(path, old_member, collector, narrowed, pending_removals);
                    removals.push_back(name);
                    children_changed = true;
                }
            }
        }
        // Looks for added keys. In an unfiltered walk, equal sizes without removals mean that the
        // first pass has already met each new key. With {a, b} committed and {a, c} new, the
        // missing b is a removal, so this pass runs and finds c.
        if (new_is_object && (!old_is_object || new_node.size() != old_node.size() || !removals.empty())) {
            for (auto const& [key, new_member] : new_node.get_object().entries()) {
                std::string const name(key);
                if (only && *only != name) continue;
                if (old_is_object && old_node.contains(name)) continue;
                child_path(name, ValueType::Map);
                CollectorMark const before = mark_of(collector);
                ResultPair result =
                    walk_node(new_member, filter, ConstValueRef(), new_node, path, member_schema(name), collector);
                if (result != ErrorValue::SUCCESS) return result;
                if (changed_since(collector, before)) children_changed = true;
            }
        }
    } else if (type == ValueType::Struct) {
        std::optional<std::string> only;
        if (auto const element = advance(filter)) only = element->first;
        // The reference is held while the recursion below may add layouts for other schemas; an
        // unordered map does not move its elements when it grows.
        StructLayout const& layout = struct_layout(schema);
        bool const new_is_object = new_node.bound() && is_object_type(new_node.type());
        bool const old_is_object = old_node.bound() && is_object_type(old_node.type());
        for (std::size_t index = 0; index < layout.names.size(); ++index) {
            std::string const& name = layout.names[index];
            if (only && *only != name) continue;
            ConstValueRef const old_member = old_is_object ? old_node[name] : ConstValueRef();
            ValueRef new_member = new_is_object ? new_node[name] : ValueRef();
            if (create && new_is_object && !new_member.bound()) new_member = new_node.get_object().emplace(name);
            // Under completion only required members are walked. An optional member created just
            // above is dropped again after the loop if it still has no value.
            if (!layout.required[index] && complete) continue;
            child_path(name, ValueType::Struct);
            CollectorMark const before = mark_of(collector);
            ResultPair result =
                walk_node(new_member, filter, old_member, new_node, path, layout.children[index], collector);
            if (result != ErrorValue::SUCCESS) return result;
            if (changed_since(collector, before)) children_changed = true;
        }
        if (complete && new_is_object) {
            // The names are copied first because removing a member during the iteration would
            // disturb it.
            std::vector<std::string> dropped;
            for (auto const& [key, member] : new_node.get_object().entries()) {
                std::string name(key);
                if (!member.isset() || !schema->child(name)) dropped.push_back(std::move(name));
            }
            ObjectView const members = new_node.get_object();
            for (std::string const& name : dropped) members.remove(name);
        }
    }
    // The children left their last element on the path; from here on it must name this node again.
    path.resize(base_length);

    if (new_node.bound()) {
        // Goes from the back so that earlier indexes stay valid: with elements 1 and 3 to remove,
        // taking 1 first would move the old element 3 to index 2.
        for (auto key = removals.rbegin(); key != removals.rend(); ++key) {
            remove_value_by_schema_path(new_node, *key, *schema);
        }
        // A vector can also shrink without a noted removal, when the new one simply came in
        // shorter, and that needs the same check of the whole value.
        bool const shortened = old_node.bound() && old_node.type() == ValueType::Vector &&
                               new_node.type() == ValueType::Vector && new_node.size() < old_node.size();
        if (old_node.bound() && (!removals.empty() || shortened)) {
            ResultPair validated;
            if (complete) {
                try {
                    schema->validate_or_throw(new_node, kValidateAfterRemoval | kValidateComplete, path);
                } catch (GeneralException const& failure) {
                    validated = failure.to_result_pair();
                }
            } else {
                validated = schema->check(new_node, kValidateAfterRemoval, path);
            }
            if (validated != ErrorValue::SUCCESS) {
                // Empties the whole change set, including records made outside this node, so a
                // value that fails this check leaves nothing behind to commit.
                collector.changes->clear();
                return validated;
            }
        }
    }

    // A container whose own type is unchanged gets past this line only through a change among its
    // children.
    if (!value_differs(new_node, old_node) && !children_changed) return ResultPair();
    if (!new_node.bound()) return record_removal(path, ConstValueRef(), collector, schema);
    // Under kDelete a node counts as deleted only when nothing below it changed; a container that
    // lost or changed a member is still recorded as a Change.
    bool const removed = (new_node.type() == ValueType::Null && (flags_ & ConfigWalkFlag::kReplace) != 0) ||
                         (!children_changed && (flags_ & ConfigWalkFlag::kDelete) != 0);
    ResultPair own = removed ? record_removal(path, new_node, collector, schema)
                             : record_change(path, new_node, old_node, parent, collector, schema);
    if (own != ErrorValue::SUCCESS) return own;
    // Listeners hear about the node's own change first, and about its removed members only when
    // that was not refused.
    return ask_pending_removals(pending_removals, collector);
}

ResultPair ConfigChangeWalker::record_change(std::string const& path, ValueRef new_node, ConstValueRef old_node,
                                             ConstValueRef parent, ChangeCollector& collector,
                                             JsonSchemaPtr const& schema) {
    std::string reference = reference_text(schema);
    ResultPair answer;
    if (!collector.suppress_notifications && storage_host_ != nullptr) {
        if ((flags_ & ConfigWalkFlag::kImport) != 0) {
            // An import listener also sees the root of the walk; when that is absent, the node
            // itself stands in for it.
            ConstValueRef const root = root_.bound() ? ConstValueRef(root_) : ConstValueRef(new_node);
            answer = storage_host_->before_import(context_, path, new_node, root, reference);
        } else {
            answer = storage_host_->before_change(context_, path, new_node, reference);
        }
        if (answer == ErrorValue::IGNORE) {
            // The listener keeps the committed value: the node goes back to it and nothing is recorded.
            if (old_node.bound()) {
                new_node.set(old_node);
            } else {
                new_node.set(Value());
            }
            return ResultPair();
        }
    }
    // A member of a nested struct is not a path of its own for the listeners: its struct is recorded.
    bool const recorded = !parent.bound() || new_node.type() == ValueType::Struct || parent.type() == ValueType::Map ||
                          parent.type() == ValueType::Vector ||
                          (started_at_root_ && parent.native_handle() == root_.native_handle());
    if (recorded) {
        (*collector.changes)[path] = ChangeTypeWrapper(ConfigChangeType::Change, std::move(reference));
    } else {
        // For example, when an Int inside a struct that is itself a member of the root changes,
        // the Int only raises this count. The struct sees the raised count, treats itself as
        // changed and is recorded under its own path.
        ++collector.folded_count;
    }
    return with_path_text(std::move(answer), path);
}

// Records the Delete at once, so the parent notices the change, but leaves the listeners to
// ask_pending_removals. The kept node refers to the committed tree, which must stay in place until
// then.
void ConfigChangeWalker::record_pending_removal(std::string const& path, ConstValueRef node, ChangeCollector& collector,
                                                JsonSchemaPtr const& schema, std::vector<PendingRemoval>& pending) {
    std::string reference = reference_text(schema);
    (*collector.changes)[path] = ChangeTypeWrapper(ConfigChangeType::Delete, reference);
    pending.push_back(PendingRemoval{path, node, std::move(reference)});
}

ResultPair ConfigChangeWalker::ask_pending_removals(std::vector<PendingRemoval> const& pending,
                                                    ChangeCollector const& collector) {
    if (storage_host_ == nullptr || collector.suppress_notifications) return ResultPair();
    for (PendingRemoval const& removal : pending) {
        if (!removal.node.isset()) continue;
        ResultPair result = storage_host_->before_delete(context_, removal.path, removal.node, removal.reference);
        // The first refusal ends the questions, and the removals after it are not put to a
        // listener.
        if (result != ErrorValue::SUCCESS) return with_path_text(std::move(result), removal.path);
    }
    return ResultPair();
}

ResultPair ConfigChangeWalker::record_removal(std::string const& path, ConstValueRef node, ChangeCollector& collector,
                                              JsonSchemaPtr const& schema) {
    std::string reference = reference_text(schema);
    (*collector.changes)[path] = ChangeTypeWrapper(ConfigChangeType::Delete, reference);
    // The Delete is recorded even when nobody is asked; a node without a value gives a listener
    // nothing to judge.
    if (storage_host_ == nullptr || collector.suppress_notifications || !node.isset()) return ResultPair();
    return with_path_text(storage_host_->before_delete(context_, path, node, reference), path);
}

}  // namespace OrvixSrv
