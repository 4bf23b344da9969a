#pragma once

// Small value-node operations that the schema and filter engines share beyond the SDK's node operations:
// member insertion and positional reads, thinning by mask, String nodes from bytes, and an owning holder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Schema {

using Detail::ValueNode;

// Owns one value node and releases its tree when it goes; move-only. A moved-from holder is Null.
class OwnedNode {
public:
    OwnedNode() noexcept { Detail::node_init(&node_); }
    // Takes over `from` (which becomes Null).
    explicit OwnedNode(ValueNode* from) noexcept { Detail::node_move(&node_, from); }
    OwnedNode(OwnedNode&& other) noexcept { Detail::node_move(&node_, &other.node_); }
    OwnedNode& operator=(OwnedNode&& other) noexcept;
    OwnedNode(OwnedNode const&) = delete;
    OwnedNode& operator=(OwnedNode const&) = delete;
    ~OwnedNode() { Detail::value_drop(&node_); }

    // A deep copy of `from`.
    static OwnedNode clone_of(ValueNode const* from) noexcept;

    ValueNode* get() noexcept { return &node_; }
    ValueNode const* get() const noexcept { return &node_; }
    ValueNode* operator->() noexcept { return &node_; }
    ValueNode const* operator->() const noexcept { return &node_; }

private:
    ValueNode node_;
};

// Whether `node` is the Bool true (a text or number that reads as true does not count).
inline bool is_bool_true(ValueNode const* node) noexcept {
    return node != nullptr && node->storage == Detail::StorageKind::Bool && node->type_code == Detail::kCodeBool &&
           node->boolean != 0;
}

// Inserts or replaces the member `name` (a trailing NUL byte is not part of it) and moves `value` in; `value`
// becomes Null. A Null node becomes an empty Struct first. Any other node that is not a Map or Struct refuses:
// the value is dropped and the answer is null. Otherwise the answer is the member's value node.
ValueNode* member_insert(ValueNode* node, std::string_view name, ValueNode* value) noexcept;

// The name of the member at `index` in sorted order, without its NUL; none for a non-object or an index at or
// beyond the member count.
std::optional<std::string_view> member_name_at(ValueNode const* node, uint64_t index) noexcept;

struct MemberRef {
    std::string_view name;
    ValueNode* value;
};
// Name and value of the member at `index`; none as for member_name_at.
std::optional<MemberRef> member_at(ValueNode const* node, uint64_t index) noexcept;

// Removes (and drops) the members of a Map or Struct node whose mask byte is 0; members beyond the mask are
// kept, and the kept ones keep their order. False, with the node unchanged, when it is no object.
bool retain_members(ValueNode* node, std::span<uint8_t const> mask) noexcept;
// The same for the elements of a Vector node.
bool retain_elements(ValueNode* node, std::span<uint8_t const> mask) noexcept;

// A new String node holding the bytes up to the first NUL or `length`, whichever comes first.
OwnedNode string_from_bytes(char const* data, std::size_t length) noexcept;

// Appends a Null element to a Vector node (a Null node becomes an empty Vector first) and answers it; null
// for any other node.
ValueNode* push_null_element(ValueNode* node) noexcept;

}  // namespace OrvixSrv::Schema
