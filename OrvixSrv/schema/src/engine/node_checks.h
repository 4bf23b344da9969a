#pragma once

// Node tests and reads, and the reference syntax, that many files of the schema and filter engines use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/compiler_warnings.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_references.h"

namespace OrvixSrv::Schema {

// A reference's fragment starts at '#'; a JSON pointer into the same document starts with "#/".
inline constexpr char kFragmentMark = '#';
inline constexpr std::string_view kPointerStart{"#/"};
// The member of a definition that names the schema it stands for.
inline constexpr std::string_view kSchemaRefName{"schemaRef"};

// The number types: Int, Double, Int64, UInt64 and UInt32.
inline bool is_numeric_code(uint8_t code) noexcept {
    return code == Detail::kCodeInt || code == Detail::kCodeDouble || code == Detail::kCodeInt64 ||
           code == Detail::kCodeUInt64 || code == Detail::kCodeUInt32;
}

inline bool is_object(ValueNode const* node) noexcept { return Detail::is_map_node(node); }

inline bool is_vector(ValueNode const* node) noexcept {
    return node != nullptr && node->storage == Detail::StorageKind::Vector && node->type_code == Detail::kCodeVector;
}

inline ValueNode const* member(ValueNode const* node, std::string_view name) noexcept {
    return Detail::map_get(node, name);
}

inline OwnedNode empty_struct() noexcept {
    OwnedNode node;
    Detail::value_set_type(node.get(), ValueType::Struct);
    return node;
}

// A schema text that is valid UTF-8; none for anything else.
inline std::optional<std::string_view> valid_text(ValueNode const* node) noexcept {
    auto const text = schema_text(node);
    if (!text || !utf8_is_valid(*text)) return std::nullopt;
    return text;
}

inline void set_text(ValueNode* node, std::string_view text) noexcept {
    Detail::value_set_string(node, text.data(), text.size());
}

ORVIX_IGNORE_GCC_RESTRICT_BEGIN
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}
ORVIX_IGNORE_GCC_RESTRICT_END

}  // namespace OrvixSrv::Schema
