#pragma once

// Evaluation of parsed filters: one comparison of two values under a comparator, a group against one
// element, against an event, and against every member or element of a collection, which is thinned in
// place. A FilterGroup may be evaluated by several threads at once; only its conversion slots change, each
// once. The value being tested belongs to the calling thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/filter_group.h"
#include "filter/filter_language.h"

namespace OrvixSrv::Schema {

// true, false, or an evaluation error with its message. No allocation unless there is an error.
struct FilterVerdict {
    bool matched = false;
    bool failed = false;
    std::string error;

    static FilterVerdict yes() noexcept { return {true, false, {}}; }
    static FilterVerdict no() noexcept { return {false, false, {}}; }
    static FilterVerdict failure(std::string message) noexcept { return {false, true, std::move(message)}; }
};

// One comparison: `tested` is the value found in the tested element (or its key), `value` the comparison
// value, already converted to the tested value's type where that conversion succeeded. Errors are the
// message texts "Comparator '<name>' is not supported for this value type." and "Comparator '<name>' can
// only be used on strings.".
FilterVerdict filter_compare(FilterComparator comparator, ValueNode const* tested, ValueNode const* value) noexcept;

// The comparison value converted for a tested value of `type_code` (reported code, Any 17), under the
// filter's conversion rules; null when that pair does not convert. Computed once per comparison and type.
ValueNode const* converted_value(FilterComparison const& comparison, uint8_t type_code) noexcept;
// The same conversion of one node in place, outside any comparison; false (node unchanged or half
// converted, the caller's copy) when the pair does not convert.
bool convert_for_comparison(ValueNode* node, uint8_t type_code) noexcept;

// A group against one element with its key (the empty text when there is none). Comparisons first, then
// nested groups, each in order; the first deciding result (true in OR, false in AND) or the first error
// ends the evaluation. An empty AND group is true, an empty OR group false.
FilterVerdict evaluate_group(FilterGroup const& group, ValueNode const* element, std::string_view key,
                             PathRules rules = PathRules::EventMember) noexcept;

// The group (an empty AND group when null) against an event node with the empty key; a null event is
// tested as a Null value.
FilterVerdict match_event(FilterGroup const* group, ValueNode const* event) noexcept;

struct CollectionVerdict {
    // One byte per member or element in order before thinning, 1 kept, 0 removed; empty for a node that is
    // no collection and after an error.
    std::vector<uint8_t> mask;
    bool failed = false;
    std::string error;
};

// Tests every member of a Map or Struct (key: the member name) or every element of a Vector (key: its
// decimal index when the group uses the key, else empty) and removes those that do not match, keeping the
// order of the rest. Any other node is left alone with an empty mask. On an error the node is unchanged.
CollectionVerdict filter_collection(FilterGroup const* group, ValueNode* node) noexcept;

// The parsing and writing operations, under the names the evaluation side gives them; they are the filter
// language's own, unchanged.
inline FilterParseResult parse_filter_text(char const* text, std::size_t length) noexcept {
    return filter_text_parser(text, length);
}
inline FilterParseResult parse_filter_value(ValueNode const* node) noexcept { return filter_value_parser(node, 0); }
inline void filter_as_value(ValueNode* out, FilterGroup const& group) noexcept { filter_value_writer(out, group); }

// The match entries behind the filter objects of the server (subscriptions, paging), which resolve paths
// by the filter's component rules (PathRules::FilterComponent).
namespace FilterEngine {

struct MatchValueResult {
    // Flags written (at most the capacity given).
    std::size_t flags_written = 0;
    bool failed = false;
    std::string error;
};

// As filter_collection, and the results are copied into `flags` (at most flags.size() bytes).
MatchValueResult filter_match_value(FilterGroup const* group, ValueNode* value, std::span<uint8_t> flags) noexcept;
// The event as a whole with the empty key; an empty AND group when `group` is null.
FilterVerdict filter_match_event(FilterGroup const* group, ValueNode const* event) noexcept;

}  // namespace FilterEngine

}  // namespace OrvixSrv::Schema
