#pragma once

// Operations on single value nodes: type and size, scalar setters and readers, map members and vector
// elements. Every operation accepts a null node pointer and then does nothing and reports failure.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

// A position that does not exist: the answer of the position operations for a node of the wrong type.
inline constexpr uint64_t kNoPosition = UINT64_MAX;

// Result of the changing map and vector operations.
enum ChangeResult : int { kChangeWrongType = 0, kChangeDone = 1, kChangeNothing = 2 };

// The reported type code: Any (17) when the node is marked, otherwise its type code.
inline uint8_t reported_code(ValueNode const* node) noexcept {
    return node->any ? static_cast<uint8_t>(kCodeAny) : node->type_code;
}
ORVIX_SDK_API bool is_map_node(ValueNode const* node) noexcept;
ORVIX_SDK_API bool is_vector_node(ValueNode const* node) noexcept;

// ---- Type and size
ORVIX_SDK_API ValueType value_type(ValueNode const* node) noexcept;
// value_type answered in place for the types whose code is their number, for walks that ask every node.
inline ValueType value_type_inline(ValueNode const* node) noexcept {
    if (node == nullptr) return ValueType::Null;
    uint8_t const code = reported_code(node);
    return code <= kCodeUInt32 ? static_cast<ValueType>(code) : value_type(node);
}
ORVIX_SDK_API ValueType value_type_code_only(ValueNode const* node) noexcept;
ORVIX_SDK_API uint64_t value_reported_size(ValueNode const* node) noexcept;
ORVIX_SDK_API uint64_t value_size_code_only(ValueNode const* node) noexcept;
ORVIX_SDK_API void value_swap(ValueNode* a, ValueNode* b) noexcept;

// ---- Scalar setters: type code and any flag first, then the old payload is released, then the new one
// is stored. false only for a null node (or a refused argument where noted).
ORVIX_SDK_API bool value_set_bool(ValueNode* node, bool value) noexcept;
ORVIX_SDK_API bool value_set_int32(ValueNode* node, int32_t value) noexcept;
ORVIX_SDK_API bool value_set_uint32(ValueNode* node, uint32_t value) noexcept;
ORVIX_SDK_API bool value_set_int64(ValueNode* node, int64_t value) noexcept;
ORVIX_SDK_API bool value_set_uint64(ValueNode* node, uint64_t value) noexcept;
ORVIX_SDK_API bool value_set_double(ValueNode* node, double value) noexcept;
ORVIX_SDK_API bool value_set_datetime(ValueNode* node, int64_t nanoseconds) noexcept;
ORVIX_SDK_API bool value_set_timespan(ValueNode* node, int64_t nanoseconds) noexcept;
// The bytes are taken as given (callers cut at the first NUL).
ORVIX_SDK_API bool value_set_string(ValueNode* node, char const* data, std::size_t length) noexcept;
// A null pointer with a length above 0 is refused and the node left unchanged.
ORVIX_SDK_API bool value_set_binary(ValueNode* node, void const* data, std::size_t length) noexcept;
// Resets the node to a type (see the conversion-free rules of each target); an unknown number is refused.
ORVIX_SDK_API bool value_set_type(ValueNode* node, ValueType type) noexcept;

// ---- Scalar readers: a node of another type yields the zero of the result type.
ORVIX_SDK_API bool value_get_bool(ValueNode const* node) noexcept;
ORVIX_SDK_API double value_get_double(ValueNode const* node) noexcept;
ORVIX_SDK_API int32_t value_get_int32(ValueNode const* node) noexcept;
ORVIX_SDK_API int64_t value_get_int64(ValueNode const* node) noexcept;
ORVIX_SDK_API uint32_t value_get_uint32(ValueNode const* node) noexcept;
ORVIX_SDK_API uint64_t value_get_uint64(ValueNode const* node) noexcept;
// Never null: a static empty text for nodes that hold none.
ORVIX_SDK_API char const* value_get_string(ValueNode const* node) noexcept;
// The text up to its first NUL.
ORVIX_SDK_API std::string_view value_get_text(ValueNode const* node) noexcept;
ORVIX_SDK_API int64_t value_get_count(ValueNode const* node) noexcept;

// ---- Map members. Names may end with a NUL byte, which is dropped.
struct MapFindResult {
    bool found;
    uint64_t position;  // of the member, or where it would be inserted
};
struct MapInsertResult {
    uint64_t position;  // kNoPosition when refused
    bool inserted;
};

ORVIX_SDK_API ValueNode* map_get(ValueNode const* node, std::string_view name) noexcept;
ORVIX_SDK_API ValueNode* map_lookup(ValueNode const* node, std::string_view name) noexcept;
ORVIX_SDK_API MapFindResult map_find(MapPayload const& map, std::string_view name) noexcept;
ORVIX_SDK_API uint64_t map_position(ValueNode const* node, std::string_view name) noexcept;
ORVIX_SDK_API uint64_t map_end(ValueNode const* node) noexcept;
ORVIX_SDK_API ValueNode* map_member_at(ValueNode const* node, uint64_t position) noexcept;
ORVIX_SDK_API NodeText map_key_at(ValueNode const* node, uint64_t position) noexcept;  // data null when there is none
ORVIX_SDK_API MapInsertResult map_insert(ValueNode* node, std::string_view name, ValueNode const* copy) noexcept;
ORVIX_SDK_API MapInsertResult map_insert_moved(ValueNode* node, std::string_view name, ValueNode* moved) noexcept;
ORVIX_SDK_API uint64_t map_insert_or_update(ValueNode* node, std::string_view name, ValueNode const* copy) noexcept;
ORVIX_SDK_API ValueNode* map_emplace(ValueNode* node, std::string_view name) noexcept;
ORVIX_SDK_API ValueNode* map_reset_member(ValueNode* node, std::string_view name) noexcept;
ORVIX_SDK_API int map_remove(ValueNode* node, std::string_view name) noexcept;
ORVIX_SDK_API int map_remove_at(ValueNode* node, uint64_t position) noexcept;
ORVIX_SDK_API bool map_clear(ValueNode* node) noexcept;

// ---- Vector elements.
ORVIX_SDK_API ValueNode* vector_element_at(ValueNode const* node, uint64_t index) noexcept;
ORVIX_SDK_API bool vector_begin(ValueNode const* node) noexcept;
ORVIX_SDK_API uint64_t vector_end(ValueNode const* node) noexcept;
ORVIX_SDK_API uint64_t vector_find(ValueNode const* node, uint64_t index) noexcept;
ORVIX_SDK_API ValueNode* vector_push_null(ValueNode* node) noexcept;
ORVIX_SDK_API ValueNode* vector_push(ValueNode* node, ValueNode const* copy) noexcept;
ORVIX_SDK_API ValueNode* vector_push_moved(ValueNode* node, ValueNode* moved) noexcept;
ORVIX_SDK_API ValueNode* vector_insert(ValueNode* node, uint64_t index, ValueNode const* copy) noexcept;
ORVIX_SDK_API ValueNode* vector_insert_moved(ValueNode* node, uint64_t index, ValueNode* moved) noexcept;
ORVIX_SDK_API int vector_remove(ValueNode* node, uint64_t index) noexcept;
ORVIX_SDK_API bool vector_remove_at(ValueNode* node, uint64_t index) noexcept;
ORVIX_SDK_API int vector_remove_range(ValueNode* node, uint64_t first, uint64_t last) noexcept;
ORVIX_SDK_API bool vector_ensure_capacity(ValueNode* node, uint64_t total) noexcept;
ORVIX_SDK_API bool vector_resize(ValueNode* node, uint64_t count, ValueNode const* fill) noexcept;
ORVIX_SDK_API bool vector_remove_all(ValueNode* node) noexcept;

}  // namespace OrvixSrv::Detail
