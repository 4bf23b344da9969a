#pragma once

// The keyword vocabulary that every part of the schema engine shares: the names of the value types (used in
// every engine error text), the JSON type names of "type", the keywords that hold sub-schemas, the kind of
// value each validation keyword constrains, and the walk over the sub-schemas one keyword step below a schema.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Schema {

using Detail::ValueNode;

// Every keyword name that engine code addresses, in one place; the keyword tables of schema_vocabulary.cpp and
// the annotation table of schema_syntax.cpp refer to these. Keys are compared byte for byte. Each name is a
// literal, so its data() is NUL-terminated where a C-string lookup needs one.
namespace Keyword {
inline constexpr std::string_view kType{"type"};
inline constexpr std::string_view kFormat{"format"};
inline constexpr std::string_view kFormatMinimum{"formatMinimum"};
inline constexpr std::string_view kFormatMaximum{"formatMaximum"};
inline constexpr std::string_view kMinItems{"minItems"};
inline constexpr std::string_view kMaxItems{"maxItems"};
inline constexpr std::string_view kMinLength{"minLength"};
inline constexpr std::string_view kMaxLength{"maxLength"};
inline constexpr std::string_view kMinProperties{"minProperties"};
inline constexpr std::string_view kMaxProperties{"maxProperties"};
inline constexpr std::string_view kOptionMethod{"optionMethod"};
inline constexpr std::string_view kKeyOptionMethod{"keyOptionMethod"};
inline constexpr std::string_view kEnum{"enum"};
inline constexpr std::string_view kRequired{"required"};
inline constexpr std::string_view kUniqueItems{"uniqueItems"};
inline constexpr std::string_view kPattern{"pattern"};
inline constexpr std::string_view kRef{"$ref"};
inline constexpr std::string_view kMinimum{"minimum"};
inline constexpr std::string_view kMaximum{"maximum"};
inline constexpr std::string_view kMultipleOf{"multipleOf"};
inline constexpr std::string_view kExclusiveMinimum{"exclusiveMinimum"};
inline constexpr std::string_view kExclusiveMaximum{"exclusiveMaximum"};
inline constexpr std::string_view kPatternProperties{"patternProperties"};
inline constexpr std::string_view kDependencies{"dependencies"};
inline constexpr std::string_view kDefinitions{"definitions"};
inline constexpr std::string_view kAllOf{"allOf"};
inline constexpr std::string_view kAnyOf{"anyOf"};
inline constexpr std::string_view kOneOf{"oneOf"};
inline constexpr std::string_view kNot{"not"};
inline constexpr std::string_view kIf{"if"};
inline constexpr std::string_view kThen{"then"};
inline constexpr std::string_view kElse{"else"};
inline constexpr std::string_view kConst{"const"};
inline constexpr std::string_view kDefault{"default"};
inline constexpr std::string_view kItems{"items"};
inline constexpr std::string_view kAdditionalItems{"additionalItems"};
inline constexpr std::string_view kContains{"contains"};
inline constexpr std::string_view kProperties{"properties"};
inline constexpr std::string_view kAdditionalProperties{"additionalProperties"};
inline constexpr std::string_view kPropertyNames{"propertyNames"};
inline constexpr std::string_view kContentEncoding{"contentEncoding"};
inline constexpr std::string_view kContentMediaType{"contentMediaType"};
inline constexpr std::string_view kSchema{"$schema"};
// The system's own keywords.
inline constexpr std::string_view kFunction{"function"};
inline constexpr std::string_view kWriteValue{"writeValue"};
inline constexpr std::string_view kConvert{"convert"};
inline constexpr std::string_view kVersions{"versions"};
inline constexpr std::string_view kAllowImplicitAccess{"allowImplicitAccess"};
inline constexpr std::string_view kDefaultConfigurable{"defaultConfigurable"};
inline constexpr std::string_view kReadOnly{"readOnly"};
inline constexpr std::string_view kHidden{"hidden"};
inline constexpr std::string_view kVisibility{"visibility"};
inline constexpr std::string_view kAddSymbol{"addSymbol"};
inline constexpr std::string_view kUserGroups{"userGroups"};
inline constexpr std::string_view kAttributes{"attributes"};
// Members of "attributes".
inline constexpr std::string_view kExtends{"$extends"};
inline constexpr std::string_view kImplements{"$implements"};
// Members of an option method written as an object.
inline constexpr std::string_view kReadValue{"readValue"};
inline constexpr std::string_view kSymbol{"symbol"};
inline constexpr std::string_view kVersion{"version"};
// Not a keyword of its own: the member of an object that stands for a value read at run time.
inline constexpr std::string_view kData{"$data"};
}  // namespace Keyword

// The start of a reference to a definition of the same document ("#/definitions/" + name), and of the JSON
// pointer to it within the document.
inline constexpr std::string_view kDefinitionsReference{"#/definitions/"};
inline constexpr std::string_view kDefinitionsPointer{"/definitions/"};

// The "format" names whose strings the engine stores or bounds as another type; "base64" is also the
// "contentEncoding" that the engine decodes.
namespace FormatName {
inline constexpr std::string_view kDateTime{"date-time"};
inline constexpr std::string_view kTimespan{"timespan"};
inline constexpr std::string_view kInt64{"int64"};
inline constexpr std::string_view kUInt64{"uint64"};
inline constexpr std::string_view kBase64{"base64"};
inline constexpr std::string_view kCertificate{"certificate"};
}  // namespace FormatName

// The lower-case name of a declared-type code ("null" ... "any", see Detail::TypeCode); the empty text for a
// code outside the table.
std::string_view schema_type_name(uint8_t type_code) noexcept;

// The JSON type names that "type" may use.
enum class JsonType : uint8_t {
    Object = 0,
    Array = 1,
    String = 2,
    Integer = 3,
    Number = 4,
    Boolean = 5,
    Null = 6,
    Unknown = 7,
};
JsonType json_type_from_name(std::string_view name) noexcept;

// The JSON form that a sub-schema keyword accepts.
enum class SubschemaClass : uint8_t {
    Schema = 0,        // a schema
    SchemaOrList = 1,  // a schema or an array of schemas
    List = 2,          // an array of schemas
    SchemaMap = 3,     // an object whose member values are schemas
    Dependencies = 4,  // an object whose member values are each a schema, a name or an array of names
};
struct SubschemaKeyword {
    SubschemaClass klass;
    // false only for "definitions": its members are schemas but not sub-schemas of the schema that holds them.
    bool descend;
};
std::optional<SubschemaKeyword> subschema_keyword_class(std::string_view keyword) noexcept;

// The kind of value a validation keyword constrains, in the order in which implied_kind prefers them.
enum class KeywordKind : uint8_t { Object = 0, Array = 1, String = 2, Number = 3 };
struct KeywordInfo {
    KeywordKind kind;
    // A decisive keyword alone tells the kind of a schema without "type"; bounds on counts and exclusive
    // flags do not.
    bool decisive;
};
std::optional<KeywordInfo> keyword_kind(std::string_view keyword) noexcept;

// The lowest kind over the decisive keywords among the direct members of an object schema; none when it has
// none or the node is no object.
std::optional<KeywordKind> implied_kind(ValueNode const* schema) noexcept;

// Applies `operation` to every sub-schema one keyword step below `schema`, in member order; "definitions" is
// never entered. visit_schema_list does the same for every element of an array of schemas.
void visit_subschemas(ValueNode* schema, std::function<void(ValueNode*)> const& operation);
void visit_subschemas(ValueNode const* schema, std::function<void(ValueNode const*)> const& operation);
void visit_schema_list(ValueNode* list, std::function<void(ValueNode*)> const& operation);
void visit_schema_list(ValueNode const* list, std::function<void(ValueNode const*)> const& operation);

}  // namespace OrvixSrv::Schema
