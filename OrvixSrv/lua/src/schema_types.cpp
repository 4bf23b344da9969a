/*
 * Derives a value type from a JSON schema node by looking at its "type" first and then at the
 * members that refine it. The two helpers make absent or unsuitable members harmless to compare,
 * so the mapping itself is a plain chain of tests in which the first match decides.
 */
#include "schema_types.h"

#include <string_view>

namespace OrvixSrv {

namespace {

// A member's text, the empty text when it is absent.
std::string_view member_text(ConstValueRef schema, char const* name) {
    ConstValueRef const member = schema[name];
    if (!member.bound() || member.type() != ValueType::String) return {};
    return member.get_string();
}

// True for a schema that sets no condition: absent, null or {}. A boolean is not empty here, not
// even true.
bool empty_schema(ConstValueRef member) {
    if (!member.bound() || member.type() == ValueType::Null) return true;
    ValueType const type = member.type();
    return (type == ValueType::Map || type == ValueType::Struct) && member.size() == 0;
}

}  // namespace

ValueType type_from_schema(ConstValueRef schema) noexcept {
    if (!schema.bound()) return ValueType::Null;
    // A node that is not a struct stands for its own type: a plain true gives Bool.
    if (schema.type() != ValueType::Struct) return schema.type();
    std::string_view const type = member_text(schema, "type");
    if (type == "string") {
        // A "format" settles the type alone: with an unlisted one such as "email" the result is
        // String and "convert" is not looked at.
        if (schema.contains("format")) {
            std::string_view const format = member_text(schema, "format");
            if (format == "timespan") return ValueType::Timespan;
            if (format == "date-time") return ValueType::DateTime;
            if (format == "base64" || format == "certificate") return ValueType::Binary;
            if (format == "int64") return ValueType::Int64;
            if (format == "uint64") return ValueType::UInt64;
            return ValueType::String;
        }
        if (schema.contains("convert")) {
            std::string_view const convert = member_text(schema, "convert");
            if (convert == "bigint64") return ValueType::Int64;
            if (convert == "unsignedbigint64") return ValueType::UInt64;
        }
        return ValueType::String;
    }
    if (type == "boolean") return ValueType::Bool;
    if (type == "integer") return ValueType::Int;
    if (type == "number") return ValueType::Double;
    if (type == "array") return ValueType::Vector;
    if (type == "object") {
        // With "properties", an absent or boolean "additionalProperties" gives Struct, while
        // {"type": "string"} there gives Map. Without "properties", an absent or empty one gives
        // Any and true gives Map.
        ConstValueRef const additional = schema["additionalProperties"];
        bool const additional_absent_or_bool = !additional.bound() || additional.type() == ValueType::Bool;
        if (schema.contains("properties") && additional_absent_or_bool) return ValueType::Struct;
        return empty_schema(additional) ? ValueType::Any : ValueType::Map;
    }
    // Reached only when "type" is missing, not a string or not listed above, so {"type": "string",
    // "oneOf": []} is still String.
    if (schema.contains("oneOf") || schema.contains("anyOf") ||
        member_text(schema, "id") == "orvix:server#/definitions/schemaRef" || schema.contains("$ref")) {
        return ValueType::Struct;
    }
    return ValueType::Null;
}

}  // namespace OrvixSrv
