#pragma once

// A matcher for the commonest shape of schema patterns: anchored at both ends, a run of ASCII classes and
// literals, each with an optional repeat, and nothing else ("^[A-Za-z][A-Za-z0-9_]{0,31}$", "^[a-z0-9.-]+$",
// "^ch[0-9]+$"). Such a pattern accepts a text exactly when the general engine does: every byte must be
// consumed by some item, and no item accepts a byte above 0x7F, so UTF-8 plays no part. It runs without the
// general engine's locking and set-up, which dominate on the short texts these patterns see.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

namespace OrvixSrv::Schema {

class AnchoredClassPattern {
public:
    // The matcher, or none when `pattern` is not of that shape (then the general engine decides).
    static std::optional<AnchoredClassPattern> parse(std::string_view pattern);

    bool matches(std::string_view text) const noexcept;

    // Slots of the expanded pattern a matcher may have, so that the positions 0..n fit in one word; longer
    // patterns are left to the general engine.
    static constexpr std::size_t kMaxSlots = 63;

private:
    // The expanded pattern as slots, {2,4} making two required slots and two optional ones; bit i of each
    // mask stands for slot i, and a position is the number of slots passed (n when the whole pattern is).
    std::array<uint64_t, 128> accepts_{};  // per byte: the slots that take it
    uint64_t optional_ = 0;                // slots that may be skipped
    uint64_t repeats_ = 0;                 // slots that may take any number of bytes (and are optional)
    uint32_t slots_ = 0;
};

}  // namespace OrvixSrv::Schema
