#pragma once

// What the bridge's entry files share: the store object, argument conversion, sinks, out-node writing and the
// boundary guard that keeps exceptions inside the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/schema_bridge.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

struct SchemaErrorSlot {
    int32_t code = 0;
    std::string text;
};

struct SchemaStore {
    // Guards the context; registration takes it exclusively, queries and validation shared.
    std::shared_mutex context_lock;
    SchemaContext context;
    // Guards the error slots only; never held together with context_lock. Bound: one slot per tracked
    // namespace, and the server tracks only its own.
    std::mutex slots_lock;
    std::unordered_map<std::string, SchemaErrorSlot, TextKeyHash, std::equal_to<>> error_slots;
};

// The group of a filter handle; null for a null handle (the engine reads that as the empty filter).
struct FilterGroup;
FilterGroup const* filter_group_of(FilterHandle const* filter) noexcept;
// A new handle that owns `group`.
FilterHandle* filter_handle_of(FilterGroup group);

namespace Bridge {

inline ValueNode const* node_of(NodeTag const* tag) noexcept { return reinterpret_cast<ValueNode const*>(tag); }
inline ValueNode* node_of(NodeTag* tag) noexcept { return reinterpret_cast<ValueNode*>(tag); }

// A NUL-terminated text argument: null is the empty text; none when it is not UTF-8.
inline std::optional<std::string_view> text_argument(char const* text) noexcept {
    if (text == nullptr) return std::string_view{};
    std::string_view const view{text};
    if (!utf8_is_valid(view)) return std::nullopt;
    return view;
}

inline void send(void* context, TextSink sink, std::string_view text) noexcept {
    if (sink != nullptr) sink(context, text.data(), text.size());
}

// Replaces the whole content of the caller's out node with `value`.
inline void write_out(NodeTag* out, OwnedNode&& value) noexcept {
    ValueNode* const target = node_of(out);
    Detail::value_drop(target);
    Detail::node_move(target, value.get());
}

inline void copy_out(NodeTag* out, ValueNode const* value) noexcept { write_out(out, OwnedNode::clone_of(value)); }

// Runs one entry's work. Exhausted memory ends the process, as everywhere in the engines; any other
// exception becomes the entry's failure value. The locks the work takes are scoped inside it, so they are
// released on every path.
template <typename Result, typename Work>
Result guarded(Result failure, Work&& work) noexcept {
    try {
        return work();
    } catch (std::bad_alloc const&) {
        Detail::node_out_of_memory();
    } catch (...) {
        return failure;
    }
}

template <typename Work>
void guarded_void(Work&& work) noexcept {
    try {
        work();
    } catch (std::bad_alloc const&) {
        Detail::node_out_of_memory();
    } catch (...) {}
}

}  // namespace Bridge
}  // namespace OrvixSrv::Schema
