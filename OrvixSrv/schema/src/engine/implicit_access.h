#pragma once

// How a property may be reached through its parent object, the messages that report a member reached the
// wrong way, and the inherited schema lookups these rules rest on: a keyword found through references and
// branches, whether a schema requires a member, the definitions a schema names as inherited, whether its
// "type" includes a name, and whether it describes schema documents.
//
// All lookups read schema documents in place under the store's read lock, and none reports an error: an
// unresolvable reference, a member of the wrong type, invalid UTF-8 and the depth limit (kMaxLookupDepth) all
// mean not found or false. A string member counts only when it holds valid UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema_references.h"

namespace OrvixSrv::Schema {

// What a property's schema allows through its parent object.
enum class ImplicitMarker : uint8_t {
    Free = 0,      // read, written and called through the parent
    Property = 1,  // not read or written through the parent
    Function = 2,  // not called through the parent
};

// The two violation messages are the member name between a head and a tail.
inline constexpr std::string_view kImplicitPropertyHead{"Property '"};
inline constexpr std::string_view kImplicitPropertyTail{
    "' cannot be read or written implicitly via the parent object. It must be accessed directly."};
inline constexpr std::string_view kImplicitFunctionHead{"Function '"};
inline constexpr std::string_view kImplicitFunctionTail{
    "' cannot be called implicitly via the parent object. It must be accessed directly."};

// The value of `keyword` in `schema` or what it inherits. A resolvable "$ref" decides alone (the schema's own
// members are not consulted); otherwise the schema's own member, then with `with_branches` the elements of
// "allOf", "anyOf" and "oneOf" in that order, without it the elements of "allOf" only. Null when not found.
ValueNode const* find_keyword(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                              std::string_view namespace_id, std::string_view keyword, uint32_t depth,
                              bool with_branches) noexcept;

// The access kind of a property from its "allowImplicitAccess" and "function" keywords: any
// "allowImplicitAccess" other than true makes a property, true frees even a function.
ImplicitMarker member_access_kind(SchemaContext const& store, LookupContext const& context,
                                  ValueNode const* property_schema, std::string_view namespace_id) noexcept;

// The violation message for a member of kind `marker`; none for Free. Invalid UTF-8 in the name is replaced.
std::optional<std::string> implicit_access_message(ImplicitMarker marker, std::string_view member_name) noexcept;

// Whether `schema` requires `member_name` through its "required" list, its "$ref" (which then decides alone)
// or its "allOf" branches; "anyOf", "oneOf" and the "attributes" lists do not count.
bool is_required_member(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                        std::string_view namespace_id, std::string_view member_name, uint32_t depth = 0) noexcept;

// The definition names of "attributes"."$extends" followed by those of "attributes"."$implements", copied.
std::vector<std::string> inherited_definition_names(ValueNode const* schema) noexcept;

// Whether "type" is `name` or a list holding it.
bool type_includes(ValueNode const* schema, std::string_view name) noexcept;

// Whether `schema` describes schema documents: it refers to a draft meta-schema of the JSON Schema standard
// or to a definition named "schemaRef", directly, through its reference's target or through a branch.
// Without a store, references are not resolved.
bool describes_schema(SchemaContext const* store, LookupContext const& context, ValueNode const* schema,
                      std::string_view namespace_id, uint32_t depth = 0) noexcept;

}  // namespace OrvixSrv::Schema
