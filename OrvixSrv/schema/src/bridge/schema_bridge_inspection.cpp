// The filter entries of the bridge that look into a parsed filter's top level: its comparisons, its logic
// and its nested groups, and the comparison rules' conversion of a value. The SQL translation of the event
// logger reads filters through them.

#include <string_view>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "bridge/schema_bridge.h"
#include "bridge/schema_bridge_internal.h"
#include "filter/filter_evaluation.h"
#include "filter/filter_group.h"

namespace OrvixSrv::Schema {

using Bridge::copy_out;
using Bridge::guarded;
using Bridge::node_of;
using Bridge::send;

namespace {

// A null handle gives a null group, so it fails the same way as an index past the end. The pointer
// borrows from the filter and must not outlive it.
FilterComparison const* comparison_at(FilterHandle const* filter, uint64_t index) noexcept {
    FilterGroup const* const group = filter_group_of(filter);
    if (group == nullptr || index >= group->comparisons.size()) return nullptr;
    return &group->comparisons[index];
}

// The same codes as the kValueTypeOfEngineType table of the query entries. A number between them,
// such as 14 or 67, is refused here, before filter_convert_value casts it to ValueType.
bool accepted_type(int32_t type) noexcept {
    return (type >= 0 && type <= 13) || type == 64 || type == 65 || type == 66 || type == 256;
}

}  // namespace

uint64_t filter_condition_count(FilterHandle const* filter) noexcept {
    FilterGroup const* const group = filter_group_of(filter);
    return group != nullptr ? group->comparisons.size() : 0;
}

int32_t filter_condition_path(FilterHandle const* filter, uint64_t index, void* context, TextSink sink) noexcept {
    FilterComparison const* const comparison = comparison_at(filter, index);
    if (comparison == nullptr) return 0;
    send(context, sink, comparison->path_text);
    return 1;
}

// A missing comparison answers a bare 0 with no error beside it, so callers keep the index below
// filter_condition_count.
uint16_t filter_condition_comparator(FilterHandle const* filter, uint64_t index) noexcept {
    FilterComparison const* const comparison = comparison_at(filter, index);
    return comparison != nullptr ? static_cast<uint16_t>(comparison->comparator) : 0;
}

// On 0 the out node keeps its old content; on 1 it holds a clone that does not depend on the
// filter.
int32_t filter_condition_value(FilterHandle const* filter, uint64_t index, NodeTag* out) noexcept {
    FilterComparison const* const comparison = comparison_at(filter, index);
    if (comparison == nullptr || out == nullptr) return 0;
    return guarded<int32_t>(0, [&]() -> int32_t {
        copy_out(out, comparison->value.get());
        return 1;
    });
}

int32_t filter_logic_is_or(FilterHandle const* filter) noexcept {
    FilterGroup const* const group = filter_group_of(filter);
    return group != nullptr && group->logic == FilterLogic::Or ? 1 : 0;
}

uint64_t filter_group_count(FilterHandle const* filter) noexcept {
    FilterGroup const* const group = filter_group_of(filter);
    return group != nullptr ? group->groups.size() : 0;
}

// The nested group is cloned into a handle of its own, which the caller owns and may keep after
// the parent filter is gone.
FilterHandle* filter_group(FilterHandle const* filter, uint64_t index) noexcept {
    FilterGroup const* const group = filter_group_of(filter);
    if (group == nullptr || index >= group->groups.size()) return nullptr;
    return guarded<FilterHandle*>(nullptr, [&] { return filter_handle_of(clone_group(group->groups[index])); });
}

int32_t filter_convert_value(NodeTag const* value, int32_t value_type, NodeTag* out) noexcept {
    if (value == nullptr || out == nullptr || !accepted_type(value_type)) return 0;
    return guarded<int32_t>(0, [&]() -> int32_t {
        // The conversion works on a clone, so a refused one leaves both value and out as they
        // were. It also lets both name the same node, because write_out drops the old content
        // after the clone is taken.
        OwnedNode copy = OwnedNode::clone_of(node_of(value));
        // Any asks for no particular type, so the clone goes out unconverted.
        if (value_type != static_cast<int32_t>(ValueType::Any)) {
            uint8_t code = 0;
            if (!Detail::value_type_to_code(static_cast<ValueType>(value_type), code)) return 0;
            // A value that already reports the wanted code skips the conversion; otherwise a
            // refused conversion ends the entry with 0.
            if (Detail::reported_code(copy.get()) != code && !convert_for_comparison(copy.get(), code)) return 0;
        }
        Bridge::write_out(out, std::move(copy));
        return 1;
    });
}

}  // namespace OrvixSrv::Schema
