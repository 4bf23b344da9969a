/*
 * Matches a small family of anchored patterns without a general regex engine, by tracking the
 * reachable positions as bits of one 64-bit word. parse cuts the pattern into atoms with optional
 * repeats and lays each out as slots: accepts_ holds, per byte, the slots that take it, while
 * optional_ and repeats_ mark slots that may be skipped or taken again. matches only reads these
 * tables, moving the set of positions forward once per byte. A pattern outside the family yields
 * nullopt, which leaves it to the general engine.
 */
#include "regex/anchored_class_pattern.h"

namespace OrvixSrv::Schema {
namespace {

bool is_alnum(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes that stand for themselves both outside and inside brackets.
bool is_plain(char c) noexcept { return is_alnum(c) || c == '_' || c == ':' || c == ',' || c == '@' || c == ' '; }

// A bracketed class of plain bytes, ranges between two letters or digits of one kind, and '.' or '-' (a '-'
// only first or last). Negation, escapes and anything else refuse the fast path.
std::optional<std::bitset<128>> parse_class(std::string_view body) {
    // parse ends a class at the first ']', so "[]a]" arrives here as an empty body and is refused
    // too.
    if (body.empty()) return std::nullopt;
    std::bitset<128> set;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char const c = body[i];
        if (c == '-') {
            // In "a-z-" the last hyphen is literal; in "a-z-9" the second one stands in the middle
            // and refuses the pattern.
            if (i != 0 && i + 1 != body.size()) return std::nullopt;
            set.set('-');
            continue;
        }
        if (c == '.') {
            set.set('.');
            continue;
        }
        if (!is_plain(c)) return std::nullopt;
        // A range needs a byte after the hyphen. In "a-" there is none, so 'a' is taken alone and
        // the next turn takes the hyphen as a literal.
        if (i + 2 < body.size() && body[i + 1] == '-') {
            char const last = body[i + 2];
            bool const same_kind = ((c >= '0' && c <= '9') && (last >= '0' && last <= '9')) ||
                                   ((c >= 'A' && c <= 'Z') && (last >= 'A' && last <= 'Z')) ||
                                   ((c >= 'a' && c <= 'z') && (last >= 'a' && last <= 'z'));
            // "A-z" is refused because it would also span the punctuation between 'Z' and 'a'; a
            // reversed range such as "9-0" is refused as well.
            if (!same_kind || last < c) return std::nullopt;
            for (char k = c; k <= last; ++k) set.set(static_cast<unsigned char>(k));
            // Together with the loop's own step this passes all three bytes of the range.
            i += 2;
            continue;
        }
        set.set(static_cast<unsigned char>(c));
    }
    return set;
}

// A decimal count of at most three digits.
std::optional<uint32_t> parse_count(std::string_view text) {
    // The digit limit keeps the value at 999 or less, so the arithmetic cannot overflow. Refusing
    // an empty text also refuses "{,3}".
    if (text.empty() || text.size() > 3) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<AnchoredClassPattern> AnchoredClassPattern::parse(std::string_view pattern) {
    // "^$" passes with an empty body and gives zero slots, which match only the empty text. For a
    // pattern ending in an escaped '$' the body ends in a lone backslash, which the atom branches
    // below refuse.
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    std::string_view body = pattern.substr(1, pattern.size() - 2);
    AnchoredClassPattern out;
    while (!body.empty()) {
        std::bitset<128> accepted;
        if (body.front() == '[') {
            std::size_t const close = body.find(']', 1);
            if (close == std::string_view::npos) return std::nullopt;
            std::optional<std::bitset<128>> const set = parse_class(body.substr(1, close - 1));
            if (!set) return std::nullopt;
            accepted = *set;
            body.remove_prefix(close + 1);
        } else if (body.size() >= 2 && body[0] == '\\' && (body[1] == '.' || body[1] == '-')) {
            accepted.set(static_cast<unsigned char>(body[1]));
            body.remove_prefix(2);
        } else if (is_plain(body.front())) {
            accepted.set(static_cast<unsigned char>(body.front()));
            body.remove_prefix(1);
        } else {
            return std::nullopt;
        }
        uint32_t least = 1;
        uint32_t most = 1;
        bool unbounded = false;
        if (!body.empty() && (body.front() == '+' || body.front() == '*' || body.front() == '?')) {
            char const op = body.front();
            body.remove_prefix(1);
            least = op == '+' ? 1 : 0;
            unbounded = op != '?';
        } else if (!body.empty() && body.front() == '{') {
            std::size_t const close = body.find('}');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view const inner = body.substr(1, close - 1);
            std::size_t const comma = inner.find(',');
            // Without a comma substr takes the whole inner text, so "{3}" sets both bounds to 3.
            std::optional<uint32_t> const low = parse_count(inner.substr(0, comma));
            if (!low) return std::nullopt;
            least = *low;
            most = *low;
            if (comma != std::string_view::npos) {
                std::string_view const high_text = inner.substr(comma + 1);
                if (high_text.empty()) {
                    unbounded = true;
                } else {
                    std::optional<uint32_t> const high = parse_count(high_text);
                    if (!high || *high < least) return std::nullopt;
                    most = *high;
                }
            }
            body.remove_prefix(close + 1);
        }
        // A second repeat marker (a lazy one, or one the general engine refuses) is left to that engine.
        if (!body.empty() &&
            (body.front() == '?' || body.front() == '+' || body.front() == '*' || body.front() == '{')) {
            return std::nullopt;
        }
        // The mandatory slots come first, then the optional ones, or a single repeating one when
        // there is no upper bound. "{2,5}" needs 2 + 3 = 5 slots, "{2,}" needs 3, '+' needs 2, '*'
        // and '?' need 1, and "{0}" needs none, so its atom disappears.
        std::size_t const added = least + (unbounded ? 1 : most - least);
        // Checked before any bit is set, because the shift below and the end position in matches
        // both need the slot number to stay inside the word.
        if (out.slots_ + added > kMaxSlots) return std::nullopt;
        for (std::size_t k = 0; k < added; ++k) {
            uint64_t const bit = uint64_t{1} << out.slots_;
            // The table is indexed by byte with one bit per slot, so matches can test all reached
            // slots with a single AND.
            for (std::size_t b = 0; b < accepted.size(); ++b) {
                if (accepted[b]) out.accepts_[b] |= bit;
            }
            if (k >= least) out.optional_ |= bit;
            if (k >= least && unbounded) out.repeats_ |= bit;
            ++out.slots_;
        }
    }
    return out;
}

// Bit i of the word means that the text so far can bring the match to slot i; bit slots_ means the
// whole pattern is used up.
bool AnchoredClassPattern::matches(std::string_view text) const noexcept {
    // The positions reached, each closed over skips of optional slots; slots_ < 64 keeps position n in the word.
    auto const closed = [this](uint64_t reached) noexcept {
        // One pass skips one optional slot, so runs of them need repeating: with slots 1 and 2
        // optional, {1} grows to {1,2} and then {1,2,3}. Bits are only added, so the loop ends.
        for (;;) {
            uint64_t const more = reached | (reached & optional_) << 1;
            if (more == reached) return reached;
            reached = more;
        }
    };
    uint64_t reached = closed(1);
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // A byte beyond the table, such as any part of a multi-byte UTF-8 character, belongs to no
        // class and must not be used as an index.
        if (byte >= accepts_.size()) return false;
        // No slot owns bit slots_, so a finished match drops out when another byte follows; this
        // is what enforces the '$'.
        uint64_t const taken = reached & accepts_[byte];
        if (taken == 0) return false;
        // A repeating slot keeps its position and others move on by one. For "^a+$" the word
        // starts as 1; the first 'a' gives 2, closed to 6, and a second 'a' gives 6 again. Bit 2
        // is the end, so "a" and "aa" match, while the empty text stays at 1 and does not.
        reached = closed((taken & ~repeats_) << 1 | (taken & repeats_));
    }
    return (reached >> slots_ & 1U) != 0;
}

}  // namespace OrvixSrv::Schema
