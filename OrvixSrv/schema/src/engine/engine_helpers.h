#pragma once

// List builders over keyword values of schema documents and member copies of a schema map. Lists of
// references point into the document and are valid while it is alive and unchanged; copies are owned.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "regex/pattern_cache.h"

namespace OrvixSrv::Schema {

// All elements in order when the node is a Vector (type code and storage); empty otherwise.
std::vector<ValueNode const*> vector_elements(ValueNode const* node);
// The texts (without the stored NUL) of the string nodes among `elements`; other elements are skipped.
std::vector<std::string_view> string_elements(std::span<ValueNode const* const> elements);
// Owned copies of the texts of a vector node's string elements; non-strings and invalid UTF-8 are skipped.
std::vector<std::string> owned_string_elements(ValueNode const* node);
// Deep copies of a vector node's elements in order.
std::vector<OwnedNode> element_copies(ValueNode const* node);
// The member keys of a map node in member order.
std::vector<std::string_view> map_keys(ValueNode const* node);
std::vector<std::string> key_copies(ValueNode const* node);

struct SchemaMember {
    std::string key;
    OwnedNode value;
};
// Key and deep copy of the member at `index`; none when out of range, not a map, or the key is "allOf".
std::optional<SchemaMember> schema_member_at(ValueNode const* node, uint64_t index);
std::vector<SchemaMember> schema_members_except_allof(ValueNode const* node);

bool name_list_contains(std::span<std::string const> names, std::string_view name) noexcept;
// Byte-wise equality with the ASCII letters folded to lower case.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
bool name_list_contains(std::span<std::string_view const> names, std::string_view name) noexcept;

// The texts in set order; the set is consumed.
std::vector<std::string> sorted_texts_to_list(std::set<std::string>&& texts);

}  // namespace OrvixSrv::Schema
