#pragma once

// The two forms in which clients write filters, read into a FilterGroup and written back:
// - the text form, one line such as  severity >= 500 && (name == "a" || name contains "b") , where one
//   bracket level may not mix "&&" and "||";
// - the JSON form, a Vector of comparison objects ({"path", "comparator", "value"}) separated by logic
//   objects ({"logic": "AND"} or {"logic": "OR"}), in which AND binds more strongly than OR; a top-level
//   String is read as the text form.
// Parsing keeps no state and returns either a whole filter or the message of the first fault, every message
// beginning "Invalid filter! ". Any thread may call these at any time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_node_helpers.h"
#include "filter/filter_group.h"

namespace OrvixSrv::Schema {

// Bracket levels of the text form below the top level; the next '(' fails. Bounds the parser's recursion.
inline constexpr uint32_t kMaxFilterBracketDepth = 10;
// Vector levels of the JSON form below the top-level Vector; the next level fails.
inline constexpr uint32_t kMaxFilterVectorDepth = 64;
// Comparisons of one filter, over all its levels; the next one fails the parse. A parsed comparison costs
// about a kilobyte, so without a bound the size of a client's filter text is multiplied into the server's
// memory. Filters written on a panel or composed by the server hold a few dozen comparisons; a selection
// of list entries written out one comparison each stays far below this.
inline constexpr std::size_t kMaxFilterComparisons = 4096;

// A parsed filter, or (failed) the message of the first fault and an empty group: nothing of a failed parse
// is kept.
struct FilterParseResult {
    FilterGroup group;
    bool failed = false;
    std::string error;
};

// The text form of `length` bytes (not NUL-terminated, UTF-8 by convention). A null pointer is the empty
// text; the empty text, or one of white space only, is the empty filter.
FilterParseResult filter_text_parser(char const* text, std::size_t length) noexcept;

// The JSON form in `node` (null reads as Null). At the top level: Null is the empty filter, a String is the
// text form (its text up to the first NUL), a Vector is read at `depth` (0 for a client's filter); anything
// else fails.
FilterParseResult filter_value_parser(ValueNode const* node, uint32_t depth) noexcept;

// Replaces `out` with the JSON form of `group`: a Vector of the nested groups (each a nested Vector) and then
// the comparisons, with a logic object between consecutive items. Reading it back gives an equivalent filter.
void filter_value_writer(ValueNode* out, FilterGroup const& group) noexcept;

// The same operations under the names that the filter objects use.
inline FilterParseResult filter_parse_text_all(std::string_view text) noexcept {
    return filter_text_parser(text.data(), text.size());
}
inline FilterParseResult filter_parse_json(ValueNode const* value) noexcept { return filter_value_parser(value, 0); }
OwnedNode filter_to_json(FilterGroup const& group) noexcept;
inline char const* comparator_text(int code) noexcept { return comparator_name(code); }

}  // namespace OrvixSrv::Schema
