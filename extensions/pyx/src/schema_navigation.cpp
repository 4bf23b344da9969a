/*
 * Walks a symbol's schema along an access path and returns the part it names, together with the
 * names of the definitions that part needs. Each path element becomes one step, by index or by
 * property name, and the node a step yields is the input of the next. The steps don't read members
 * directly but go through the keyword lookup, so a keyword may sit in the node, in an "allOf"
 * entry or behind a "$ref". Failures travel as an unbound node with a text, and an unbound node
 * ends the walk.
 */
#include "schema_navigation.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Helper/schema_documents.h"
#include "Helper/symbol_path.h"
#include "Helper/url.h"
#include "OrvixSrv/Views.h"
#include "schema_values.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ValueType;

namespace SchemaNavigation {

constexpr std::string_view kServerNamespace = OrvixSrv::Schema::kServerNamespace;
constexpr std::string_view kDefinitionsPrefix = OrvixSrv::Schema::kLocalDefinitionsPrefix;

// The type is checked first, so an absent "type", or one that is not a string, equals no text and
// doesn't block a step.
bool is_text(ConstValueRef value, std::string_view text) {
    return value.type() == ValueType::String && std::string_view(value.get_string()) == text;
}

// `steps` counts the "$ref" steps of the whole lookup, through every "allOf" branch.
ConstValueRef find_keyword(ConstValueRef definitions, ConstValueRef schema, std::string const& keyword,
                           unsigned& steps) {
    // This also ends the recursion when a "$ref" names a definition that doesn't exist.
    if (!SchemaValues::is_object(schema)) return {};
    ConstValueRef const direct = schema[keyword];
    if (direct.bound()) return direct;
    ConstValueRef const all_of = schema["allOf"];
    if (all_of.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < all_of.size(); ++i) {
            ConstValueRef const found = find_keyword(definitions, all_of[i], keyword, steps);
            if (found.bound()) return found;
        }
    }
    ConstValueRef const reference = schema["$ref"];
    if (reference.type() != ValueType::String) return {};
    // For example "orvix:server#/definitions/A%20B" loses its namespace, then its prefix, and is
    // looked up as "A B". A reference of another form counts as an absent keyword.
    std::string_view text = reference.get_string();
    if (text.starts_with(kServerNamespace)) text.remove_prefix(kServerNamespace.size());
    if (!text.starts_with(kDefinitionsPrefix)) return {};
    // The count is shared and not taken back when a branch finds nothing, so it limits the total
    // work and not just the depth. Without that, a definition whose "allOf" refers to itself twice
    // would double the lookups at every level.
    if (steps >= kMaxKeywordReferenceSteps) return {};
    ++steps;
    // The references are written percent-encoded; the definitions are keyed by the plain name.
    std::string const name = OrvixSrv::Http::url_decode(text.substr(kDefinitionsPrefix.size()), false);
    return find_keyword(definitions, definitions[name], keyword, steps);
}

struct Step {
    ConstValueRef node;
    std::string error;
};

Step array_step(ConstValueRef definitions, ConstValueRef node, int32_t index) {
    std::string const number = std::to_string(index);
    if (index < 0) return {{}, "Array index out of range: " + number};
    ConstValueRef const max_items = OrvixPyx::find_keyword(definitions, node, "maxItems");
    ConstValueRef const items = OrvixPyx::find_keyword(definitions, node, "items");
    if (max_items.bound()) {
        int32_t const maximum = max_items.get_int32();
        // Widening to 64 bits keeps index + 1 from overflowing at the largest int32_t. With
        // "maxItems" 3, index 2 passes (3 < 3 is false) and index 3 fails (3 < 4).
        if (int64_t{maximum} < int64_t{index} + 1) {
            return {{}, "Array index out of range: " + number + " < " + std::to_string(maximum)};
        }
    }
    if (!items.bound()) return {{}, "Array schema has no 'items' section."};
    // A list of schemas describes each position separately, so the index selects one. A single
    // schema serves every index.
    if (items.type() == ValueType::Vector) {
        if (static_cast<uint64_t>(index) >= items.size()) return {{}, "Array index out of range: " + number};
        return {items[static_cast<uint64_t>(index)], {}};
    }
    return {items, {}};
}

Step property_step(ConstValueRef definitions, ConstValueRef node, std::string const& name) {
    ConstValueRef const properties = OrvixPyx::find_keyword(definitions, node, "properties");
    // Without "properties" the result is unbound and has no text, unlike a name missing from an
    // existing "properties".
    if (!properties.bound()) return {};
    if (!SchemaValues::is_object(properties) || !properties.contains(name))
        return {{}, "Property '" + name + "' does not exist."};
    return {properties[name], {}};
}

// The definitions the node refers to, and those they refer to, until nothing new comes up.
std::set<std::string> definition_closure(ConstValueRef definitions, ConstValueRef node) {
    std::vector<std::string> const prefixes = {std::string(kDefinitionsPrefix)};
    std::set<std::string> closure;
    std::set<std::string> pending;
    OrvixSrv::Schema::collect_references(node, prefixes, pending);
    while (!pending.empty()) {
        std::string const name = *pending.begin();
        pending.erase(pending.begin());
        // A name already in the closure is not expanded again, which ends cycles: if A and B refer
        // to each other, A brings up B, B brings up A, and the second A is skipped.
        if (!closure.insert(name).second) continue;
        ConstValueRef const definition = definitions[name];
        if (definition.bound()) OrvixSrv::Schema::collect_references(definition, prefixes, pending);
    }
    return closure;
}

}  // namespace SchemaNavigation

ConstValueRef find_keyword(ConstValueRef definitions, ConstValueRef schema, std::string_view keyword) {
    unsigned steps = 0;
    return SchemaNavigation::find_keyword(definitions, schema, std::string(keyword), steps);
}

SchemaLookup find_schema_for_path(OrvixSrv::Value const& schema, std::string const& path) {
    using namespace SchemaNavigation;
    SchemaLookup lookup;
    ConstValueRef const root(schema);
    ConstValueRef const definitions = root["definitions"];
    if (!SchemaValues::is_object(definitions)) {
        lookup.error = "The 'definitions' section is missing.";
        return lookup;
    }
    ConstValueRef node = root;
    // An empty or invalid path yields no element, and names the whole schema.
    OrvixSrv::SymbolPath elements(path.c_str());
    // The node is tested before the next element is taken, so the error text of the failing step
    // is the one that stays in the lookup.
    while (node.bound() && elements.next()) {
        ConstValueRef const type = OrvixPyx::find_keyword(definitions, node, "type");
        Step step;
        if (elements.is_index()) {
            if (is_text(type, "object")) {
                lookup.error =
                    "Expected a property access. Can't access array index " + std::to_string(elements.index()) + ".";
                return lookup;
            }
            step = array_step(definitions, node, elements.index());
        } else {
            if (is_text(type, "array")) {
                lookup.error = "Expected an array access. Can't access property '" + elements.name() + "'.";
                return lookup;
            }
            step = property_step(definitions, node, elements.name());
        }
        node = step.node;
        lookup.error = std::move(step.error);
    }
    if (!node.bound()) return lookup;
    lookup.node = node;
    lookup.definitions = definition_closure(definitions, node);
    return lookup;
}

}  // namespace OrvixPyx
