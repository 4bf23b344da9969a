// The filter entries of the bridge that parse, copy, free and write filters, and the comparator names.
// Filter handles are the caller's; these entries take no store lock.

#include <memory>
#include <string_view>
#include <utility>

#include "bridge/schema_bridge.h"
#include "bridge/schema_bridge_internal.h"
#include "filter/event_member_paths.h"
#include "filter/filter_group.h"
#include "filter/filter_language.h"

namespace OrvixSrv::Schema {

struct FilterHandle {
    FilterGroup group;
};

using Bridge::guarded;
using Bridge::node_of;
using Bridge::send;

namespace {

// The course both parse entries end with: an error goes to the sink, a parsed filter to a new handle.
int32_t hand_over(FilterParseResult&& parsed, FilterHandle** out_filter, void* context, TextSink sink) {
    if (parsed.failed) {
        send(context, sink, parsed.error);
        return 0;
    }
    if (out_filter == nullptr) {
        send(context, sink, kNullOutputFilterError);
        return 0;
    }
    *out_filter = new FilterHandle{std::move(parsed.group)};
    return 1;
}

}  // namespace

int32_t filter_parse_text(char const* text, std::size_t length, FilterHandle** out_filter, void* context,
                          TextSink sink) noexcept {
    if (text == nullptr && length != 0) {
        send(context, sink, kNullFilterTextError);
        return 0;
    }
    return guarded<int32_t>(0, [&]() -> int32_t {
        if (text != nullptr && !utf8_is_valid(std::string_view(text, length))) return 0;
        return hand_over(filter_text_parser(text, length), out_filter, context, sink);
    });
}

int32_t filter_parse_value(NodeTag const* value, FilterHandle** out_filter, void* context, TextSink sink) noexcept {
    return guarded<int32_t>(0, [&]() -> int32_t {
        OwnedNode const null_value;
        ValueNode const* const node = value != nullptr ? node_of(value) : null_value.get();
        return hand_over(filter_value_parser(node, 0), out_filter, context, sink);
    });
}

FilterHandle* filter_clone(FilterHandle const* filter) noexcept {
    if (filter == nullptr) return nullptr;
    return guarded<FilterHandle*>(nullptr, [&] { return new FilterHandle{clone_group(filter->group)}; });
}

void filter_free(FilterHandle* filter) noexcept { delete filter; }

int32_t filter_to_value(FilterHandle const* filter, NodeTag* out) noexcept {
    if (out == nullptr) return 0;
    return guarded<int32_t>(0, [&]() -> int32_t {
        FilterGroup const empty;
        Bridge::write_out(out, filter_to_json(filter != nullptr ? filter->group : empty));
        return 1;
    });
}

char const* filter_comparator_name(int32_t code) noexcept { return comparator_name(static_cast<int>(code)); }

// The group of a handle; the empty filter (an empty AND group) for null.
FilterGroup const* filter_group_of(FilterHandle const* filter) noexcept {
    return filter != nullptr ? &filter->group : nullptr;
}

FilterHandle* filter_handle_of(FilterGroup group) { return new FilterHandle{std::move(group)}; }

int32_t event_value_at_path(NodeTag const* event, char const* path, std::size_t length, NodeTag* out) noexcept {
    if (event == nullptr || out == nullptr || (path == nullptr && length != 0)) return 0;
    return guarded<int32_t>(0, [&]() -> int32_t {
        std::string_view const text = path != nullptr ? std::string_view(path, length) : std::string_view{};
        if (!utf8_is_valid(text)) return 0;
        return event_value_at_path(node_of(event), text, node_of(out)) ? 1 : 0;
    });
}

}  // namespace OrvixSrv::Schema
