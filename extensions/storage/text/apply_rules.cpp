/*
 * Applies one written value to a cached configuration tree at a symbol path. apply_value first
 * looks the path up in the given tree, and that result together with the replace and delete flags
 * picks the course: set the single node, remove it, or copy its whole parent. find_node does the
 * lookups for each course, and only the last step of a plain write asks for a node to be created.
 * No state is kept between calls.
 */
#include "apply_rules.h"

#include <algorithm>

#include "Helper/numbers.h"
#include "Helper/value_paths.h"
#include "OrvixSrv/Views.h"

namespace OrvixTextStorage {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ErrorValue;
using OrvixSrv::PathElementKind;
using OrvixSrv::SymbolPath;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// The node the path names inside `root`, or with `parent` the node that holds its last element; unbound
// when the path is invalid or a step finds nothing. The stored configuration has no schema here, so a
// missing node is never created on the way.
ValueRef find_node(ValueRef root, std::string const& path, bool parent) {
    SymbolPath walker(path.c_str());
    if (!walker.is_valid()) {
        return {};
    }
    ValueRef current = root;
    while (walker.next()) {
        // With `parent` set the walk stops before the last element: "a::b::c" gives b, while "a"
        // and the empty path give the root itself.
        if (parent && walker.is_last()) {
            break;
        }
        bool const is_index = walker.is_index();
        if (current.type() == ValueType::Vector && !is_index) {
            return {};
        }
        OrvixSrv::SymbolStep const step = SymbolPath::child(current, walker.current(), false,
                                                            is_index ? PathElementKind::Index : PathElementKind::Name);
        if (!step.applicable || !step.node.bound()) {
            return {};
        }
        current = step.node;
    }
    return current;
}

// The empty check is needed because all_of is true for an empty range. "12" passes; "-1" and "" do
// not.
bool is_decimal(std::string const& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The delete option without a new node: the last element goes from its parent.
ApplyOutcome remove_last_element(ValueRef current, std::string const& path) {
    LastElement const last = split_last_element(path);
    ValueRef const parent = find_node(current, last.parent, false);
    if (!parent.bound() || last.element.empty()) {
        return ApplyOutcome::Failed;
    }
    if (parent.type() == ValueType::Vector) {
        // A name used on a vector yields no index and fails here, before remove is called.
        std::optional<uint64_t> const index =
            is_decimal(last.element) ? OrvixSrv::Strings::parse_uint64(last.element) : std::nullopt;
        if (!index || parent.get_vector().remove(*index) != ErrorValue::SUCCESS) {
            return ApplyOutcome::Failed;
        }
        return ApplyOutcome::Changed;
    }
    if (parent.get_object().remove(last.element) != ErrorValue::SUCCESS) {
        return ApplyOutcome::Failed;
    }
    return ApplyOutcome::Changed;
}

}  // namespace

ApplyOutcome apply_value(Value& current, Value& given, std::string const& path, uint32_t flags) {
    bool const replace = (flags & OrvixSrv::kStorageWriteReplace) != 0;
    bool const remove = (flags & OrvixSrv::kStorageWriteDelete) != 0;
    ValueRef const current_root(current);
    ValueRef const given_root(given);
    ValueRef const new_node = find_node(given_root, path, false);

    if (new_node.bound() && !replace && !remove) {
        ValueRef const old_node = find_node(current_root, path, false);
        if (old_node.bound()) {
            if (ConstValueRef(old_node) == ConstValueRef(new_node)) {
                return ApplyOutcome::Unchanged;
            }
            if ((flags & OrvixSrv::kStorageWriteServerSupplied) != 0 && path.empty()) {
                old_node.swap(given_root);
            } else {
                old_node.set(ConstValueRef(new_node));
            }
            return ApplyOutcome::Changed;
        }
        LastElement const last = split_last_element(path);
        // Only the last element may be new: for "a::b::c" both a and b must already exist in the
        // current value, otherwise the write fails with nothing created.
        ValueRef const parent = find_node(current_root, path, true);
        if (!parent.bound()) {
            return ApplyOutcome::Failed;
        }
        OrvixSrv::SymbolStep const made =
            SymbolPath::child(parent, last.element, true, last.index ? PathElementKind::Index : PathElementKind::Name);
        if (!made.node.bound()) {
            return ApplyOutcome::Failed;
        }
        made.node.set(ConstValueRef(new_node));
        return ApplyOutcome::Changed;
    }
    // Delete means removal only when `given` holds nothing at the path. If it does hold a node
    // there, the parent copy below runs instead.
    if (remove && !replace && !new_node.bound()) {
        return remove_last_element(current_root, path);
    }
    // The whole parent is copied, so siblings follow `given` too. With path "a::b", current
    // {a:{b:0,c:2}} and given {a:{b:1}}, the result is {a:{b:1}} and c is gone. With the empty
    // path both parents are the roots.
    if (replace || remove) {
        ValueRef const old_parent = find_node(current_root, path, true);
        ValueRef const new_parent = find_node(given_root, path, true);
        if (!old_parent.bound() || !new_parent.bound()) {
            return ApplyOutcome::Failed;
        }
        old_parent.set(ConstValueRef(new_parent));
        return ApplyOutcome::Changed;
    }
    // Reached when neither flag is set and `given` has no node at the path.
    return ApplyOutcome::Failed;
}

}  // namespace OrvixTextStorage
