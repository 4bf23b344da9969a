#pragma once

// The syntax check of schema documents: one walk over a document before it is compiled, refusing keywords
// whose values have the wrong JSON form, so that no compiled node is ever built from a malformed document.
// The check reports exactly one error, the first one met in check order, and never changes the document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Schema {

using Detail::ValueNode;

// Kinds of engine errors raised by the check; the server maps each kind to its ErrorValue.
inline constexpr uint32_t kErrorKindTypeMismatch = 2;
inline constexpr uint32_t kErrorKindRangeMismatch = 3;
inline constexpr uint32_t kErrorKindRecursion = 12;
inline constexpr uint32_t kErrorKindSyntax = 16;

// A document whose schemas nest deeper than this below the top is refused (kErrorKindRecursion) instead of
// being walked: documents built in memory are not bounded by the JSON reader's nesting limit, and the walk
// recurses once per schema level.
inline constexpr uint32_t kMaxSchemaNesting = 128;

struct SchemaSyntaxError {
    uint32_t kind;
    std::string message;
};

// Holds the first error of a check; every later one is dropped.
class SyntaxErrorSlot {
public:
    bool empty() const noexcept { return !error_.has_value(); }
    void store(SchemaSyntaxError error);
    std::optional<SchemaSyntaxError> const& error() const noexcept { return error_; }

private:
    std::optional<SchemaSyntaxError> error_;
};

// Locations name a place in the document: member names and array indices from the top, joined with "::";
// the top has the empty location. `depth` counts the schema levels above `schema` (0 for the top).

// An object schema goes to check_object_schema; a Bool or Any node is a schema as it is; anything else fails.
void check_schema_syntax(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth = 0);
void check_object_schema(ValueNode const* schema, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth = 0);
// check_schema_syntax on every element of `list`, each at its index below `location`; `depth` is that of
// the elements.
void check_schema_list(ValueNode const* list, std::string_view location, SyntaxErrorSlot& slot, uint32_t depth);

// The exact-type test of the system's own annotation keywords. `schema_location` is that of the schema holding
// `value` under `keyword`. Returns false (and fills the slot if it is empty) on failure.
bool check_maker_keyword(ValueNode const* value, std::string_view schema_location, std::string_view keyword,
                         uint8_t expected_type_code, std::string_view expected_type_name, SyntaxErrorSlot& slot);

// "Schema syntax error at '<location>': not <form>, got <type name>" (without the location part when it is
// empty), of kind kErrorKindSyntax.
SchemaSyntaxError syntax_error_text(std::string_view location, std::string_view form, uint8_t offending_type_code);

}  // namespace OrvixSrv::Schema
