#pragma once

// Small builders of value nodes for the engine's tests: a JSON text parsed into a node, single scalars and
// lists of nodes, with the namespaces that the tests' documents are stored under.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_references.h"

namespace OrvixSrv::Schema::TestNodes {

// A walk that must stay linear in its input (nested combinators, shared definitions) is given this long: far
// above its time under the sanitizers on a loaded two-core machine, far below the time of the exponential walk
// it replaced, which never finishes. Speed itself is measured by the benchmarks, not here.
inline constexpr double kLinearWalkGuardSeconds = 60.0;

inline constexpr std::string_view kServerNs{"orvix:server"};
inline constexpr std::string_view kGeneralNs{"orvix:general"};
inline constexpr std::string_view kOtherNs{"orvix:other"};

inline OwnedNode parse(std::string_view json) {
    OwnedNode node;
    std::string error;
    auto const result = Detail::json_parse(json.data(), json.size(), node.get(), error);
    EXPECT_EQ(static_cast<int>(result), 0) << json << ": " << error;
    return node;
}

// The compact JSON text of a node.
inline std::string json_of(ValueNode const* node) {
    std::string text;
    Detail::json_encode(node, 0, text);
    return text;
}

inline OwnedNode bool_node(bool v) {
    OwnedNode n;
    Detail::value_set_bool(n.get(), v);
    return n;
}

inline OwnedNode int_node(int32_t v) {
    OwnedNode n;
    Detail::value_set_int32(n.get(), v);
    return n;
}

inline OwnedNode int64_node(int64_t v) {
    OwnedNode n;
    Detail::value_set_int64(n.get(), v);
    return n;
}

inline OwnedNode uint32_node(uint32_t v) {
    OwnedNode n;
    Detail::value_set_uint32(n.get(), v);
    return n;
}

inline OwnedNode uint64_node(uint64_t v) {
    OwnedNode n;
    Detail::value_set_uint64(n.get(), v);
    return n;
}

inline OwnedNode double_node(double v) {
    OwnedNode n;
    Detail::value_set_double(n.get(), v);
    return n;
}

inline OwnedNode datetime_node(int64_t ns) {
    OwnedNode n;
    Detail::value_set_datetime(n.get(), ns);
    return n;
}

inline OwnedNode text_node(std::string_view text) {
    OwnedNode n;
    Detail::value_set_string(n.get(), text.data(), text.size());
    return n;
}

inline OwnedNode vector_of(std::vector<OwnedNode> items) {
    OwnedNode v;
    Detail::value_set_type(v.get(), ValueType::Vector);
    for (OwnedNode& item : items) Detail::vector_push_moved(v.get(), item.get());
    return v;
}

// The nodes given, moved into a list in their order.
template <class... Items>
std::vector<OwnedNode> nodes(Items&&... items) {
    std::vector<OwnedNode> out;
    (out.push_back(std::move(items)), ...);
    return out;
}

// The Int elements of a vector node.
inline std::vector<int32_t> ints_of(ValueNode const* v) {
    std::vector<int32_t> out;
    for (uint64_t i = 0; i < Detail::value_reported_size(v); ++i) {
        out.push_back(Detail::value_get_int32(Detail::vector_element_at(v, i)));
    }
    return out;
}

// The "title" of a schema node, or "<none>" for a null pointer: the tests' fixtures give each target a title.
inline std::string title_of(ValueNode const* node) {
    if (node == nullptr) return "<none>";
    auto const title = schema_text(Detail::map_get(node, "title"));
    return title ? std::string(*title) : "<untitled>";
}

}  // namespace OrvixSrv::Schema::TestNodes
