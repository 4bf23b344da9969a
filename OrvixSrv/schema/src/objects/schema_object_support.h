#pragma once

// What the schema and filter objects share when they call the bridge: NUL-terminated copies of texts, the
// sink that collects an engine text, and the node handles behind SDK references.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"
#include "bridge/schema_bridge.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::ObjectSupport {

// The bridge reads NUL-terminated texts, so a text with a NUL inside would reach it cut short and name
// something else (removing "a\0b" would remove "a"). Such a text is refused instead.
inline std::optional<std::string> c_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

// A TextSink that appends to the std::string its context points at.
inline void append_to_string(void* context, char const* text, std::size_t length) noexcept {
    if (length != 0) static_cast<std::string*>(context)->append(text, length);
}

inline Schema::NodeTag const* node_of(ConstValueRef value) noexcept { return value.native_handle(); }
// The writable node behind a reference; ValueRef's writers change the node, never the reference.
inline Schema::NodeTag* node_of(ValueRef value) noexcept { return const_cast<Schema::NodeTag*>(value.native_handle()); }
inline Schema::NodeTag* node_of(Value& value) noexcept { return node_of(ValueRef(value)); }

// A reference the engine reports for a collected definition, as callers store it: "#/<name>" names a
// definition of the schema's own document and reads "#/definitions/<name>".
inline std::string collected_reference(std::string_view fragment) {
    constexpr std::string_view kLocal{"#/"};
    if (!fragment.starts_with(kLocal) || fragment.starts_with(Schema::kDefinitionsReference)) {
        return std::string(fragment);
    }
    std::string stored(Schema::kDefinitionsReference);
    stored.append(fragment.substr(kLocal.size()));
    return stored;
}

}  // namespace OrvixSrv::ObjectSupport
