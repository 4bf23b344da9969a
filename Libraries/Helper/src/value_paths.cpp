/*
 * Takes a single step down a value tree, from a node to the child that one path element names.
 * child works on writable values and can add the child, while const_child only looks it up. An
 * empty step from child means the node is unbound or the element kind does not fit it; an unbound
 * reference paired with true means the kind was acceptable but no child came of it.
 */
#include "Helper/value_paths.h"

#include <algorithm>

#include "Helper/numbers.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

// Stricter than parse_uint64: child finds nothing for "+1", where const_child reads index 1.
bool all_digits(std::string const& text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

SymbolStep SymbolPath::child(ValueRef node, std::string const& element, bool create, PathElementKind kind) {
    if (!node.bound()) {
        return {};
    }
    ValueType const type = node.type();
    if (type == ValueType::Vector) {
        if (kind != PathElementKind::Any && kind != PathElementKind::Index) {
            return {};
        }
        VectorView const elements = node.get_vector();
        // A created element always goes to the end, whatever index the path names.
        if (create) {
            return {elements.push_back(), true};
        }
        if (!all_digits(element)) {
            return {ValueRef(), true};
        }
        std::optional<uint64_t> const index = Strings::parse_uint64(element);
        // No index comes back when the digits exceed 64 bits; that ends like an index past the
        // last element. With 3 elements, "2" is found and "3" is not.
        if (!index || *index >= elements.size()) {
            return {ValueRef(), true};
        }
        return {node[static_cast<unsigned long long>(*index)], true};
    }
    if (is_object_type(type)) {
        // Other kinds are all taken as a member name, even for digits: "7" with kind Any looks up
        // the member called "7".
        if (kind == PathElementKind::Index) {
            return {};
        }
        ObjectView const members = node.get_object();
        if (create) {
            // An existing member is kept as it is and returned.
            auto const inserted = members.insert(element, Value());
            // The end iterator signals that no member was inserted or found, so it must not be
            // dereferenced.
            if (inserted == members.end()) {
                return {ValueRef(), true};
            }
            return {*inserted, true};
        }
        auto const found = members.find(element);
        if (found == members.end()) {
            return {ValueRef(), true};
        }
        return {*found, true};
    }
    // Scalars and other non-containers have no children, and create does not turn them into a
    // container.
    return {ValueRef(), true};
}

ConstValueRef SymbolPath::const_child(ConstValueRef node, std::string const& element) {
    if (!node.bound()) {
        return {};
    }
    ValueType const type = node.type();
    if (type == ValueType::Vector) {
        // Read-only lookups accept what the strict number reader accepts, so «+1» is index 1.
        if (element.empty()) {
            return {};
        }
        std::optional<uint64_t> const index = Strings::parse_uint64(element);
        if (!index || *index >= node.size()) {
            return {};
        }
        return node[static_cast<unsigned long long>(*index)];
    }
    if (is_object_type(type)) {
        return node[element];
    }
    return {};
}

}  // namespace OrvixSrv
