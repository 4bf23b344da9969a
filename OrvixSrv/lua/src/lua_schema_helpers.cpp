// The runtime owner's schema helpers: the general definitions and the domain schema fetched through the host,
// their registration in the owner's schema store, and the reduction of a schema node to the value types it
// admits, with its references resolved and its enumerations flattened.

#include "lua_schema_helpers.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/log.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "Helper/value_hash.h"
#include "lua/lua_handler.h"
#include "lua_names.h"
#include "lua_value.h"
#include "objects/json_schema_storage.h"
#include "schema_types.h"

namespace OrvixLua {

using namespace OrvixSrv;

namespace {

using LuaNames::kGeneralNamespace;
using LuaNames::kServerNamespace;

// The prefix picks the tree a reference is looked up in: the general one leads to
// general_definitions, the other two to the domain schema, or to diagnostics_schema when
// diagnostics are asked for. What follows "#/" is the path, so "orvix:server#/definitions/alarm"
// names the member "alarm" below "definitions".
constexpr char kGeneralPrefix[] = "orvix:general#/";
constexpr char kServerPrefix[] = "orvix:server#/";
constexpr char kLocalPrefix[] = "#/";
// Schemas the pages edit with editors of their own: whatever they hold counts as any value.
constexpr char kAlarmReference[] = "orvix:server#/definitions/alarm";
constexpr char kFilterReference[] = "orvix:server#/definitions/filter";

// An unbound or non-string node gives an empty text, so callers can read "$ref" or "type" without
// testing it first.
std::string text_of(ConstValueRef node) {
    if (!node.bound() || node.type() != ValueType::String) return {};
    return node.get_string();
}

// Every piece between two "/", empty ones included.
std::vector<std::string> split_pointer(std::string_view text) {
    // "definitions/alarm" gives two pieces, "a/" gives "a" and an empty one, and an empty text
    // gives one empty piece, so the result has at least one element.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t const slash = text.find('/', start);
        pieces.emplace_back(
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return pieces;
        start = slash + 1;
    }
}

using TypeSet = std::set<ValueType>;

// The references being resolved on the way to the current node, outermost first.
using ReferenceChain = std::vector<std::string>;

// Declared ahead because the functions recurse into one another: a reference leads to a
// definition, whose branches may hold references again.
std::optional<TypeSet> simplify_at(LuaHandler& owner, ValueRef schema, ValueType hint, std::string& reference_out,
                                   bool diagnostics, ReferenceChain& chain);

// A reference that is already being resolved further out can only lead back to itself: it counts as one
// that does not resolve at once, as it would once the chain grew past its bound, so that a cycle through the
// branches of a "oneOf" cannot multiply the work and the rewritten schema with every turn.
bool may_follow(ReferenceChain const& chain, std::string const& reference) {
    return chain.size() < kMaxReferenceChain && std::find(chain.begin(), chain.end(), reference) == chain.end();
}

// Replaces the node by the definition it names, already simplified, and returns that definition's
// types. An unresolved reference empties the node and returns no set. Without a domain schema the
// node stays as it is and the hint is the answer.
std::optional<TypeSet> simplify_reference(LuaHandler& owner, ValueRef schema, ValueType hint,
                                          std::string& reference_out, bool diagnostics, ReferenceChain& chain) {
    TypeSet types{hint};
    if (!owner.schema.isset()) return types;
    std::string const reference = text_of(schema["$ref"]);
    // The reference met here is what the caller gets; those met deeper go to inner_reference
    // below. When several branches of one schema are references, the last one walked remains.
    reference_out = reference;
    if (reference == kAlarmReference || reference == kFilterReference) return TypeSet{ValueType::Any};

    // The cache gets its entry after the definition has been simplified. A definition that leads
    // back to itself therefore finds no entry yet, and may_follow refuses the second visit, which
    // ends the recursion.
    if (owner.reference_cache.find(reference) == owner.reference_cache.end() && may_follow(chain, reference)) {
        Value resolved;
        owner.resolve_reference(resolved, reference, diagnostics);
        if (resolved.isset()) {
            // A struct hint says too little about the definition, so its own type takes over; a
            // more specific hint from the caller is passed on.
            ValueType const inner_hint = hint == ValueType::Struct ? type_from_schema(resolved) : hint;
            std::string inner_reference = reference;
            // The reference is on the chain just while its own definition is walked. Sibling
            // branches that name the same definition are no cycle and must not find it there.
            chain.push_back(reference);
            std::optional<TypeSet> const inner =
                simplify_at(owner, resolved, inner_hint, inner_reference, diagnostics, chain);
            chain.pop_back();
            // The entry is fetched after simplify_at returns, because that call may add entries of
            // its own. By now resolved holds the rewritten definition, so later hits need no
            // second walk.
            ResolvedSchema& entry = owner.reference_cache[reference];
            entry.schema = std::move(resolved);
            entry.types = inner;
        }
    }
    auto const found = owner.reference_cache.find(reference);
    // Reached when the path led nowhere or the chain forbade following it. The failure is not
    // cached, so a later call from another place tries again.
    if (found == owner.reference_cache.end()) {
        schema.set(Value());
        return std::nullopt;
    }
    Value replacement(found->second.schema);
    // Members beside "$ref" refine the definition; with a size of 1 there is nothing but the
    // "$ref" itself. The merge lets the definition's plain values win over those of the node.
    if (schema.size() > 1) replacement = merge_schemas(std::move(replacement), schema);
    // The exception to that precedence: a description given at the place of use replaces the
    // definition's. It is read out of schema, so this must happen before schema is overwritten
    // below.
    ConstValueRef const description = schema["configDescription"];
    if (description.bound() && is_object_node(replacement)) {
        replacement.get_object().insert_or_update("configDescription", description);
    }
    // The set may be missing although the definition was found, when something inside it did not
    // resolve. The node is still replaced, and the caller learns of it through the empty optional.
    std::optional<TypeSet> result = found->second.types;
    schema.set(std::move(replacement));
    return result;
}

// Replaces a "oneOf" schema by its flattened form, taken from the owner's cache when the same schema was
// flattened the same way before; branches_out receives the branches the schema held. False, with the schema
// left as it was, when its branches do not flatten.
bool flatten_in_place(LuaHandler& owner, ValueRef schema, bool diagnostics, Value& branches_out) {
    // Taken before the schema changes. The hash just selects the bucket: different schemas can
    // share one, so each entry is also compared in full, along with the diagnostics flag, which
    // decides the tree the branches were resolved in.
    uint32_t const key = Hash::value_hash(schema);
    auto const bucket = owner.one_of_cache.find(key);
    if (bucket != owner.one_of_cache.end()) {
        for (FlattenedOneOf const& entry : bucket->second) {
            if (entry.diagnostics != diagnostics || entry.source != schema) continue;
            Value replaced(entry.flattened);
            schema.swap(replaced);
            // The schema that was replaced is dropped: its branches are taken, not copied.
            ValueRef(replaced)["oneOf"].swap(branches_out);
            return true;
        }
    }
    // Works on a value of its own, so a failed flattening leaves schema untouched for the walk
    // over its branches.
    Value flattened = owner.flatten_one_of(Value(ConstValueRef(schema)), diagnostics);
    if (!flattened.isset()) return false;
    // Must come before the swap: afterwards flattened holds the original, which becomes the
    // entry's source, and this value is the flattened form to hand out on the next hit.
    Value cached(flattened);
    schema.swap(flattened);
    // flattened now holds the schema as it was, kept whole in the cache; the branches walked on are a copy.
    branches_out = Value(ConstValueRef(flattened)["oneOf"]);
    owner.one_of_cache[key].push_back(FlattenedOneOf{std::move(flattened), diagnostics, std::move(cached)});
    return true;
}

// Joins the types of the branches: a string branch and an integer branch do not flatten, so both
// are simplified inside the schema and the set holds two types. An empty vector gives an empty
// set.
std::optional<TypeSet> simplify_alternatives(LuaHandler& owner, ValueRef schema, char const* keyword, ValueType hint,
                                             std::string& reference_out, bool diagnostics, ReferenceChain& chain) {
    // The branches as they were: rewritten inside the schema while it still holds them, in their own value
    // once the schema was replaced by its flattened form.
    Value branches;
    bool const replaced =
        std::string_view(keyword) == "oneOf" && flatten_in_place(owner, schema, diagnostics, branches);
    ValueRef const vector = replaced ? ValueRef(branches) : schema[keyword];
    TypeSet types;
    bool complete = true;
    uint64_t const count = vector.size();
    for (uint64_t i = 0; i < count; ++i) {
        std::optional<TypeSet> const branch = simplify_at(owner, vector[i], hint, reference_out, diagnostics, chain);
        if (!branch) {
            // The loop goes on after a failure so that the remaining branches are still rewritten,
            // but the result is withheld: a partial set would pass for the full list of admitted
            // types.
            complete = false;
        } else {
            types.insert(branch->begin(), branch->end());
        }
    }
    if (!complete) return std::nullopt;
    return types;
}

// An empty set means there is no schema object to read; a missing set means a reference did not
// resolve. "$ref" comes first, since its siblings are merged into the definition, and "type"
// counts only where no list of alternatives is present.
std::optional<TypeSet> simplify_at(LuaHandler& owner, ValueRef schema, ValueType hint, std::string& reference_out,
                                   bool diagnostics, ReferenceChain& chain) {
    if (!schema.bound() || !schema.isset()) return TypeSet{};
    if (is_object_node(schema) && schema.contains("$ref")) {
        return simplify_reference(owner, schema, hint, reference_out, diagnostics, chain);
    }
    if (!is_object_node(schema)) return TypeSet{};
    // The first vector found decides: with both keywords present, "oneOf" is simplified and
    // "anyOf" stays as it stands.
    for (char const* keyword : {"oneOf", "anyOf"}) {
        ConstValueRef const alternatives = ConstValueRef(schema)[keyword];
        if (alternatives.bound() && alternatives.type() == ValueType::Vector) {
            return simplify_alternatives(owner, schema, keyword, hint, reference_out, diagnostics, chain);
        }
    }
    if (schema.contains("type")) return TypeSet{type_from_schema(schema)};
    return TypeSet{hint};
}

}  // namespace

// For example, {"type": "string", "enum": ["a"]} overlaid with {"type": "integer", "enum": ["b"],
// "title": "T"} keeps "string", gets the enumeration "a", "b" and gains the title.
Value merge_schemas(Value base, ConstValueRef overlay) {
    ValueRef const target(base);
    if (is_object_node(target) && is_object_node(overlay)) {
        ObjectView const members = target.get_object();
        ConstObjectView const additions = overlay.get_object();
        for (auto it = additions.begin(); it != additions.end(); ++it) {
            std::string const name = it.name();
            // Copied over, it would make the merged node look like an unresolved reference again.
            if (name == "$ref") continue;
            ConstValueRef const present = ConstValueRef(target)[name];
            if (!present.bound()) {
                members.insert(name, *it);
                continue;
            }
            ValueType const type = present.type();
            if (type == ValueType::Map || type == ValueType::Struct || type == ValueType::Vector) {
                members.insert_or_update(name, merge_schemas(Value(present), *it));
            }
        }
    } else if (target.type() == ValueType::Vector && overlay.bound() && overlay.type() == ValueType::Vector) {
        VectorView const elements = target.get_vector();
        uint64_t const count = overlay.size();
        // Elements are appended without comparing them, so a value held by both vectors appears
        // twice.
        for (uint64_t i = 0; i < count; ++i) elements << overlay[i];
    }
    return base;
}

void LuaHandler::load_general_definitions() {
    if (general_definitions.isset() || general_definitions_requested) return;
    // Set before the command runs, so a failed fetch is not repeated on each reference;
    // general_definitions then stays unset.
    general_definitions_requested = true;
    Command command("GetDefinitions");
    Value request;
    ObjectView const members = request.ensure_object();
    members.insert("type", Value("general"));
    members.insert("resolve", Value("Simplify"));
    command.set_write_value(std::move(request));
    if (exec(command) == ErrorValue::SUCCESS) general_definitions = Value(command.read_value());
}

// Call this once the domain schema is loaded: the flag is set even when there is nothing to
// register, and load_domain_schema is what clears it here.
void LuaHandler::register_schema_namespaces() {
    if (namespaces_registered) return;
    namespaces_registered = true;
    load_general_definitions();
    if (!general_definitions.isset() || !schema.isset()) return;
    schema_store_->add_definitions(SchemaKey{kGeneralNamespace, kServerDomain}, general_definitions, false);
    schema_store_->add_definitions(SchemaKey{kServerNamespace, kServerDomain}, schema, false);
}

ErrorValue LuaHandler::load_domain_schema(std::string const& domain) {
    namespaces_registered = false;
    // On failure the previous schema remains, because read_config_schema writes its output on
    // success alone.
    return read_config_schema(domain + ".Config", schema);
}

ErrorValue LuaHandler::read_config_schema(std::string const& symbol, Value& out) {
    Command command("GetSchema");
    command.set_options(CommandOption::Config);
    Value request;
    request.ensure_object().insert("symbol", Value(std::string_view(symbol)));
    command.set_write_value(std::move(request));
    ErrorValue const result = exec(command);
    if (result == ErrorValue::SUCCESS) out = Value(command.read_value());
    return result;
}

// Walks from the chosen root one member per piece and leaves out empty as soon as a step is
// missing or null. A text with none of the known prefixes is walked whole from the domain root.
void LuaHandler::resolve_reference(Value& out, std::string const& reference, bool diagnostics) {
    std::string_view prefix = kLocalPrefix;
    Value const* root = diagnostics ? &diagnostics_schema : &schema;
    std::string_view const text(reference);
    if (text.starts_with(kGeneralPrefix)) {
        prefix = kGeneralPrefix;
        load_general_definitions();
        root = &general_definitions;
    } else if (text.starts_with(kServerPrefix)) {
        prefix = kServerPrefix;
    }
    std::string_view const rest = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    ConstValueRef node(*root);
    for (std::string const& piece : split_pointer(rest)) {
        // Decoding follows the split, so an encoded slash (%2F) stays part of a member's name
        // instead of starting a new step.
        ConstValueRef const member = is_object_node(node) ? node[Http::url_decode(piece, false)] : ConstValueRef();
        if (!member.bound() || !member.isset()) {
            out = Value();
            return;
        }
        node = member;
    }
    out = Value(node);
}

// Looks up without resolving: nothing comes back for a reference no simplification has followed so
// far. A found entry may still lack its type set.
std::optional<ResolvedSchema> LuaHandler::cached_reference(std::string const& reference) const {
    auto const found = reference_cache.find(reference);
    if (found == reference_cache.end()) return std::nullopt;
    return found->second;
}

std::optional<std::set<ValueType>> LuaHandler::simplify_schema(ValueRef schema_node, ValueType hint,
                                                               std::string& reference_out, bool diagnostics) {
    // Each outside call starts with an empty chain, so the bound applies to one nesting of
    // references, not to the number met in total.
    ReferenceChain chain;
    return simplify_at(*this, schema_node, hint, reference_out, diagnostics, chain);
}

// Turns {"oneOf": [{"type": "string", "enum": ["a"]}, {"type": "string", "enum": ["b"]}]} into
// {"type": "string", "enum": ["a", "b"]}. An unset value means the branches cannot be expressed as
// one schema.
Value LuaHandler::flatten_one_of(Value schema_value, bool diagnostics) {
    load_general_definitions();
    ConstValueRef const alternatives = ConstValueRef(schema_value)["oneOf"];
    if (!alternatives.bound() || alternatives.type() != ValueType::Vector) return Value();
    // Taken out before "oneOf" is removed, since alternatives refers into schema_value.
    Value const branches(alternatives);
    schema_value.get_object().remove("oneOf");
    Value result(std::move(schema_value));
    Value enumeration;
    enumeration.ensure_vector();
    std::optional<std::string> common_type;
    bool complete = true;

    uint64_t const count = ConstValueRef(branches).size();
    for (uint64_t i = 0; i < count; ++i) {
        ConstValueRef branch = ConstValueRef(branches)[i];
        std::size_t followed = 0;
        while (is_object_node(branch) && branch.contains("$ref")) {
            // A definition may itself be just a reference, so the loop repeats; 32 steps are
            // allowed and the next one gives up, which also ends a cycle.
            if (++followed > kMaxReferenceChain) return Value();
            std::string reference = text_of(branch["$ref"]);
            Value const* root = nullptr;
            if (std::string_view(reference).starts_with(kGeneralPrefix)) {
                Strings::erase_all(reference, kGeneralPrefix);
                root = &general_definitions;
            } else {
                Strings::erase_all(reference, kServerPrefix);
                root = diagnostics ? &diagnostics_schema : &schema;
            }
            ConstValueRef node(*root);
            for (std::string const& piece : split_pointer(reference)) {
                node = is_object_node(node) ? node[piece] : ConstValueRef();
                if (!node.bound()) return Value();
            }
            branch = node;
        }
        if (!branch.bound() || !branch.isset() || !is_object_node(branch) || !branch.contains("type")) {
            complete = false;
            continue;
        }
        std::string const type = text_of(branch["type"]);
        if (!common_type) {
            common_type = type;
        } else if (*common_type != type) {
            // One flattened schema has room for one "type", so a string branch next to an integer
            // branch cannot be joined.
            return Value();
        }
        ConstObjectView const members = branch.get_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
            std::string const name = it.name();
            // Enumerations are gathered apart so that the values of the branches add up in branch
            // order; other members go straight into the result.
            if (name == "enum") {
                ConstValueRef const values = *it;
                if (values.type() != ValueType::Vector) continue;
                uint64_t const size = values.size();
                for (uint64_t j = 0; j < size; ++j) ValueRef(enumeration).get_vector() << values[j];
            } else {
                result.ensure_object().insert(name, *it);
            }
        }
    }
    if (!complete) return Value();
    // The gathered values replace an "enum" that stood beside "oneOf"; when no branch brought
    // values, that one stays.
    if (!ConstValueRef(enumeration).empty()) result.ensure_object().insert_or_update("enum", std::move(enumeration));
    return result;
}

}  // namespace OrvixLua
