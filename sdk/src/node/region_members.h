#pragma once

// Members that a tree read in one go packs into its regions without a block word each. A member is the
// tree's most frequent block (six words), so its word would be an eighth of it: instead, a member with a
// short inline name keeps its distance from its region's start in the two key bytes past that name,
// which key_init and the reader leave zero in every other member. Everything that releases a member asks
// member_region_mark first; a copy of the key clears the mark, as the copy's member has a block of its own.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

// The longest stored name (NUL included) that leaves the two mark bytes free.
inline constexpr uint8_t kMarkedKeyLength = kInlineKeyCapacity - 2;
inline constexpr std::size_t kMarkOffset = offsetof(MemberKey, inl.bytes) + kMarkedKeyLength;
// The mark counts eight-byte steps; a block lies at least a region head from its region's start, so that
// a mark is never zero.
static_assert(NodeRegion::kMaxRegionBytes / 8 <= UINT16_MAX, "a region offset fits the mark");

inline bool member_can_be_marked(MemberKey const& key) noexcept {
    return key.inl.form == 0 && key.inl.length <= kMarkedKeyLength;
}

// The member's distance from its region's start in eight-byte steps; 0 for a member with a block word.
inline uint16_t member_region_mark(MapMember const* member) noexcept {
    if (!member_can_be_marked(member->key)) return 0;
    uint16_t mark;
    std::memcpy(&mark, reinterpret_cast<char const*>(&member->key) + kMarkOffset, sizeof(mark));
    return mark;
}

inline void member_set_region_mark(MapMember* member, std::size_t offset) noexcept {
    auto const mark = static_cast<uint16_t>(offset / 8);
    std::memcpy(reinterpret_cast<char*>(&member->key) + kMarkOffset, &mark, sizeof(mark));
}

// For an inline key: its bytes past a marked name's length are zero in any case.
inline void key_clear_region_mark(MemberKey* key) noexcept {
    if (key->inl.length <= kMarkedKeyLength) {
        std::memset(reinterpret_cast<char*>(key) + kMarkOffset, 0, sizeof(uint16_t));
    }
}

inline char* member_region_start(MapMember const* member, uint16_t mark) noexcept {
    return const_cast<char*>(reinterpret_cast<char const*>(member)) - std::size_t{mark} * 8;
}

}  // namespace OrvixSrv::Detail
