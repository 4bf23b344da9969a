/*
 * Turns a schema document tree into a byte stream for a StructuralHasher and compares two such
 * trees under the same depth and type limits. hash_at and equal_at walk a tree recursively, and
 * the first refused node ends the walk with false all the way up. Both take elements and members
 * by position, so two maps with the same members in another order neither feed the same bytes nor
 * compare equal. A change to what one walk distinguishes has to be checked against the other,
 * since a cache needs equal documents to hash alike.
 */
#include "engine/document_hash.h"

#include <cstring>
#include <string_view>

namespace OrvixSrv::Schema {

using Detail::StorageKind;

namespace {

void write_byte(StructuralHasher& hasher, uint8_t byte) noexcept { hasher.write(&byte, 1); }

// The shifts fix the byte order whatever the platform's own is: a uint32_t 1 is fed as 01 00 00
// 00. The width follows T, so the argument's type is part of the stream format.
template <typename T>
void write_little_endian(StructuralHasher& hasher, T value) noexcept {
    uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    hasher.write(bytes, sizeof(T));
}

// memcpy reads the representation without breaking the aliasing rules, which a pointer cast would.
uint64_t double_bits(double value) noexcept {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The node's payload, when its storage is the one its declared type is stored in.
bool has_storage(ValueNode const* node, StorageKind kind) noexcept { return node->storage == kind; }

// A node declared Vector but stored otherwise counts as empty, so vec is read only under Vector
// storage. member_count does the same for maps.
uint64_t vector_count(ValueNode const* node) noexcept {
    return has_storage(node, StorageKind::Vector) ? node->vec.count : 0;
}

uint64_t member_count(ValueNode const* node) noexcept {
    return has_storage(node, StorageKind::Map) ? node->map.count : 0;
}

// The depth test comes before any byte is written, so a node at level 128 is still fed and one at
// level 129 fails the whole walk.
bool hash_at(ValueNode const* node, StructuralHasher& hasher, uint32_t depth) noexcept {
    uint8_t const type = node->type_code;
    if (depth > kDocumentDepthLimit || type > Detail::kCodeStruct) return false;
    switch (type) {
    case Detail::kCodeNull: write_byte(hasher, type); return true;
    case Detail::kCodeBool:
        write_byte(hasher, type);
        write_byte(hasher, has_storage(node, StorageKind::Bool) && node->boolean != 0 ? 1 : 0);
        return true;
    case Detail::kCodeInt:
        write_byte(hasher, type);
        // The cast to unsigned keeps the shifts well defined for negatives: -1 is fed as FF FF FF
        // FF.
        write_little_endian(hasher, static_cast<uint32_t>(has_storage(node, StorageKind::Int32) ? node->i32 : 0));
        return true;
    case Detail::kCodeDouble:
        write_byte(hasher, type);
        // The conditional has type uint64_t, so the fallback 0 also takes eight bytes.
        write_little_endian(hasher, has_storage(node, StorageKind::Double) ? double_bits(node->dbl) : 0);
        return true;
    case Detail::kCodeString:
        if (!has_storage(node, StorageKind::Bytes)) return false;
        write_byte(hasher, type);
        // The length goes first, so the end of the text cannot blur into the node that follows.
        write_little_endian(hasher, node->bytes.length);
        if (node->bytes.length != 0) hasher.write(node->bytes.data, static_cast<std::size_t>(node->bytes.length));
        return true;
    case Detail::kCodeVector: {
        write_byte(hasher, type);
        uint64_t const count = vector_count(node);
        // The count marks where a vector ends. Without it [[1],2] and [[1,2]] would both feed
        // vector, vector, 1, 2; with it the counts are 2 then 1 against 1 then 2.
        write_little_endian(hasher, count);
        for (uint64_t i = 0; i < count; ++i) {
            if (!hash_at(&node->vec.elements[i], hasher, depth + 1)) return false;
        }
        return true;
    }
    default: {  // Map and Struct
        write_byte(hasher, Detail::kCodeMap);
        write_byte(hasher, type == Detail::kCodeMap ? 1 : 0);
        uint64_t const count = member_count(node);
        write_little_endian(hasher, count);
        for (uint64_t i = 0; i < count; ++i) {
            Detail::MapMember const* member = node->map.members[i];
            std::string_view const key = Detail::key_text(member->key);
            write_little_endian(hasher, static_cast<uint64_t>(key.size()));
            hasher.write(key.data(), key.size());
            if (!hash_at(&member->value, hasher, depth + 1)) return false;
        }
        return true;
    }
    }
}

// One range test on the left type covers both sides, because the types have already been found
// equal.
bool equal_at(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    uint8_t const type = left->type_code;
    if (depth > kDocumentDepthLimit || type != right->type_code || type > Detail::kCodeStruct) return false;
    switch (type) {
    case Detail::kCodeNull: return true;
    case Detail::kCodeBool:
        return has_storage(left, StorageKind::Bool) && has_storage(right, StorageKind::Bool) &&
               (left->boolean != 0) == (right->boolean != 0);
    case Detail::kCodeInt:
        return has_storage(left, StorageKind::Int32) && has_storage(right, StorageKind::Int32) &&
               left->i32 == right->i32;
    case Detail::kCodeDouble:
        // By bit pattern a NaN equals an identical NaN, while 0.0 and -0.0 differ, just as their
        // hashed bytes do.
        return has_storage(left, StorageKind::Double) && has_storage(right, StorageKind::Double) &&
               double_bits(left->dbl) == double_bits(right->dbl);
    case Detail::kCodeString: {
        bool const left_text = has_storage(left, StorageKind::Bytes);
        // Text on one side only is a difference; two String nodes that both lack Bytes storage
        // count as equal.
        if (left_text != has_storage(right, StorageKind::Bytes)) return false;
        if (!left_text) return true;
        // Equal lengths are established first, so memcmp stays inside both buffers, and it is
        // skipped for length 0, where data need not point anywhere.
        return left->bytes.length == right->bytes.length &&
               (left->bytes.length == 0 ||
                std::memcmp(left->bytes.data, right->bytes.data, static_cast<std::size_t>(left->bytes.length)) == 0);
    }
    case Detail::kCodeVector: {
        uint64_t const count = vector_count(left);
        if (count != vector_count(right)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            if (!equal_at(&left->vec.elements[i], &right->vec.elements[i], depth + 1)) return false;
        }
        return true;
    }
    default: {  // Map and Struct
        uint64_t const count = member_count(left);
        if (count != member_count(right)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            Detail::MapMember const* a = left->map.members[i];
            Detail::MapMember const* b = right->map.members[i];
            if (Detail::key_text(a->key) != Detail::key_text(b->key)) return false;
            if (!equal_at(&a->value, &b->value, depth + 1)) return false;
        }
        return true;
    }
    }
}

}  // namespace

// A null node gives false with nothing written to the hasher.
bool document_hash(ValueNode const* node, StructuralHasher& hasher) noexcept {
    return node != nullptr && hash_at(node, hasher, 0);
}

bool nodes_equal(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return left == right;
    return equal_at(left, right, 0);
}

}  // namespace OrvixSrv::Schema
