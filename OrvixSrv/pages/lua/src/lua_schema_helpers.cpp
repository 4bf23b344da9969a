/*
 * Reduces a JSON schema node to the set of value types it admits and rewrites the node in place,
 * so that references and uniform "oneOf" lists become plain schemas. simplify_schema starts the
 * recursive simplify at depth 0, which finds definitions through resolve_reference, merges them
 * with the members beside "$ref" and hands "oneOf" lists to flatten_one_of. Results stay on the
 * LuaHandler in reference_cache and one_of_cache, and the general definitions are requested from
 * the host on first need. The handler's schema has to be set beforehand: without it a reference
 * yields just the caller's hint.
 */
#include "lua_schema_helpers.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "Helper/value_hash.h"
#include "lua_handler.h"
#include "objects/json_schema_storage.h"
#include "schema_types.h"

namespace OrvixSrv {

namespace {

using OrvixLua::LuaHandler;
using OrvixLua::ResolvedSchema;
using TypeSet = std::set<ValueType>;

// Both prefixes end in the slash, so cutting one off "orvix:server#/definitions/alarm" leaves
// "definitions/alarm", which splits without a leading empty piece.
constexpr std::string_view kGeneralPrefix = "orvix:general#/";
constexpr std::string_view kServerPrefix = "orvix:server#/";
constexpr char kAlarmReference[] = "orvix:server#/definitions/alarm";
constexpr char kFilterReference[] = "orvix:server#/definitions/filter";
constexpr char kServerDomainName[] = "OrvixSrv";

bool is_object(ValueType type) { return type == ValueType::Map || type == ValueType::Struct; }

// A text shorter than the prefix is fine: substr clamps the length and the shorter piece compares
// unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string text_member(ConstValueRef node, char const* name) {
    // A missing member and one that is not a string both read as empty, so a "$ref" holding a
    // number is looked up as an empty reference.
    ConstValueRef const member = node[name];
    return member.bound() && member.type() == ValueType::String ? std::string(member.get_string()) : std::string();
}

// The pieces of a path between "/", empty ones kept.
std::vector<std::string> path_pieces(std::string const& text) {
    // "definitions/num" gives two pieces, "a//b" gives "a", "" and "b", and an empty text gives
    // one empty piece, so the result holds at least one.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t const slash = text.find('/', start);
        pieces.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// No value means that a reference led nowhere or the depth ran out; an empty set means that the
// node is unset or admits no known type. Callers must keep the two apart: a branch without a value
// cancels the whole answer, while an empty set adds nothing to it. The depth grows through
// uncached definitions and nested branches alike.
std::optional<TypeSet> simplify(LuaHandler& owner, ValueRef schema, ValueType hint, std::string& reference_out,
                                bool diagnostics, int depth) {
    if (!schema.bound() || !schema.isset()) return TypeSet{};
    if (depth >= kSchemaReferenceDepthLimit) {
        // A chain of references that does not end resolves to nothing.
        schema.set(Value());
        return std::nullopt;
    }
    if (is_object(schema.type()) && schema.contains("$ref")) {
        // This test stands before the cache lookup, so without an owner schema even a cached
        // reference gives the hint, and reference_out stays untouched.
        if (!owner.schema.isset()) return TypeSet{hint};
        std::string const reference = text_member(schema, "$ref");
        // Set before the lookup, so that the caller learns the reference even when nothing is
        // found for it.
        reference_out = reference;
        // These two are not resolved: the node keeps its "$ref" and the caller can tell them apart
        // by reference_out.
        if (reference == kAlarmReference || reference == kFilterReference) return TypeSet{ValueType::Any};
        // The key is the reference text. Replacing owner.schema does not drop entries, so a cached
        // definition outlives the schema it came from.
        if (owner.reference_cache.find(reference) == owner.reference_cache.end()) {
            Value resolved;
            owner.resolve_reference(resolved, reference, diagnostics);
            if (resolved.isset()) {
                ValueType const inner_hint = hint == ValueType::Struct ? type_from_schema(resolved) : hint;
                // A separate string keeps the caller's reference_out at the outermost reference:
                // if one definition refers to another, the first is reported.
                std::string inner_reference = reference;
                std::optional<TypeSet> const types =
                    simplify(owner, ValueRef(resolved), inner_hint, inner_reference, diagnostics, depth + 1);
                ResolvedSchema entry;
                entry.schema = std::move(resolved);
                // An inner call without a value still leaves an entry, with a null schema and no
                // types. For a definition referring to itself, the call at depth 64 clears its
                // node, the one at depth 63 caches that null, and the outermost call returns an
                // empty set.
                if (types) entry.types = *types;
                owner.reference_cache[reference] = std::move(entry);
            }
        }
        auto const cached = owner.reference_cache.find(reference);
        // Still missing means that resolve_reference found nothing. That outcome is not cached, so
        // the next call searches again.
        if (cached == owner.reference_cache.end()) {
            schema.set(Value());
            return std::nullopt;
        }
        Value replacement = cached->second.schema;
        // "$ref" itself counts as one member, so a size above one means that there are siblings to
        // merge.
        if (schema.size() > 1) replacement = merge_schemas(std::move(replacement), schema);
        // merge_schemas lets the definition win, so the node's own text has to be put in
        // afterwards: "old" in the definition and "new" beside "$ref" give "new".
        if (schema.contains("configDescription")) {
            ValueRef(replacement)
                .ensure_object()
                .insert_or_update("configDescription", ConstValueRef(schema)["configDescription"]);
        }
        TypeSet const types = cached->second.types;
        schema.set(std::move(replacement));
        return types;
    }
    if (!is_object(schema.type())) return TypeSet{};
    // The first of the two keys that holds a vector decides; if "oneOf" does, "anyOf" is not
    // looked at.
    for (char const* key : {"oneOf", "anyOf"}) {
        ConstValueRef const branches = ConstValueRef(schema)[key];
        if (!branches.bound() || branches.type() != ValueType::Vector) continue;
        // The branches as they were before a flattened schema replaces the node.
        Value elements(branches);
        if (key == std::string_view("oneOf")) {
            // Taken before any schema.set, because branches refers into the node that is about to
            // be replaced.
            uint32_t const hash = Hash::value_hash(branches);
            auto const cached = owner.one_of_cache.find(hash);
            if (cached != owner.one_of_cache.end()) {
                schema.set(Value(cached->second));
            } else {
                Value copy{ConstValueRef(schema)};
                Value flattened = owner.flatten_one_of(std::move(copy), diagnostics);
                // An unset result means that the branches do not combine; the node then keeps its
                // "oneOf" and nothing is cached.
                if (flattened.isset()) {
                    owner.one_of_cache[hash] = flattened;
                    schema.set(std::move(flattened));
                }
            }
        }
        TypeSet types;
        VectorView vector = ValueRef(elements).get_vector();
        for (auto it = vector.begin(); it != vector.end(); ++it) {
            // Branches are rewritten in the copy, so a "oneOf" or "anyOf" left in the node keeps
            // its branches as written.
            std::optional<TypeSet> const branch =
                simplify(owner, ValueRef(*it), hint, reference_out, diagnostics, depth + 1);
            if (!branch) return std::nullopt;
            types.insert(branch->begin(), branch->end());
        }
        return types;
    }
    // A stated type beats the hint, which serves only schemas that say nothing about their type.
    if (schema.contains("type")) return TypeSet{type_from_schema(schema)};
    return TypeSet{hint};
}

}  // namespace

Value merge_schemas(Value base, ConstValueRef overlay) {
    ValueType const base_type = base.type();
    ValueType const overlay_type = overlay.type();
    if (is_object(base_type) && is_object(overlay_type)) {
        ObjectView object = ValueRef(base).get_object();
        ConstObjectView const members = overlay.get_object();
        for (auto it = members.begin(); it != members.end(); ++it) {
            std::string const name = it.name();
            if (name == "$ref") continue;
            auto const existing = object.find(name);
            if (existing == object.end()) {
                object.insert(name, ConstValueRef(*it));
                continue;
            }
            ValueType const type = ConstValueRef(*existing).type();
            // A plain value of the base stands: 1 against 2 stays 1. An object against a vector
            // also leaves the base as it was, since the recursive call then matches neither case.
            if (is_object(type) || type == ValueType::Vector) {
                Value merged = merge_schemas(Value(ConstValueRef(*existing)), ConstValueRef(*it));
                object.insert_or_update(name, std::move(merged));
            }
        }
    } else if (base_type == ValueType::Vector && overlay_type == ValueType::Vector) {
        VectorView vector = ValueRef(base).get_vector();
        ConstVectorView const elements = overlay.get_vector();
        // Elements are appended without a check for duplicates: [1] and [1,2] give [1,1,2].
        for (auto it = elements.begin(); it != elements.end(); ++it) vector << ConstValueRef(*it);
    }
    return base;
}

}  // namespace OrvixSrv

namespace OrvixLua {

using namespace OrvixSrv;

void LuaHandler::load_general_definitions() {
    if (general_definitions.isset() || general_definitions_requested) return;
    // Set before the request, so a failed one is not repeated; general_definitions then stays
    // unset and general references resolve to nothing.
    general_definitions_requested = true;
    Command command("GetDefinitions");
    Value write;
    ObjectView object = ValueRef(write).ensure_object();
    object.insert("type", Value("general"));
    object.insert("resolve", Value("Simplify"));
    command.set_write_value(std::move(write));
    if (exec(command) == ErrorValue::SUCCESS) command.read_value().swap(general_definitions);
}

void LuaHandler::register_schema_namespaces() {
    if (namespaces_registered) return;
    // Set before the checks below, so the first call counts even if it finds the schema unset. The
    // schema must therefore be in place before that call.
    namespaces_registered = true;
    load_general_definitions();
    if (!general_definitions.isset() || !schema.isset()) return;
    schema_store_->add_definitions(SchemaKey{"orvix:general", kServerDomainName}, general_definitions, false);
    schema_store_->add_definitions(SchemaKey{"orvix:server", kServerDomainName}, schema, false);
}

void LuaHandler::resolve_reference(Value& out, std::string const& reference, bool diagnostics) {
    // The flag picks the root for both "#/" and server references; a general reference replaces it
    // below.
    ConstValueRef node = diagnostics ? ConstValueRef(diagnostics_schema) : ConstValueRef(schema);
    std::string_view prefix = "#/";
    if (starts_with(reference, kGeneralPrefix)) {
        prefix = kGeneralPrefix;
        load_general_definitions();
        node = ConstValueRef(general_definitions);
    } else if (starts_with(reference, kServerPrefix)) {
        prefix = kServerPrefix;
    }
    std::string const rest = starts_with(reference, prefix) ? reference.substr(prefix.size()) : reference;
    for (std::string const& piece : path_pieces(rest)) {
        // Decoding follows the split, so an encoded slash within a name does not break the path
        // apart.
        std::string const name = Http::url_decode(piece, false);
        ConstValueRef const member = is_object(node.type()) ? node[name] : ConstValueRef();
        if (!member.bound() || !member.isset()) {
            out = Value();
            return;
        }
        node = member;
    }
    // The copy is made before out is written: node may lie inside out.
    Value found(node);
    out = std::move(found);
}

std::optional<ResolvedSchema> LuaHandler::cached_reference(std::string const& reference) const {
    // Looks without resolving: the answer is empty until simplify has stored the reference.
    auto const found = reference_cache.find(reference);
    if (found == reference_cache.end()) return std::nullopt;
    return found->second;
}

std::optional<std::set<ValueType>> LuaHandler::simplify_schema(ValueRef schema_node, ValueType hint,
                                                               std::string& reference_out, bool diagnostics) {
    return simplify(*this, schema_node, hint, reference_out, diagnostics, 0);
}

// Returns an unset value whenever the branches cannot become one schema, which tells simplify to
// leave the node alone. Otherwise the members of the branches move up beside the schema's own, and
// their enumerations are joined in branch order.
Value LuaHandler::flatten_one_of(Value flattened, bool diagnostics) {
    ConstValueRef const one_of_member = ConstValueRef(flattened)["oneOf"];
    if (!one_of_member.bound() || one_of_member.type() != ValueType::Vector) return Value();
    // Copied before "oneOf" is removed, since one_of_member refers into the object being changed.
    Value branches(one_of_member);
    ValueRef(flattened).get_object().remove("oneOf");
    load_general_definitions();
    Value enumeration;
    VectorView values = ValueRef(enumeration).ensure_vector();
    std::optional<std::string> common_type;
    bool complete = true;
    ObjectView result = ValueRef(flattened).get_object();
    ConstVectorView const list = ConstValueRef(branches).get_vector();
    for (auto it = list.begin(); it != list.end(); ++it) {
        ConstValueRef branch = *it;
        int followed = 0;
        while (branch.bound() && is_object(branch.type()) && branch.contains("$ref")) {
            // Up to 64 references are followed per branch; a definition that refers to itself ends
            // here instead of looping.
            if (++followed > kSchemaReferenceDepthLimit) return Value();
            std::string path = text_member(branch, "$ref");
            ConstValueRef node;
            if (starts_with(path, kGeneralPrefix)) {
                Strings::replace_all(path, kGeneralPrefix, "");
                node = ConstValueRef(general_definitions);
            } else {
                Strings::replace_all(path, kServerPrefix, "");
                node = diagnostics ? ConstValueRef(diagnostics_schema) : ConstValueRef(schema);
            }
            for (std::string const& piece : path_pieces(path)) {
                ConstValueRef const member = is_object(node.type()) ? node[piece] : ConstValueRef();
                if (!member.bound()) return Value();
                node = member;
            }
            branch = node;
        }
        if (!branch.bound() || !branch.isset() || !is_object(branch.type()) || !branch.contains("type")) {
            complete = false;
            continue;
        }
        std::string const type = text_member(branch, "type");
        if (!common_type) {
            common_type = type;
        } else if (*common_type != type) {
            // Mixed types cannot share one "type" member, so string beside integer stays a
            // "oneOf".
            return Value();
        }
        ConstObjectView const members = branch.get_object();
        for (auto member = members.begin(); member != members.end(); ++member) {
            std::string const name = member.name();
            if (name == "enum") {
                ConstValueRef const listed = *member;
                if (listed.type() != ValueType::Vector) continue;
                ConstVectorView const items = listed.get_vector();
                values.reserve(values.size() + items.size());
                for (auto item = items.begin(); item != items.end(); ++item) values << ConstValueRef(*item);
            } else {
                result.insert(name, ConstValueRef(*member));
            }
        }
    }
    if (!complete) return Value();
    // The joined list replaces an "enum" of the schema itself; without any listed values that one
    // is left in place.
    if (!values.empty()) result.insert_or_update("enum", std::move(enumeration));
    return flattened;
}

}  // namespace OrvixLua
