/*
 * Resolves a write path step by step against the value and its schema in parallel, then merges the
 * given value into the node it ends at. write_config_value does the walk and fills the caller's
 * ConfigInsertPosition; merge_config_value does the merge and calls itself for vector elements,
 * for object members through merge_members, and for allOf branches. Both work in place on the
 * caller's configuration, so whatever was created or merged before a failure stays there. A path
 * string travels down the recursion by reference and comes back naming the node that failed.
 */
#include "config_write.h"

#include <optional>
#include <utility>
#include <vector>

#include "Helper/key_rules.h"
#include "Helper/symbol_path.h"
#include "Helper/value_paths.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "config/config_change_walk.h"
#include "objects/general_exception.h"
#include "values/schema_value_paths.h"

namespace OrvixSrv {

namespace {

// Types whose nodes have children, by name or by index.
bool is_container_type(ValueType type) noexcept { return is_object_type(type) || type == ValueType::Vector; }

// The first member name inside the value that cannot be one path segment, as the key check's failure. A
// value taken whole is checked as deep as it goes, so no key reaches the configuration unchecked.
ResultPair check_keys(ConstValueRef value) {
    // An unbound value holds no names and passes, as does a scalar further down.
    if (!value.bound()) return ResultPair();
    ValueType const type = value.type();
    if (is_object_type(type)) {
        for (auto const& [key, member] : value.get_object().entries()) {
            std::string const name(key);
            // A name is checked before its member is entered, so when both an outer and an inner
            // name are bad, the outer one is reported.
            ResultPair checked = validate_key(name.c_str(), {}, true);
            if (checked != ErrorValue::SUCCESS) return checked;
            checked = check_keys(member);
            if (checked != ErrorValue::SUCCESS) return checked;
        }
    } else if (type == ValueType::Vector) {
        for (ConstValueRef const element : value.get_vector()) {
            ResultPair checked = check_keys(element);
            if (checked != ErrorValue::SUCCESS) return checked;
        }
    }
    return ResultPair();
}

// A boolean true or an empty schema: nothing is said about the value, so any member of it is allowed.
bool accepts_every_value(JsonSchema const& schema) {
    Value document;
    // The judgement is made on the schema written out as a value: true and {} accept everything,
    // while false or an object with a single keyword does not.
    schema.to_value(ValueRef(document), 0);
    if (document.type() == ValueType::Bool) return document.get_bool();
    return is_object_type(document.type()) && document.size() == 0;
}

// The separator before `element` below a node of `parent_type`; an index element reads as one even below a
// node whose type says nothing.
ValueType separator_kind(ValueType parent_type, bool is_index) noexcept {
    // A parent that is a container decides by itself, so an index element below a Map still gets
    // the Map kind.
    if (is_container_type(parent_type)) return parent_type;
    return is_index ? ValueType::Vector : ValueType::Struct;
}

// Merges the source's members into the target's, each under its member schema.
MergeResult merge_members(Context const& context, ValueRef target, ConstValueRef source, JsonSchema const& schema,
                          uint32_t options, std::string& path, ConfigDeleteCallback const& on_delete,
                          bool check_member_keys) {
    // Members are handled in the source's order, and the first failure ends the merge. Members of
    // the target that the source does not name are left alone.
    MergeResult merged;
    ObjectView const members = target.get_object();
    for (auto const& [key, member] : source.get_object().entries()) {
        std::string const name(key);
        if (check_member_keys) {
            ResultPair checked = validate_key(name.c_str(), {}, true);
            // path is not extended yet, so a refused key is reported against the container that
            // would have held it.
            if (checked != ErrorValue::SUCCESS) return MergeResult{std::move(checked), false};
        }
        auto const slot = members.insert(name, Value());
        // Without a slot the target cannot take members, which is a fault of the container, hence
        // its own path in the result.
        if (slot == members.end()) return MergeResult{ResultPair(ErrorValue::TYPE_MISMATCH, path), false};
        std::string member_path = SymbolPath::append_child(path, name, ValueType::Map);
        MergeResult result =
            merge_config_value(context, *slot, member, schema.child(name), options, member_path, on_delete);
        if (result.result != ErrorValue::SUCCESS) {
            // The nested merge may already have lengthened member_path. Handing it up at each
            // level leaves the outermost caller with the path of the deepest node that failed.
            path = std::move(member_path);
            return result;
        }
        merged.removed = result.removed;
    }
    return merged;
}

}  // namespace

// Settles the cases in a fixed order: schema documents, deletion, missing source or schema,
// composed schemas, Null, conversion, and last the merge by type. Each step relies on the earlier
// ones having returned. From the switch on, for instance, source, schema and target are all
// present, and value has the type being switched on unless that is Any. options and schema are
// by-value parameters that may be changed here for this node and the merges below it without
// affecting its siblings.
MergeResult merge_config_value(Context const& context, ValueRef target, ConstValueRef source, JsonSchemaPtr schema,
                               uint32_t options, std::string& path, ConfigDeleteCallback const& on_delete) {
    if (schema && schema->describes_schema()) {
        ResultPair checked = check_keys(source);
        if (checked != ErrorValue::SUCCESS) return MergeResult{std::move(checked), false};
        // The value is stored as it stands, with no type selection or conversion, so the key check
        // is the only test it gets.
        target.set(source);
        return MergeResult{};
    }
    // Deletion comes before the source check because a delete command carries no value. With no
    // callback the default result counts as consent; a refusal is returned as the callback gave it
    // and the target keeps its value. An agreed deletion only sets the node to Null here, and
    // write_config_value then takes the entry out of its parent.
    if ((options & ConfigWriteOption::kDelete) != 0 && target.bound()) {
        std::string const reference = schema ? schema->reference_of(context.domain()) : std::string();
        ResultPair answer = on_delete ? on_delete(context, path, target, reference) : ResultPair();
        bool const removed = answer == ErrorValue::SUCCESS;
        if (removed) target.set(Value());
        return MergeResult{std::move(answer), removed};
    }
    if (!source.bound()) return MergeResult{ResultPair(ErrorValue::TYPE_MISMATCH, path), false};
    if (!schema) return MergeResult{ResultPair(ErrorValue::SCHEMA, path), false};

    // The branch a value selects says nothing about the composition it came from; that stays the judge of
    // a value of another shape.
    JsonSchemaPtr const composed = schema;
    JsonSchemaPtr branch;
    ValueType type = schema->select_for_value(source, branch);
    // When the source does not settle a type, the existing target is asked, so the value already
    // stored can pick the branch.
    if (target.bound() && type == ValueType::Any) type = schema->select_for_value(target, branch);
    if (branch) schema = std::move(branch);
    if (!target.bound()) return MergeResult{ResultPair(ErrorValue::UNEXPECTED), false};

    // Composition matters only when either side differs from the selected type; if both already
    // match, the selected branch is used directly.
    if (target.type() != type || source.type() != type) {
        std::vector<JsonSchemaPtr> const all_of = schema->alternatives("allOf");
        if (!all_of.empty()) {
            // Every branch sees the target as it was; the one merged last wins.
            std::optional<Value> last;
            for (std::size_t index = 0; index < all_of.size(); ++index) {
                // Later branches of type Any are skipped, so one that fixes no type cannot
                // override the result of one that does. The first branch is always merged, which
                // means last is set whenever the loop completes.
                if (index != 0 && all_of[index]->type() == ValueType::Any) continue;
                // Each branch merges into its own copy, so a failing branch returns with the
                // target unchanged.
                Value scratch(target);
                MergeResult const result =
                    merge_config_value(context, ValueRef(scratch), source, all_of[index], options, path, on_delete);
                if (result.result != ErrorValue::SUCCESS) return MergeResult{result.result, false};
                last = std::move(scratch);
            }
            if (last) target.set(std::move(*last));
            return MergeResult{};
        }
        if ((composed->has_array_keyword("anyOf") || composed->has_array_keyword("oneOf")) &&
            (is_container_type(source.type()) || is_container_type(target.type()))) {
            // A map written into a struct of a composed schema takes the struct's place whole.
            if (target.type() == ValueType::Struct && source.type() == ValueType::Map) {
                // The flag must be set before the target takes the source's type, since the Struct
                // can no longer be recognised afterwards.
                options |= ConfigWriteOption::kReplace;
            }
            target.set_type(source.type());
        }
    }

    // Null is handled ahead of conversion, so it resets a node of any schema type. The node stays
    // in its parent as Null; only a deletion removes the entry.
    if (source.type() == ValueType::Null) {
        target.set(Value());
        return MergeResult{};
    }
    // The source is copied only when it must be converted: a merge below goes member by member and would
    // otherwise copy every subtree once per level.
    std::optional<Value> converted;
    ConstValueRef value = source;
    if (type != ValueType::Any) {
        if (source.type() != type) {
            converted.emplace(source);
            if (!convert_to_schema_type(ValueRef(*converted), type)) {
                return MergeResult{schema_type_mismatch(path, type, source.type()), false};
            }
            // From here value refers into converted, so it must not be read once take has moved
            // converted away. That holds because each call of take is directly returned.
            value = ConstValueRef(*converted);
        }
        // The switch follows the type the value really has after conversion.
        type = value.type();
        // A Null target has nothing to convert and just takes the type. The outcome of convert is
        // not tested here: the Vector, Map and Struct cases compare the target's type again and
        // answer TYPE_MISMATCH if it differs.
        if (target.type() == ValueType::Null) {
            target.set_type(type);
        } else if (target.type() != type) {
            target.convert(type);
        }
    }

    // The (converted) source in the target's place; its keys are checked first where it is taken whole.
    auto const take = [&](bool check) -> MergeResult {
        if (check) {
            ResultPair checked = check_keys(value);
            if (checked != ErrorValue::SUCCESS) return MergeResult{std::move(checked), false};
        }
        if (converted) {
            target.set(std::move(*converted));
        } else {
            target.set(value);
        }
        return MergeResult{};
    };

    bool const replace = (options & ConfigWriteOption::kReplace) != 0;
    bool const remove = (options & ConfigWriteOption::kDelete) != 0;
    // A vector or map that Delete empties or Replace takes whole (its keys checked); none when it is merged.
    auto const take_whole = [&](ValueType container) -> std::optional<MergeResult> {
        if (target.type() != container) return MergeResult{ResultPair(ErrorValue::TYPE_MISMATCH, path), false};
        if (remove) {
            target.clear();
            return MergeResult{};
        }
        // An empty optional tells the caller to go on with its own merge.
        if (!replace) return std::nullopt;
        return take(true);
    };
    switch (type) {
    // With no type to merge by, the source replaces the target whole, even a container written
    // without Replace.
    case ValueType::Any: return take(true);
    case ValueType::Bool:
    case ValueType::Double:
    case ValueType::String:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32:
    case ValueType::DateTime:
    case ValueType::Timespan:
    case ValueType::Binary:
    case ValueType::Int:
    case ValueType::Event:
    case ValueType::Message:
    // Scalars have no member names, so the key check is skipped.
    case ValueType::Alarm: return take(false);
    case ValueType::Vector: {
        if (std::optional<MergeResult> whole = take_whole(ValueType::Vector)) return std::move(*whole);
        MergeResult merged;
        VectorView const elements = target.get_vector();
        // Fixed before the loop because the size grows inside it. For a target [1,2,3] and a
        // source [9], a plain write starts at 0 and gives [9,2,3], Add starts at 3 and gives
        // [1,2,3,9], and Replace has already returned [9] above, so it wins when both are set. The
        // options are passed down, so Add also appends to vectors nested in the elements.
        uint64_t const first = (options & ConfigWriteOption::kAdd) != 0 ? elements.size() : 0;
        JsonSchemaPtr const item_schema = schema->item(0);
        uint64_t const count = value.size();
        for (uint64_t index = 0; index < count; ++index) {
            uint64_t const at = first + index;
            // The element has to exist before target[at] can be bound for the merge.
            if (elements.size() <= at) elements.resize(at + 1);
            std::string element_path = SymbolPath::with_index(path, at);
            MergeResult result =
                merge_config_value(context, target[at], value[index], item_schema, options, element_path, on_delete);
            if (result.result != ErrorValue::SUCCESS) {
                path = std::move(element_path);
                return result;
            }
            merged.removed = result.removed;
        }
        return merged;
    }
    case ValueType::Map: {
        if (std::optional<MergeResult> whole = take_whole(ValueType::Map)) return std::move(*whole);
        // Map keys come freely from the writer, so each one is checked before it is inserted.
        return merge_members(context, target, value, *schema, options, path, on_delete, true);
    }
    case ValueType::Struct: {
        if (target.type() != ValueType::Struct || remove) {
            return MergeResult{ResultPair(ErrorValue::TYPE_MISMATCH, path), false};
        }
        // The copy drops members the source lacks; the merge that follows still runs each member
        // through its own schema, which the copy alone would not do. For a target {a:1,b:2} and a
        // source {a:5}, Replace leaves {a:5}, a plain write {a:5,b:2}.
        if (replace) target.set(value);
        // Names are not checked as keys here. A member for which the schema yields no child fails
        // in merge_config_value with SCHEMA.
        return merge_members(context, target, value, *schema, options, path, on_delete, false);
    }
    default: return MergeResult{};
    }
}

// Walks the path with node and schema moving down together, creating missing nodes unless the
// command is a Delete, and merges at the end. parent and parent_schema trail one step behind,
// because a deletion needs the container as well as the node. An empty path skips the loop and
// addresses the root itself.
ConfigWriteResult write_config_value(Context const& context, std::string const& path, Value* root,
                                     JsonSchemaPtr const& root_schema, ConfigInsertPosition& position,
                                     ConstValueRef write_value, uint32_t options,
                                     ConfigDeleteCallback const& on_delete) {
    bool const remove = (options & ConfigWriteOption::kDelete) != 0;
    SymbolPath elements(path.c_str());
    // An unreadable path must never fall back to the whole configuration.
    if (!elements.is_valid()) return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::INVALID_SUBSYMBOL, path)};

    ValueRef node = root != nullptr ? ValueRef(*root) : ValueRef();
    ValueRef parent;
    JsonSchemaPtr schema = root_schema;
    JsonSchemaPtr parent_schema;
    JsonSchemaPtr created_schema;
    std::string reached;
    std::string last_element;
    bool last_is_index = false;
    bool created = false;

    while (elements.next()) {
        std::string const element = elements.current();
        bool const is_index = elements.is_index();
        // The step before may have found an existing node that the schema does not describe. That
        // is an error here only because more elements follow; for the last element the check after
        // the loop answers SCHEMA.
        if (!schema) return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::INVALID_SUBSYMBOL, reached)};
        ValueType const schema_type = schema->type();
        PathElementKind const kind = is_index ? PathElementKind::Index : PathElementKind::Name;
        JsonSchemaPtr child_schema = is_index ? schema->item(elements.index()) : schema->child(element);
        // A schema that takes any value takes any member below it too: a definition namespace is reached so.
        if (!child_schema && accepts_every_value(*schema)) child_schema = schema;
        // A node that took its schema's default Null becomes the container the path steps into.
        if (child_schema && !remove && node.bound() && node.type() == ValueType::Null) {
            // If the schema names no container type, the element decides: an index makes a Vector,
            // a name makes a Map.
            node.set_type(is_container_type(schema_type) ? schema_type : is_index ? ValueType::Vector : ValueType::Map);
        }
        // This first lookup does not create anything, so a missing node can be told from an
        // existing one before Delete or a missing schema ends the walk.
        SymbolStep step = SymbolPath::child(node, element, false, kind);
        bool const below_map = schema_type == ValueType::Map;
        if (!created && below_map) {
            // Each further map on the way overwrites this, and it stops changing after the first
            // created node. It thus names the deepest map entry that existed or was itself the
            // first one created.
            position.key_path = SymbolPath::append_child(reached, element, ValueType::Map);
        }
        if (!step.node.bound() && step.applicable) {
            if (remove) return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::ENTRY_NOT_FOUND, reached)};
            // Nothing is created where the schema describes nothing.
            if (child_schema) step = SymbolPath::child(node, element, true, kind);
            if (!step.node.bound() || !child_schema) {
                std::string const& text = below_map ? position.key_path : element;
                return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::INVALID_SUBSYMBOL, text)};
            }
            child_schema->default_value(step.node, 0);
            // Only the topmost new node is recorded, since the nodes created below it are part of
            // it.
            if (!created) {
                created = true;
                created_schema = child_schema;
                position.parent_path = reached;
                position.element = element;
            }
        }
        if (!elements.is_last()) {
            // Must run before node moves on, because the separator depends on the type of the node
            // the element sits in. The last element is left out, so reached ends as the path of
            // the parent: for elements A, B, C it holds A and B.
            SymbolPath::append_element(reached, element,
                                       separator_kind(node.bound() ? node.type() : schema_type, is_index));
        }
        parent = node;
        parent_schema = schema;
        node = step.node;
        schema = std::move(child_schema);
        last_element = element;
        last_is_index = is_index;
    }

    position.schema = created ? created_schema : schema;
    if (!position.schema || !schema) {
        return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::SCHEMA, path)};
    }
    // Success here means only that the schema describes the path: nothing was merged, and the
    // returned path is empty. A null root ends here if no step yields a node.
    if (!node.bound()) {
        if (remove && root != nullptr) {
            return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::ENTRY_NOT_FOUND, reached)};
        }
        position.root = root;
        return ConfigWriteResult{parent, {}, ResultPair()};
    }
    if (remove && created && node.type() == ValueType::Null) {
        return ConfigWriteResult{ValueRef(), {}, ResultPair(ErrorValue::ENTRY_NOT_FOUND, path)};
    }

    std::string written = reached;
    // After an empty path there is no last element, and written stays empty for the whole
    // configuration.
    if (!last_element.empty() || last_is_index) {
        ValueType const parent_type = parent.bound() ? parent.type() : ValueType::Null;
        SymbolPath::append_element(written, last_element, separator_kind(parent_type, last_is_index));
    }
    // A separate copy, because the merge rewrites its path on failure while success must report
    // the node addressed.
    std::string merge_path = written;
    MergeResult merged = merge_config_value(context, node, write_value, schema, options, merge_path, on_delete);
    // Without a parent, when the whole configuration was addressed, there is no entry to take out.
    if (merged.result == ErrorValue::SUCCESS && (remove || merged.removed) && parent.bound() && parent_schema) {
        remove_value_by_schema_path(parent, last_element, *parent_schema);
    }
    position.root = root;
    // Braced initializers are evaluated left to right, so the comparison reads merged.result
    // before it is moved from.
    return ConfigWriteResult{parent, merged.result == ErrorValue::SUCCESS ? written : merge_path,
                             std::move(merged.result)};
}

}  // namespace OrvixSrv
