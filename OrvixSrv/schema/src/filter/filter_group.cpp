/*
 * Turns path texts and comparator codes into the nodes of a parsed filter tree, joins them into
 * groups and copies whole trees. A comparison is made first and then moved into a group, and a
 * finished group is moved into its parent. Each addition passes key use up by one level, so a tree
 * has to be built from the innermost group outwards for the flag to reach the top.
 */
#include "filter/filter_group.h"

#include <array>

namespace OrvixSrv::Schema {

namespace {

// In code order, index 0 for the code 0 (no comparator).
constexpr std::array<char const*, kComparatorCount + 1> kComparatorNames = {
    "",
    "==",
    "!=",
    "<",
    ">",
    "<=",
    ">=",
    "contains",
    "contains not",
    "== [ignore case]",
    "!= [ignore case]",
    "contains [ignore case]",
    "contains not [ignore case]",
};

}  // namespace

FilterComparator comparator_from_name(std::string_view name) noexcept {
    // Starts at 1, so the empty name never matches entry 0 and falls through to None.
    for (uint16_t code = 1; code <= kComparatorCount; ++code) {
        if (name == kComparatorNames[code]) return static_cast<FilterComparator>(code);
    }
    return FilterComparator::None;
}

char const* comparator_name(int code) noexcept {
    // Checked while the code is still a signed int; a negative one cast to size_t would index far
    // past the table.
    if (code < 1 || code > kComparatorCount) return kComparatorNames[0];
    return kComparatorNames[static_cast<std::size_t>(code)];
}

FilterComparison make_comparison(std::string_view path_text, FilterComparator comparator, OwnedNode value) noexcept {
    FilterComparison comparison;
    comparison.path_text.assign(path_text);
    if (path_text == kElementPathText) {
        comparison.path.kind = FilterPath::Kind::Element;
    } else if (path_text == kKeyPathText) {
        comparison.path.kind = FilterPath::Kind::Key;
    } else {
        // Splits the comparison's own copy, not the argument, because the ranges must refer to the
        // text kept beside them.
        comparison.path.components = split_event_path(comparison.path_text);
        comparison.path.record_member = record_member_of(comparison.path.components);
        comparison.path.kind =
            comparison.path.components.empty() ? FilterPath::Kind::Element : FilterPath::Kind::Components;
    }
    comparison.value = std::move(value);
    comparison.comparator = comparator;
    comparison.conversions = std::make_unique<ConversionCache>();
    return comparison;
}

void add_comparison(FilterGroup& group, FilterComparison comparison) noexcept {
    group.uses_key = group.uses_key || comparison.uses_key();
    group.comparisons.push_back(std::move(comparison));
}

void add_group(FilterGroup& group, FilterGroup nested) noexcept {
    group.uses_key = group.uses_key || nested.uses_key;
    group.groups.push_back(std::move(nested));
}

FilterComparison clone_comparison(FilterComparison const& comparison) noexcept {
    FilterComparison copy;
    copy.path_text = comparison.path_text;
    copy.path = comparison.path;
    copy.value = OwnedNode::clone_of(comparison.value.get());
    copy.comparator = comparison.comparator;
    // ConversionCache cannot be copied, so the copy gets its own and converts its own value again.
    copy.conversions = std::make_unique<ConversionCache>();
    return copy;
}

FilterGroup clone_group(FilterGroup const& group) noexcept {
    // Nesting is bounded by the parsers (ten bracket levels, 64 vector levels), so recursion is shallow.
    FilterGroup copy;
    copy.comparisons.reserve(group.comparisons.size());
    for (FilterComparison const& comparison : group.comparisons)
        copy.comparisons.push_back(clone_comparison(comparison));
    copy.groups.reserve(group.groups.size());
    for (FilterGroup const& nested : group.groups) copy.groups.push_back(clone_group(nested));
    copy.logic = group.logic;
    // Copied as it stands, since the children above are pushed directly and not through add_group.
    copy.uses_key = group.uses_key;
    return copy;
}

}  // namespace OrvixSrv::Schema
