// The filter entries of the bridge that evaluate a filter against a collection or an event, by the
// component path rules of the filter engine's match entries.

#include <span>

#include "bridge/schema_bridge.h"
#include "bridge/schema_bridge_internal.h"
#include "filter/filter_evaluation.h"

namespace OrvixSrv::Schema {

using Bridge::guarded;
using Bridge::node_of;
using Bridge::send;

int32_t filter_match_value(FilterHandle* filter, NodeTag* value, uint8_t* mask, std::size_t mask_length, void* context,
                           TextSink sink) noexcept {
    if (value == nullptr) return 1;
    return guarded<int32_t>(0, [&]() -> int32_t {
        std::span<uint8_t> const flags = mask != nullptr ? std::span<uint8_t>(mask, mask_length) : std::span<uint8_t>();
        FilterEngine::MatchValueResult const result =
            FilterEngine::filter_match_value(filter_group_of(filter), node_of(value), flags);
        if (result.failed) {
            send(context, sink, result.error);
            return 0;
        }
        return 1;
    });
}

int32_t filter_match_event(FilterHandle* filter, NodeTag const* event, void* context, TextSink sink) noexcept {
    return guarded<int32_t>(2, [&]() -> int32_t {
        OwnedNode const null_event;
        ValueNode const* const node = event != nullptr ? node_of(event) : null_event.get();
        FilterVerdict const verdict = FilterEngine::filter_match_event(filter_group_of(filter), node);
        if (verdict.failed) {
            send(context, sink, verdict.error);
            return 2;
        }
        return verdict.matched ? 1 : 0;
    });
}

}  // namespace OrvixSrv::Schema
