// Whether a mapped symbol's stored schema still matches its target's current one. The server keeps the
// definitions a mapped schema uses under the domain's prefix ("PLC1-Point") while the domain names them plainly
// ("Point"), and a stored document may spell a whole number as 1.0 where the domain writes 1: neither is a
// difference.

#include <string_view>
#include <utility>

#include "Helper/integral_doubles.h"
#include "Helper/json_text.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "Helper/value_types.h"
#include "nested_requests.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace renames {

constexpr char kDefinitions[] = "definitions";
constexpr char kRef[] = "$ref";
constexpr char kAttributes[] = "attributes";
constexpr char kExtends[] = "$extends";
constexpr char kImplements[] = "$implements";
constexpr std::string_view kLocalPrefix{"#/definitions/"};
constexpr std::string_view kServerNamespace{"orvix:server"};
constexpr std::string_view kServerPrefix{"orvix:server#/definitions/"};
constexpr std::string_view kPointerStart{"#/"};
constexpr char kDefinitionsStep[] = "definitions/";
// Definitions the server adds to every namespace for the integer forms; a domain never sends them.
constexpr char const* kServerIntegerForms[] = {"UINT64", "INT64"};
// The text a Null schema compares as.
constexpr char kNullSchemaText[] = "{}";

// A schema that is Null, a text or a list counts as one without definitions. The first check has
// to come first, because the member is looked up only on an object.
bool has_definitions(ConstValueRef schema) {
    return is_object_type(schema.type()) && is_object_type(schema[kDefinitions].type());
}

// The whole text must equal a key of the table. A reference that goes on below a definition, such
// as "#/definitions/PLC1-Point/properties/x", is not found and stays as it is.
void rename_reference(DefinitionRenames const& table, ValueRef text) {
    if (text.type() != ValueType::String) return;
    auto const found = table.find(text.get_string());
    if (found != table.end() && found->second.to != found->second.from) text.set(std::string_view(found->second.to));
}

// Objects as Maps all the way down: members in name order, so that two documents that list the same members
// in another order read alike.
void order_members(ValueRef value) {
    if (value.type() == ValueType::Vector) {
        // The elements keep their places, so two lists with the same elements in another order
        // still differ.
        for (uint64_t i = 0; i < value.size(); ++i) order_members(value[i]);
        return;
    }
    if (!is_object_type(value.type())) return;
    // Converted before the loop below, so that the recursion changes the members of the Map and
    // not those of the Struct it replaces.
    if (value.type() == ValueType::Struct) value.convert(ValueType::Map);
    for (auto const& [name, member] : value.get_object().entries()) {
        (void)name;
        order_members(member);
    }
}

}  // namespace renames
}  // namespace

DefinitionRename::DefinitionRename(std::string from_text, std::string to_text)
    : from(std::move(from_text)), to(std::move(to_text)) {
    // A target given as "#/Point" becomes "#/definitions/Point"; one that already begins with
    // "#/definitions/", or does not begin with "#/", is kept. `from` is stored unchanged.
    if (std::string_view(to).starts_with(renames::kPointerStart) &&
        !std::string_view(to).starts_with(renames::kLocalPrefix)) {
        to.insert(renames::kPointerStart.size(), renames::kDefinitionsStep);
    }
}

// With domain "PLC1", a stored "PLC1-Point" and a current "Point" give two entries,
// "orvix:server#/definitions/PLC1-Point" and "#/definitions/PLC1-Point", both leading to
// "#/definitions/Point". If either document has no definitions the table is empty, and renaming
// with it changes nothing.
DefinitionRenames build_definition_renames(std::string const& domain, ConstValueRef stored, ConstValueRef current) {
    DefinitionRenames table;
    if (!renames::has_definitions(stored) || !renames::has_definitions(current)) return table;
    ConstValueRef const current_definitions = current[renames::kDefinitions];
    std::string const prefix = domain + "-";
    for (auto const& [name, definition] : stored[renames::kDefinitions].get_object().entries()) {
        (void)definition;
        if (!name.starts_with(prefix)) continue;
        std::string const plain(name.substr(prefix.size()));
        // A definition the domain no longer has gets no entry: it keeps its prefixed name and so
        // still shows as a difference.
        if (!current_definitions.contains(plain)) continue;
        // References carry the name URL-encoded while the definitions member holds it plain, so
        // the table is written in the encoded form and rename_definitions decodes it again.
        std::string const to = std::string(renames::kLocalPrefix) + Http::url_encode(plain, false);
        std::string const encoded = Http::url_encode(name, false);
        for (std::string from :
             {std::string(renames::kServerPrefix) + encoded, std::string(renames::kLocalPrefix) + encoded}) {
            table.try_emplace(from, from, to);
        }
    }
    return table;
}

void rename_references(DefinitionRenames const& table, ValueRef schema) {
    if (schema.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < schema.size(); ++i) rename_references(table, schema[i]);
        return;
    }
    if (!is_object_type(schema.type())) return;
    // Changes the schema in place. The reference and the two lists of type references in the
    // attributes are handled here; the loop at the end descends into the other members, the
    // definitions among them.
    renames::rename_reference(table, schema[renames::kRef]);
    ValueRef const attributes = schema[renames::kAttributes];
    if (is_object_type(attributes.type())) {
        for (char const* list_name : {renames::kExtends, renames::kImplements}) {
            ValueRef const list = attributes[list_name];
            if (list.type() != ValueType::Vector) continue;
            for (uint64_t i = 0; i < list.size(); ++i) renames::rename_reference(table, list[i]);
        }
    }
    for (auto const& [name, member] : schema.get_object().entries()) {
        // Both were dealt with above. Nothing else inside the attributes is searched for
        // references.
        if (name == renames::kRef || name == renames::kAttributes) continue;
        rename_references(table, member);
    }
}

void rename_definitions(DefinitionRenames const& table, ValueRef schema) {
    if (!renames::has_definitions(schema)) return;
    ValueRef const definitions = schema[renames::kDefinitions];
    for (auto const& [from, rename] : table) {
        // Both spellings come down to one name: "orvix:server#/definitions/PLC1-Point" loses the
        // namespace, then "#/definitions/", and leaves "PLC1-Point"; the local spelling only loses
        // the latter.
        std::string const old_name =
            Http::url_decode(Strings::without_prefix(Strings::without_prefix(rename.from, renames::kServerNamespace),
                                                     renames::kLocalPrefix),
                             false);
        ValueRef const moved = definitions[old_name];
        // Of the two entries for one definition, the second finds the old name already gone.
        if (!moved.bound()) continue;
        std::string const new_name = Http::url_decode(Strings::without_prefix(rename.to, renames::kLocalPrefix), false);
        if (new_name == old_name) continue;
        // Taken into a Value of its own first, because `moved` refers to the member that the next
        // line removes.
        Value taken{ConstValueRef(moved)};
        definitions.get_object().remove(old_name);
        definitions.get_object().insert_or_update(new_name, std::move(taken));
    }
}

// Both documents are changed on the way, so a caller that still needs the originals has to pass
// copies. The table is applied to both sides, so that a prefixed name is brought to the plain one
// wherever it occurs.
bool schemas_match(DefinitionRenames const& table, Value& stored, Value& current) {
    // When the domain sends no definitions, those held in the stored schema are left out of the
    // comparison.
    if (!renames::has_definitions(current) && is_object_type(stored.type())) {
        stored.get_object().remove(renames::kDefinitions);
    }
    if (renames::has_definitions(stored)) {
        ValueRef const definitions = ValueRef(stored)[renames::kDefinitions];
        for (char const* form : renames::kServerIntegerForms) definitions.get_object().remove(form);
    }
    rename_references(table, stored);
    rename_definitions(table, current);
    rename_references(table, current);
    rename_definitions(table, stored);
    if (stored.type() == current.type() && stored == current) return true;
    // Reached when the direct comparison fails: the texts even out member order and whole numbers
    // written as 1.0.
    return comparable_schema_text(stored) == comparable_schema_text(current);
}

// Takes its schema by value, since both normalizing steps work in place and must not reach the
// caller's document.
std::string comparable_schema_text(Value schema) {
    normalize_integral_doubles(schema);
    renames::order_members(schema);
    if (schema.type() == ValueType::Null) return renames::kNullSchemaText;
    return Json::to_string(schema);
}

}  // namespace OrvixSrv
