/*
 * Edits value nodes in place and hands their ownership around through OwnedNode. A value that
 * comes in is moved, which leaves its source Null, and whatever a function still holds when it
 * returns early is dropped by the holder's destructor. The two mask functions compact the payload
 * arrays where they are, so pointers and indexes to members or elements taken earlier no longer
 * fit afterwards. Failures come back as null, false or nullopt.
 */
#include "engine/engine_node_helpers.h"

#include <cstring>

#include "OrvixSrv/raw/node_ops.h"

namespace OrvixSrv::Schema {

using Detail::StorageKind;

namespace {

inline bool is_plain_null(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Null && node->type_code == Detail::kCodeNull;
}

}  // namespace

OwnedNode& OwnedNode::operator=(OwnedNode&& other) noexcept {
    if (this != &other) {
        // The old tree has to go before the move writes over node_, or nothing would point to it
        // any more. The self test above matters for the same reason: assigning a holder to itself
        // would drop the tree it is about to keep.
        Detail::value_drop(&node_);
        Detail::node_move(&node_, &other.node_);
    }
    return *this;
}

OwnedNode OwnedNode::clone_of(ValueNode const* from) noexcept {
    OwnedNode copy;
    if (from != nullptr) Detail::value_clone(copy.get(), from);
    return copy;
}

ValueNode* member_insert(ValueNode* node, std::string_view name, ValueNode* value) noexcept {
    if (node == nullptr || value == nullptr || value == node) return nullptr;
    // Taken out first: the value may sit inside the member it replaces.
    OwnedNode taken(value);
    // When this refuses the node, the early return below lets taken release the value, so the
    // caller's node is Null either way.
    ValueNode* slot = Detail::map_reset_member(node, name);
    if (slot == nullptr) return nullptr;
    Detail::node_move(slot, taken.get());
    return slot;
}

std::optional<std::string_view> member_name_at(ValueNode const* node, uint64_t index) noexcept {
    if (!Detail::is_map_node(node) || index >= node->map.count) return std::nullopt;
    return Detail::key_text(node->map.members[index]->key);
}

std::optional<MemberRef> member_at(ValueNode const* node, uint64_t index) noexcept {
    if (!Detail::is_map_node(node) || index >= node->map.count) return std::nullopt;
    Detail::MapMember* member = node->map.members[index];
    return MemberRef{Detail::key_text(member->key), &member->value};
}

bool retain_members(ValueNode* node, std::span<uint8_t const> mask) noexcept {
    if (!Detail::is_map_node(node)) return false;
    Detail::MapPayload& map = node->map;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < map.count; ++i) {
        if (i < mask.size() && mask[i] == 0) {
            Detail::member_delete(map.members[i]);
        } else {
            // kept never exceeds i, so the write cannot overtake the read. With three members and
            // the mask {1, 0}, member 0 stays, member 1 is deleted and member 2, which lies beyond
            // the mask, moves to place 1; the count becomes 2.
            map.members[kept++] = map.members[i];
        }
    }
    map.count = kept;
    return true;
}

bool retain_elements(ValueNode* node, std::span<uint8_t const> mask) noexcept {
    if (!Detail::is_vector_node(node)) return false;
    Detail::VectorPayload& vec = node->vec;
    uint64_t kept = 0;
    for (uint64_t i = 0; i < vec.count; ++i) {
        if (i < mask.size() && mask[i] == 0) {
            Detail::value_drop(&vec.elements[i]);
        } else if (kept != i) {
            // Elements lie in the array by value, so this copies the node itself. The old place
            // keeps a stale duplicate that must not be dropped; it is either overwritten by a
            // later element or left beyond the new count.
            vec.elements[kept++] = vec.elements[i];
        } else {
            ++kept;
        }
    }
    vec.count = kept;
    return true;
}

OwnedNode string_from_bytes(char const* data, std::size_t length) noexcept {
    OwnedNode node;
    if (data == nullptr) length = 0;
    if (length != 0) {
        void const* nul = std::memchr(data, '\0', length);
        // The five bytes a, b, NUL, c, d give a length of 2. A NUL in first place gives 0, which
        // takes the empty literal below, as null data does.
        if (nul != nullptr) length = static_cast<std::size_t>(static_cast<char const*>(nul) - data);
    }
    Detail::value_set_string(node.get(), length == 0 ? "" : data, length);
    return node;
}

ValueNode* push_null_element(ValueNode* node) noexcept {
    if (node == nullptr) return nullptr;
    if (is_plain_null(node)) {
        node->storage = StorageKind::Vector;
        node->vec.capacity = 0;
        node->vec.elements = nullptr;
        node->vec.count = 0;
        node->type_code = Detail::kCodeVector;
        node->any = 0;
    }
    return Detail::vector_push_null(node);
}

}  // namespace OrvixSrv::Schema
