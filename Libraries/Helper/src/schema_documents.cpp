/*
 * Works on schemas held as value trees: it collects the definitions they refer to, finds members
 * through inheritance, and rewrites their shape in place. Reading goes through lookup(), which
 * searches a schema, then its "allOf" entries, then the target of its "$ref"; find_member() and
 * the property listings are built on it. Rewriting goes through extend_all_of(), which
 * split_combinator() uses to move plain members next to a combinator. In the lookups, root is the
 * object that maps definition names to schemas, not a document around it.
 */
#include "Helper/schema_documents.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "Helper/url.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv::Schema {

namespace {

constexpr char const kRef[] = "$ref";
constexpr char const kExtends[] = "$extends";
constexpr char const kImplements[] = "$implements";
constexpr char const kAllOf[] = "allOf";
constexpr char const kAnyOf[] = "anyOf";
constexpr char const kOneOf[] = "oneOf";
constexpr char const kProperties[] = "properties";
constexpr char const kFunction[] = "function";
constexpr char const kAllowImplicitAccess[] = "allowImplicitAccess";
constexpr char const kPathSeparator[] = "::";
// has_combinator's order, which split_combinator follows too.
constexpr char const* kCombinators[] = {kAllOf, kRef, kAnyOf, kOneOf};
constexpr char const kVisitorReused[] = "every visitor can only visit one reference";

constexpr uint32_t kMaxReferenceCycles = 20;

constexpr std::string_view kServerPrefix = kServerDefinitionsPrefix;
constexpr std::string_view kLocalPrefix = kLocalDefinitionsPrefix;
constexpr std::size_t kServerNamespaceLength = std::char_traits<char>::length(kServerNamespace);

bool is_object(ConstValueRef value) { return is_object_type(value.type()); }

bool is_string(ConstValueRef value) { return value.type() == ValueType::String; }

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 14695981039346656037ULL;
    for (char const c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// ---- References

void add_reference(std::string_view text, std::vector<std::string> const& prefixes, std::set<std::string>& out) {
    // The first matching prefix wins, so a longer prefix must stand before a shorter one that
    // begins it. Text that matches none is ignored, and the set folds repeated references into
    // one.
    for (std::string const& prefix : prefixes) {
        if (text.starts_with(prefix)) {
            out.insert(Http::url_decode(text.substr(prefix.size()), false));
            return;
        }
    }
}

// Declared ahead because the two collectors call each other. They never follow a reference to its
// target, so the walk is bounded by the tree itself and needs no cycle check.
void collect_from(ConstValueRef node, std::vector<std::string> const& prefixes, std::set<std::string>& out);

void collect_from_object(ConstValueRef object, std::vector<std::string> const& prefixes, std::set<std::string>& out) {
    ConstObjectView const members = object.get_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        std::string_view const name = it.name();
        ConstValueRef const member = *it;
        ValueType const type = member.type();
        if (name == kRef && type == ValueType::String) {
            add_reference(member.get_string(), prefixes, out);
        } else if ((name == kExtends || name == kImplements) && type == ValueType::Vector) {
            for (uint64_t i = 0; i < member.size(); ++i) {
                if (is_string(member[i])) {
                    add_reference(member[i].get_string(), prefixes, out);
                }
            }
        } else if (type == ValueType::Vector) {
            // Lists under other names, such as "enum", hold data and not schemas, so a "$ref"
            // inside them is not collected.
            if (name == kAllOf || name == kOneOf || name == kAnyOf) {
                collect_from(member, prefixes, out);
            }
        } else {
            collect_from(member, prefixes, out);
        }
    }
}

void collect_from(ConstValueRef node, std::vector<std::string> const& prefixes, std::set<std::string>& out) {
    if (node.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < node.size(); ++i) {
            if (is_object(node[i])) {
                collect_from_object(node[i], prefixes, out);
            }
        }
    } else if (is_object(node)) {
        collect_from_object(node, prefixes, out);
    }
}

// ---- Member lookup

// What one member lookup keeps: the definitions being followed on the current path, by name hash.
struct LookupState {
    uint32_t cycles = 0;
    std::unordered_map<uint64_t, uint32_t> following;
};

// Records one "$ref" step of a lookup and undoes it when the step ends.
class VisitRecord {
public:
    explicit VisitRecord(LookupState& state) : state_(state) {}
    VisitRecord(VisitRecord const&) = delete;
    VisitRecord& operator=(VisitRecord const&) = delete;
    ~VisitRecord() {
        if (counted_cycle_) {
            --state_.cycles;
        }
        // Only the step that entered a name removes it. A refused step leaves the entry alone, as
        // it belongs to an outer step that is still following that definition.
        if (entered_) {
            auto const entry = state_.following.find(hash_);
            if (--entry->second == 0) {
                state_.following.erase(entry);
            }
        }
    }

    // False for an empty name or one that is already being followed (a cycle).
    bool visit(std::string_view name) {
        // The record has room for one hash, so a second visit would lose the first and leave its
        // entry in the map for good.
        if (used_) {
            throw std::runtime_error(kVisitorReused);
        }
        used_ = true;
        if (name.empty()) {
            return false;
        }
        hash_ = fnv1a(name);
        if (state_.following.contains(hash_)) {
            ++state_.cycles;
            counted_cycle_ = true;
            return false;
        }
        ++state_.following[hash_];
        entered_ = true;
        return true;
    }

private:
    LookupState& state_;
    uint64_t hash_ = 0;
    bool used_ = false;
    bool entered_ = false;
    bool counted_cycle_ = false;
};

// The definition name of a server or document-local reference; empty for any other text.
std::string_view definition_name(std::string_view reference) {
    if (reference.size() > kServerPrefix.size() - 1 && reference.starts_with(kServerPrefix)) {
        reference.remove_prefix(kServerNamespaceLength);
    }
    if (reference.size() > kLocalPrefix.size() - 1 && reference.starts_with(kLocalPrefix)) {
        return reference.substr(kLocalPrefix.size());
    }
    return {};
}

// The nearest definition wins: a member of the schema itself hides an inherited one, and earlier
// "allOf" entries hide later ones and the "$ref" target. "anyOf" and "oneOf" are not searched. The
// result is unbound when nothing is found.
ConstValueRef lookup(LookupState& state, ConstValueRef root, ConstValueRef schema, std::string const& name) {
    if (!is_object(schema)) {
        return {};
    }
    ConstValueRef const direct = schema[name];
    if (direct.bound()) {
        return direct;
    }
    ConstValueRef const all_of = schema[kAllOf];
    if (all_of.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < all_of.size(); ++i) {
            ConstValueRef const found = lookup(state, root, all_of[i], name);
            if (found.bound()) {
                return found;
            }
        }
    }
    ConstValueRef const reference = schema[kRef];
    if (!is_string(reference)) {
        return {};
    }
    std::string_view const definition = definition_name(reference.get_string());
    // Lives until the recursive call below has returned, so the state holds just the names on the
    // current path. If A refers to B and B back to A, a search from A enters B, then A, and is
    // refused at B. A definition reached again through a sibling "allOf" entry is no cycle and is
    // searched again.
    VisitRecord visit(state);
    if (!visit.visit(definition) || state.cycles > kMaxReferenceCycles) {
        return {};
    }
    ConstValueRef const target = root[Http::url_decode(definition, false)];
    if (!target.bound()) {
        return {};
    }
    return lookup(state, root, target, name);
}

// Starts with an empty path, so the names followed by one lookup cannot block the next.
ConstValueRef lookup_fresh(ConstValueRef root, ConstValueRef schema, std::string const& name) {
    LookupState state;
    return lookup(state, root, schema, name);
}

char const* first_combinator(ConstValueRef schema) {
    if (!is_object(schema)) {
        return nullptr;
    }
    // The order of the table decides, not the order in the schema: with both "anyOf" and "allOf"
    // present, "allOf" is returned.
    for (char const* name : kCombinators) {
        if (schema.contains(name)) {
            return name;
        }
    }
    return nullptr;
}

}  // namespace

void collect_references(ConstValueRef schema, std::vector<std::string> const& prefixes, std::set<std::string>& out) {
    collect_from(schema, prefixes, out);
}

// Changes the tree in place and, unlike the collectors, walks the elements of every list, whatever
// its name.
void strip_server_prefix(ValueRef schema) {
    ValueType const type = schema.type();
    if (type == ValueType::Vector) {
        for (uint64_t i = 0; i < schema.size(); ++i) {
            strip_server_prefix(schema[i]);
        }
        return;
    }
    if (type != ValueType::Map && type != ValueType::Struct) {
        return;
    }
    ValueRef const reference = schema[kRef];
    if (reference.type() == ValueType::String) {
        std::string_view const text = reference.get_string();
        if (text.starts_with(kServerNamespace)) {
            // Copied first, because the text is a view into the very value that set() replaces.
            std::string const local(text.substr(kServerNamespaceLength));
            reference.set(local.c_str());
        }
        // An object with a string "$ref" is finished here; the members beside that reference are
        // not visited.
        return;
    }
    ObjectView const members = schema.get_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        strip_server_prefix(*it);
    }
}

bool has_combinator(ConstValueRef schema) { return first_combinator(schema) != nullptr; }

// Moves the members of extension into schema without placing them beside a combinator. {"$ref": X}
// extended by {"a": 1} becomes {"allOf": [{"$ref": X}, {"a": 1}]}; a schema without combinators
// takes the members directly. A member that already exists in the chosen object is overwritten.
void extend_all_of(ValueRef schema, Value& extension) {
    if (extension.empty() || !is_object(extension)) {
        return;
    }
    // Wraps the whole old schema as the first "allOf" entry. This must come before the search for
    // a target, which looks at the list created here.
    if (has_combinator(schema) && !schema.contains(kAllOf)) {
        Value old;
        schema.swap(old);
        Value list;
        list.set_type(ValueType::Vector).get_vector() << std::move(old);
        Value wrapped;
        wrapped.set_type(ValueType::Struct).get_object().insert(kAllOf, std::move(list));
        schema.set(std::move(wrapped));
    }
    ValueRef target = schema;
    ValueRef const all_of = schema[kAllOf];
    if (all_of.type() == ValueType::Vector) {
        bool found = false;
        // The first entry free of combinators is reused, so repeated extensions gather in one
        // object instead of adding an entry each time.
        for (uint64_t i = 0; i < all_of.size() && !found; ++i) {
            if (is_object(all_of[i]) && !has_combinator(all_of[i])) {
                target = all_of[i];
                found = true;
            }
        }
        if (!found) {
            target = all_of.get_vector().push_back();
            target.set_type(ValueType::Struct);
        }
    }
    ObjectView const destination = target.ensure_object();
    // Checked before any value is moved, so the extension keeps its contents when there is no
    // object to take them.
    if (!destination.bound()) {
        return;
    }
    ObjectView const members = extension.get_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        // The values are swapped out, not copied: the caller's extension keeps its names but loses
        // what they held.
        Value moved;
        (*it).swap(moved);
        destination.insert_or_update(it.name(), std::move(moved));
    }
}

// Separates the first combinator from the members beside it: {"anyOf": M, "a": 1} becomes
// {"allOf": [{"anyOf": M}, {"a": 1}]}. If the combinator is "allOf" itself, the other members join
// its first entry without a combinator, so {"allOf": [{"b": 2}], "a": 1} becomes {"allOf": [{"b":
// 2, "a": 1}]}.
void split_combinator(ValueRef schema) {
    char const* const combinator = first_combinator(schema);
    if (combinator == nullptr) {
        return;
    }
    Value combined;
    combined.set_type(ValueType::Struct);
    Value member;
    // The value is taken out before the member is removed, which would otherwise destroy it.
    schema[combinator].swap(member);
    schema.get_object().remove(combinator);
    combined.get_object().insert(combinator, std::move(member));
    Value rest;
    schema.swap(rest);
    extend_all_of(combined, rest);
    schema.set(std::move(combined));
}

ConstValueRef find_member(ConstValueRef root, ConstValueRef schema, std::string_view name, uint32_t flags) {
    // With this flag, "function" set to true or "allowImplicitAccess" set to false hides the
    // member asked for. Both are looked up through inheritance too, so a base definition can hide
    // the members of a schema that does not set them itself. Values that are not Bool are ignored.
    if ((flags & kFindMemberExplicitOnly) != 0) {
        ConstValueRef const function = lookup_fresh(root, schema, kFunction);
        if (function.type() == ValueType::Bool && function.get_bool()) {
            return {};
        }
        ConstValueRef const implicit = lookup_fresh(root, schema, kAllowImplicitAccess);
        if (implicit.type() == ValueType::Bool && !implicit.get_bool()) {
            return {};
        }
    }
    return lookup_fresh(root, schema, std::string(name));
}

// Appends to out and returns how many entries it added, 0 also when the properties are hidden or
// absent. The first "properties" object the lookup finds is the one listed. Prefix "a" and
// property "b" give "a::b"; an empty prefix adds no separator.
std::size_t list_properties(std::vector<PropertyEntry>& out, std::string_view prefix, ConstValueRef schema,
                            ConstValueRef root) {
    ConstValueRef const properties = find_member(root, schema, kProperties, kFindMemberExplicitOnly);
    if (!is_object(properties)) {
        return 0;
    }
    ConstObjectView const members = properties.get_object();
    std::size_t count = 0;
    for (auto it = members.begin(); it != members.end(); ++it, ++count) {
        std::string path(prefix);
        if (!path.empty()) {
            path += kPathSeparator;
        }
        path += it.name();
        out.push_back({std::move(path), *it});
    }
    return count;
}

// Lists breadth first: the top properties, then one deeper level for each of extra_levels, which
// also bounds schemas that contain themselves. A property "a" with a property "b" gives "a" alone
// for 0 extra levels, and "a" and "a::b" for 1.
void list_member_paths(Value& out, ConstValueRef schema, ConstValueRef root, uint32_t extra_levels) {
    std::vector<PropertyEntry> entries;
    list_properties(entries, "", schema, root);
    std::size_t level_begin = 0;
    for (uint32_t level = 0; level < extra_levels; ++level) {
        // Fixed before the inner loop appends, so the new entries wait for the next level.
        std::size_t const level_end = entries.size();
        for (std::size_t i = level_begin; i < level_end; ++i) {
            if (!entries[i].schema.bound()) {
                continue;
            }
            // Copies: appending may move the entries.
            std::string const path = entries[i].path;
            ConstValueRef const member_schema = entries[i].schema;
            if (list_properties(entries, path, member_schema, root) == 0) {
                entries[i].schema.unbind();
            }
        }
        level_begin = level_end;
    }
    // Sorted by bytes, so a parent comes before its children but not always directly: "a", "a1",
    // "a::b".
    std::sort(entries.begin(), entries.end(),
              [](PropertyEntry const& a, PropertyEntry const& b) { return a.path < b.path; });
    Value paths;
    VectorView const list = paths.set_type(ValueType::Vector).get_vector();
    for (PropertyEntry const& entry : entries) {
        list << Value(std::string_view(entry.path));
    }
    out = std::move(paths);
}

}  // namespace OrvixSrv::Schema
