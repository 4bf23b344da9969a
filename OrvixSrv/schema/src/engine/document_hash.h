#pragma once

// The structural hash and comparison that the document cache keys compiled documents by. Both look at what a
// schema document can hold (Null to Struct) and refuse everything else, so a document with binary data or
// records, or nested too deeply, is simply compiled every time.

#include <cstddef>
#include <cstdint>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Schema {

using Detail::ValueNode;

// The deepest level that the hash and the comparison enter; the top node is level 0.
inline constexpr uint32_t kDocumentDepthLimit = 128;

// Receives the bytes that document_hash feeds.
class StructuralHasher {
public:
    virtual void write(void const* data, std::size_t length) noexcept = 0;

protected:
    ~StructuralHasher() = default;
};

// Feeds the structure of `node` to `hasher`: per node its declared type, then its payload; numbers are
// little-endian, Map and Struct share one type byte followed by a kind byte, and member order counts. False
// when the tree goes beyond kDocumentDepthLimit, holds a type beyond Struct, or has a String node without
// text; the bytes fed until then are meaningless and the caller discards the hash.
bool document_hash(ValueNode const* node, StructuralHasher& hasher) noexcept;

// Whether two trees are the same for the document cache: same declared types (Map and Struct differ), Doubles
// by bit pattern, members pairwise in order. False beyond kDocumentDepthLimit or for types beyond Struct.
bool nodes_equal(ValueNode const* left, ValueNode const* right) noexcept;

}  // namespace OrvixSrv::Schema
