/*
 * Holds the lookup tables of the schema vocabulary and the walk over the sub-schemas directly
 * below a schema. Type names are found by position, so those tables must keep the order of their
 * enumerations, while keywords are found by a linear search on the exact text. The walk asks the
 * sub-schema table which form each member takes and hands the matching nodes to the caller's
 * operation; implied_kind reads the keyword kinds in a similar pass over the members. The tables
 * are constant, so the functions share no changing state.
 */
#include "engine/schema_vocabulary.h"

#include <array>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"

namespace OrvixSrv::Schema {

namespace {

using Detail::MapMember;

// Indexed by Detail::TypeCode.
constexpr std::array<std::string_view, Detail::kTypeCodeCount> kSchemaTypeNames{
    "null",  "bool",      "int",      "double", "string", "vector", "map",     "struct", "binary",
    "int64", "date-time", "timespan", "uint64", "uint32", "event",  "message", "alarm",  "any",
};

// In JsonType order.
constexpr std::array<std::string_view, 7> kJsonTypeNames{
    "object", "array", "string", "integer", "number", "boolean", "null",
};

struct SubschemaEntry {
    std::string_view keyword;
    SubschemaKeyword info;
};
// A keyword missing from this table is not walked, so schemas below it stay unseen by
// visit_subschemas. The flag is `descend`, and "definitions" is listed with false so that it is
// still recognised as holding schemas.
constexpr std::array kSubschemaKeywords{
    SubschemaEntry{Keyword::kIf, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kThen, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kElse, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kNot, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kWriteValue, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kPropertyNames, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kAdditionalItems, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kAdditionalProperties, {SubschemaClass::Schema, true}},
    SubschemaEntry{Keyword::kItems, {SubschemaClass::SchemaOrList, true}},
    SubschemaEntry{Keyword::kContains, {SubschemaClass::SchemaOrList, true}},
    SubschemaEntry{Keyword::kAllOf, {SubschemaClass::List, true}},
    SubschemaEntry{Keyword::kAnyOf, {SubschemaClass::List, true}},
    SubschemaEntry{Keyword::kOneOf, {SubschemaClass::List, true}},
    SubschemaEntry{Keyword::kProperties, {SubschemaClass::SchemaMap, true}},
    SubschemaEntry{Keyword::kPatternProperties, {SubschemaClass::SchemaMap, true}},
    SubschemaEntry{Keyword::kDefinitions, {SubschemaClass::SchemaMap, false}},
    SubschemaEntry{Keyword::kDependencies, {SubschemaClass::Dependencies, true}},
};

struct KindEntry {
    std::string_view keyword;
    KeywordInfo info;
};
// The flag is `decisive`. {"minItems": 1} alone implies no kind, but together with "items" the
// schema counts as Array.
constexpr std::array kKeywordKinds{
    KindEntry{Keyword::kRequired, {KeywordKind::Object, true}},
    KindEntry{Keyword::kProperties, {KeywordKind::Object, true}},
    KindEntry{Keyword::kPatternProperties, {KeywordKind::Object, true}},
    KindEntry{Keyword::kAdditionalProperties, {KeywordKind::Object, true}},
    KindEntry{Keyword::kDependencies, {KeywordKind::Object, true}},
    KindEntry{Keyword::kPropertyNames, {KeywordKind::Object, true}},
    KindEntry{Keyword::kMinProperties, {KeywordKind::Object, false}},
    KindEntry{Keyword::kMaxProperties, {KeywordKind::Object, false}},
    KindEntry{Keyword::kItems, {KeywordKind::Array, true}},
    KindEntry{Keyword::kAdditionalItems, {KeywordKind::Array, true}},
    KindEntry{Keyword::kUniqueItems, {KeywordKind::Array, true}},
    KindEntry{Keyword::kContains, {KeywordKind::Array, true}},
    KindEntry{Keyword::kMinItems, {KeywordKind::Array, false}},
    KindEntry{Keyword::kMaxItems, {KeywordKind::Array, false}},
    KindEntry{Keyword::kMinLength, {KeywordKind::String, true}},
    KindEntry{Keyword::kMaxLength, {KeywordKind::String, true}},
    KindEntry{Keyword::kPattern, {KeywordKind::String, true}},
    KindEntry{Keyword::kFormat, {KeywordKind::String, true}},
    KindEntry{Keyword::kFormatMinimum, {KeywordKind::String, true}},
    KindEntry{Keyword::kFormatMaximum, {KeywordKind::String, true}},
    KindEntry{Keyword::kMinimum, {KeywordKind::Number, true}},
    KindEntry{Keyword::kMaximum, {KeywordKind::Number, true}},
    KindEntry{Keyword::kMultipleOf, {KeywordKind::Number, true}},
    KindEntry{Keyword::kExclusiveMinimum, {KeywordKind::Number, false}},
    KindEntry{Keyword::kExclusiveMaximum, {KeywordKind::Number, false}},
};

std::string_view member_key(MapMember const* member) noexcept { return Detail::key_text(member->key); }

// Shared by the const and the changing walk: Node is ValueNode or ValueNode const.
template <class Node, class Operation>
void visit_list(Node* list, Operation const& operation) {
    if (!Detail::is_vector_node(list)) return;
    // Elements are passed on whatever their form, so the operation has to cope with one that is
    // not an object.
    for (uint64_t i = 0; i < list->vec.count; ++i) operation(&list->vec.elements[i]);
}

// Goes one step down and does not recurse; an operation that wants the whole tree calls the walk
// again itself. Members are visited by index, so an operation may change a sub-schema but should
// not add or remove members of the schema being walked.
template <class Node, class Operation>
void visit_members(Node* schema, Operation const& operation) {
    if (!Detail::is_map_node(schema)) return;
    for (uint64_t i = 0; i < schema->map.count; ++i) {
        MapMember* member = schema->map.members[i];
        std::optional<SubschemaKeyword> const keyword = subschema_keyword_class(member_key(member));
        if (!keyword || !keyword->descend) continue;
        // The member pointer is not const even when the schema is; going through Node makes the
        // value const again for the const walk.
        Node* value = &member->value;
        switch (keyword->klass) {
        case SubschemaClass::Schema:
            // Skips the boolean form, such as "additionalProperties": false, which has nothing
            // below it to visit.
            if (Detail::is_map_node(value)) operation(value);
            break;
        case SubschemaClass::SchemaOrList:
            if (Detail::is_map_node(value)) {
                operation(value);
            } else {
                visit_list(value, operation);
            }
            break;
        case SubschemaClass::List: visit_list(value, operation); break;
        case SubschemaClass::SchemaMap:
            if (!Detail::is_map_node(value)) break;
            // Member values are not checked for being objects here, unlike in the Schema and
            // Dependencies cases.
            for (uint64_t j = 0; j < value->map.count; ++j) operation(&value->map.members[j]->value);
            break;
        case SubschemaClass::Dependencies:
            if (!Detail::is_map_node(value)) break;
            for (uint64_t j = 0; j < value->map.count; ++j) {
                Node* dependency = &value->map.members[j]->value;
                // Only the schema form is visited; a name or an array of names holds no
                // sub-schema.
                if (Detail::is_map_node(dependency)) operation(dependency);
            }
            break;
        }
    }
}

}  // namespace

// Code 2 gives "int". The array has a fixed size, so a type code added without a name here would
// still compile and yield an empty text.
std::string_view schema_type_name(uint8_t type_code) noexcept {
    return type_code < kSchemaTypeNames.size() ? kSchemaTypeNames[type_code] : std::string_view{};
}

JsonType json_type_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kJsonTypeNames.size(); ++i) {
        // The position is the enumerator: "integer" is found at 3, which is JsonType::Integer.
        // Reordering either side alone would silently mix up types. The comparison is exact, so
        // "Integer" gives Unknown.
        if (kJsonTypeNames[i] == name) return static_cast<JsonType>(i);
    }
    return JsonType::Unknown;
}

std::optional<SubschemaKeyword> subschema_keyword_class(std::string_view keyword) noexcept {
    for (SubschemaEntry const& entry : kSubschemaKeywords) {
        if (entry.keyword == keyword) return entry.info;
    }
    return std::nullopt;
}

// None means that the keyword says nothing about the kind of value, as with "enum" or "title".
std::optional<KeywordInfo> keyword_kind(std::string_view keyword) noexcept {
    for (KindEntry const& entry : kKeywordKinds) {
        if (entry.keyword == keyword) return entry.info;
    }
    return std::nullopt;
}

std::optional<KeywordKind> implied_kind(ValueNode const* schema) noexcept {
    if (!Detail::is_map_node(schema)) return std::nullopt;
    std::optional<KeywordKind> lowest;
    for (uint64_t i = 0; i < schema->map.count; ++i) {
        std::optional<KeywordInfo> const info = keyword_kind(member_key(schema->map.members[i]));
        if (!info || !info->decisive) continue;
        // Compares the enumerator values, so the answer does not depend on member order:
        // {"minimum": 0, "items": {}} has Number (3) and Array (1) and gives Array.
        if (!lowest || info->kind < *lowest) lowest = info->kind;
    }
    return lowest;
}

// This overload lets the operation change the sub-schemas in place; the const one below runs the
// same walk read-only.
void visit_subschemas(ValueNode* schema, std::function<void(ValueNode*)> const& operation) {
    visit_members(schema, operation);
}

void visit_subschemas(ValueNode const* schema, std::function<void(ValueNode const*)> const& operation) {
    visit_members(schema, operation);
}

// Does nothing when the node is not an array, so callers need not check the form first.
void visit_schema_list(ValueNode* list, std::function<void(ValueNode*)> const& operation) {
    visit_list(list, operation);
}

void visit_schema_list(ValueNode const* list, std::function<void(ValueNode const*)> const& operation) {
    visit_list(list, operation);
}

}  // namespace OrvixSrv::Schema
