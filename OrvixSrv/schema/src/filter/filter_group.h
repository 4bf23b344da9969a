#pragma once

// The parsed form of a filter: comparator codes and names, comparisons (path, comparator, value) and groups
// of them joined by AND or OR. The filter parsers build it through make_comparison and add_comparison; the
// evaluation (filter_evaluation.h) reads it, from several threads at once when a filter is shared.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "filter/event_member_paths.h"

namespace OrvixSrv::Schema {

// Comparator codes; 0 names no comparator. Clients and stored filters use these numbers and names.
enum class FilterComparator : uint16_t {
    None = 0,
    Equal = 1,
    NotEqual = 2,
    Less = 3,
    Greater = 4,
    LessOrEqual = 5,
    GreaterOrEqual = 6,
    Contains = 7,
    ContainsNot = 8,
    EqualIgnoreCase = 9,
    NotEqualIgnoreCase = 10,
    ContainsIgnoreCase = 11,
    ContainsNotIgnoreCase = 12,
};
inline constexpr uint16_t kComparatorCount = 12;

enum class FilterLogic : uint8_t { And = 0, Or = 1 };

// The code of a comparator name, compared whole and byte for byte (no trimming, no case folding); None for
// any other text.
FilterComparator comparator_from_name(std::string_view name) noexcept;
// The static NUL-terminated name of a code; the empty text for a code outside 1-12. Never freed.
char const* comparator_name(int code) noexcept;
inline char const* comparator_name(FilterComparator code) noexcept { return comparator_name(static_cast<int>(code)); }

// What a comparison compares: the tested element itself, its key (map member name or vector index), or
// the value at a member path inside it.
struct FilterPath {
    enum class Kind : uint8_t { Element = 0, Key = 1, Components = 2 };
    Kind kind = Kind::Element;
    // Byte ranges of the comparison's path_text; empty unless kind is Components.
    SegmentList components;
    // What the components read straight from an event record, when they read one of its members.
    RecordMember record_member = RecordMember::None;
};

inline constexpr std::string_view kElementPathText = "{value}";
inline constexpr std::string_view kKeyPathText = "{key}";

// The comparison value converted to each value type (type codes 0-17, Any 17), filled lazily while a shared
// filter is evaluated. Each slot is computed at most once, by whichever thread needs it first, and is read
// only afterwards; the others wait on the slot's once-guard, not on a lock of the whole filter.
class ConversionCache {
public:
    ConversionCache() = default;
    ConversionCache(ConversionCache const&) = delete;
    ConversionCache& operator=(ConversionCache const&) = delete;

    // The value converted to `type_code`, or null when it does not convert (or the code is out of range).
    // `convert` is called at most once per slot: it gets a copy of the value to convert in place and
    // answers whether that worked.
    template <typename Convert>
    ValueNode const* get(uint8_t type_code, ValueNode const* value, Convert&& convert) const noexcept {
        if (type_code >= slots_.size()) return nullptr;
        Slot& slot = slots_[type_code];
        std::call_once(slot.once, [&] {
            OwnedNode copy = OwnedNode::clone_of(value);
            if (convert(copy.get())) {
                slot.value = std::move(copy);
                slot.converted = true;
            }
        });
        return slot.converted ? slot.value.get() : nullptr;
    }

private:
    struct Slot {
        std::once_flag once;
        OwnedNode value;
        bool converted = false;
    };
    mutable std::array<Slot, 18> slots_;
};

struct FilterComparison {
    // The path as written (after unquoting), kept for the JSON form; the path's segments point into it.
    std::string path_text;
    FilterPath path;
    // The value compared with.
    OwnedNode value;
    FilterComparator comparator = FilterComparator::None;
    // Never null in a comparison built by make_comparison or clone_comparison; starts empty.
    std::unique_ptr<ConversionCache> conversions;

    bool uses_key() const noexcept { return path.kind == FilterPath::Kind::Key; }
};

struct FilterGroup {
    std::vector<FilterComparison> comparisons;
    std::vector<FilterGroup> groups;
    FilterLogic logic = FilterLogic::And;
    // Set when a comparison of this group or of a group below it compares the key.
    bool uses_key = false;
};

// "{value}" (exactly) is the element path, "{key}" (exactly) the key path; any other text is split by the
// event member path rule, and a text that splits into no segment (the empty text, an empty "::" piece) is
// the element path. The path text is kept as written; the conversion slots start empty.
FilterComparison make_comparison(std::string_view path_text, FilterComparator comparator, OwnedNode value) noexcept;
// Appends the comparison and ORs its key use into the group's.
void add_comparison(FilterGroup& group, FilterComparison comparison) noexcept;
// Appends a nested group and ORs its key use into the parent's.
void add_group(FilterGroup& group, FilterGroup nested) noexcept;

// Deep copies; the copies' conversion slots start empty.
FilterComparison clone_comparison(FilterComparison const& comparison) noexcept;
FilterGroup clone_group(FilterGroup const& group) noexcept;

}  // namespace OrvixSrv::Schema
