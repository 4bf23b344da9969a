// The JSON text reader: strict JSON text to a value tree, built node by node straight from the input.
//
// The text is read in place; only strings that hold escapes are assembled, in a scratch buffer. Array
// elements and object members are collected on two scratch stacks shared by all nesting levels and moved
// into exact-size arrays when their container closes, so no array ever grows or shrinks, and an object's
// members are sorted once, at its closing brace, and only when they did not arrive in order. The tree's
// small blocks (members, texts, arrays) are packed into regions (NodeRegion) in the order they are built;
// a large array that holds the whole element stack (a document's outer list) is cut from the stack's area.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node/region_members.h"
#include "node/scratch_stack.h"
#include "json/json_shared.h"

namespace OrvixSrv::Detail {

namespace {

// At most this many characters of the input are quoted after an error message.
constexpr std::size_t kSnippetChars = 40;

// Objects up to this size whose names differ in their first eight bytes are sorted by rank; others up to
// kInsertionSortMembers by insertion (stable, no buffer), larger ones by std::stable_sort.
constexpr std::size_t kRankSortMembers = 16;
constexpr std::size_t kInsertionSortMembers = 24;

// A tree takes about four times the bytes of its compact text; this sizes the reader's first region.
constexpr std::size_t kTreeBytesPerTextByte = 4;

enum class ReadError : uint8_t {
    EofList,
    EofObject,
    EofString,
    EofValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidCodePoint,
    ControlCharacter,
    KeyMustBeString,
    LoneSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimit,
};

// Callers match on these texts; they never change.
constexpr std::string_view kReadErrorText[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};
constexpr std::string_view kNulRefusedText = "JSON value cannot be represented (NUL byte in a string or object key)";
constexpr std::string_view kAtLine = " at line ";
constexpr std::string_view kColumn = " column ";
constexpr std::string_view kInvalidEncodingOpen = "Invalid encoding in JSON input (";
constexpr std::string_view kInvalidEncodingClose = ")";
constexpr std::string_view kNearOpen = " (near: ";
constexpr std::string_view kNearClose = ")";

constexpr uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

// Bytes a string may hold as they are: printable ASCII other than the quotation mark and the backslash.
// Control characters must be escaped and bytes from 0x80 up start a UTF-8 sequence that is checked.
constexpr auto kPlainStringByte = [] {
    struct Table {
        bool plain[256];
    } t{};
    for (int c = 0x20; c < 0x80; ++c) t.plain[c] = c != '"' && c != '\\';
    return t;
}();

// One compare decides for every byte above the blank, which is what stands at most calls.
constexpr uint64_t kSpaceBits =
    (uint64_t{1} << ' ') | (uint64_t{1} << '\n') | (uint64_t{1} << '\r') | (uint64_t{1} << '\t');
inline bool is_space(uint8_t c) noexcept { return c <= ' ' && ((kSpaceBits >> c) & 1) != 0; }
inline bool is_digit_byte(uint8_t c) noexcept { return static_cast<uint8_t>(c - '0') < 10; }

inline int hex_value(uint8_t c) noexcept {
    if (is_digit_byte(c)) return c - '0';
    uint8_t const lower = static_cast<uint8_t>(c | 0x20);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence that starts at `p` (whose first byte is 0x80 or more), or 0
// when it is not one: stray continuation bytes, overlong forms, surrogates, code points above U+10FFFF and
// sequences cut off by `end` are all refused.
inline std::size_t utf8_sequence(uint8_t const* p, uint8_t const* end) noexcept {
    uint8_t const c = p[0];
    std::size_t const avail = static_cast<std::size_t>(end - p);
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3) return 0;
        uint8_t const lo = c == 0xE0 ? 0xA0 : 0x80;
        uint8_t const hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4) return 0;
        uint8_t const lo = c == 0xF0 ? 0x90 : 0x80;
        uint8_t const hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

bool utf8_valid(uint8_t const* p, uint8_t const* end) noexcept {
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t const n = utf8_sequence(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// The first byte in [p, end) that a string cannot take as it is (see kPlainStringByte), or end.
inline uint8_t const* scan_plain(uint8_t const* p, uint8_t const* end) noexcept {
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    // A signed compare: bytes from 0x80 up are negative, so this one test finds control characters and the
    // start of every multi-byte sequence.
    __m128i const space = _mm_set1_epi8(0x20);
    auto stops = [&](uint8_t const* at) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
        __m128i const hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        return static_cast<uint32_t>(_mm_movemask_epi8(hit));
    };
    // Thirty-two bytes a step: most names and texts end within the first step, so the branch that leaves
    // the loop is taken the same way almost every time, which it is not when a text of 16 to 31 bytes
    // takes one step or two.
    while (end - p >= 32) {
        uint32_t const mask = stops(p) | (stops(p + 16) << 16);
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    if (end - p >= 16) {
        uint32_t const mask = stops(p);
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && kPlainStringByte.plain[*p]) ++p;
    return p;
}

// A member collected for an object that is still open, with the first eight bytes of its name: most
// comparisons of two names are decided by those alone.
struct MemberSlot {
    uint64_t prefix;
    MapMember* member;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "name prefixes are read as little-endian words");

// The first eight bytes of a name as a big-endian number, zero bytes past its end. Zero padding keeps
// key_compare's order: a shorter name is padded with bytes that are not greater than the longer name's,
// and names with equal prefixes are decided by their whole text.
inline uint64_t name_prefix(std::string_view name) noexcept {
    std::size_t const n = name.size();
    char const* const from = name.data();
    uint64_t word = 0;
    if (n >= 8) {
        std::memcpy(&word, from, 8);
    } else if (n >= 4) {
        // Two overlapping four-byte reads; the bytes they share are the same, so or-ing them is exact.
        uint32_t low;
        uint32_t high;
        std::memcpy(&low, from, 4);
        std::memcpy(&high, from + n - 4, 4);
        word = low | (uint64_t{high} << (8 * (n - 4)));
    } else {
        for (std::size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<uint8_t>(from[i])} << (8 * i);
    }
    return __builtin_bswap64(word);
}

// key_compare's order (unsigned bytes, then the shorter name first).
inline bool slot_less(MemberSlot const& a, MemberSlot const& b) noexcept {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_compare(key_text(a.member->key), key_text(b.member->key)) < 0;
}

inline bool slot_same_name(MemberSlot const& a, MemberSlot const& b) noexcept {
    return a.prefix == b.prefix && key_text(a.member->key) == key_text(b.member->key);
}

// Finds the name order of the members when no two of them share a prefix (so that none share a name): each
// member's place is the number of members with a smaller prefix. The comparisons do not depend on each
// other and need no branch, which matters because the order of an object's names is as good as random.
// On success order[k] is the index of the member that goes to place k; false when two prefixes are equal.
bool rank_members(MemberSlot const* first, std::size_t count, uint8_t* order) noexcept {
    static_assert(kRankSortMembers < 32, "places are noted in a 32-bit mask");
    uint32_t taken = 0;
    for (std::size_t i = 0; i < count; ++i) {
        uint64_t const prefix = first[i].prefix;
        std::size_t place = 0;
        for (std::size_t j = 0; j < count; ++j) place += first[j].prefix < prefix;
        order[place] = static_cast<uint8_t>(i);
        taken |= uint32_t{1} << place;
    }
    // Equal prefixes share a place and leave another one free.
    return taken == (uint32_t{1} << count) - 1;
}

// Whether `order` puts the members' prefixes in strictly ascending order, which makes it their name order
// with no two names alike, as rank_members would find it.
bool order_fits(MemberSlot const* first, std::size_t count, uint8_t const* order) noexcept {
    bool ascending = true;
    for (std::size_t k = 1; k < count; ++k) ascending &= first[order[k - 1]].prefix < first[order[k]].prefix;
    return ascending;
}

// Stable sort by name, so that members of equal name keep their document order.
void sort_members(MemberSlot* first, std::size_t count) noexcept {
    if (count <= kInsertionSortMembers) {
        for (std::size_t i = 1; i < count; ++i) {
            MemberSlot const item = first[i];
            std::size_t j = i;
            while (j > 0 && slot_less(item, first[j - 1])) {
                first[j] = first[j - 1];
                --j;
            }
            first[j] = item;
        }
        return;
    }
    std::stable_sort(first, first + count, slot_less);
}

// Collapses runs of equal names in a sorted member list to their last member (the last one in the
// document), releasing the others. Returns the new count.
std::size_t drop_duplicate_members(MemberSlot* members, std::size_t count) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (kept != 0 && slot_same_name(members[kept - 1], members[i])) {
            member_delete(members[kept - 1].member);
            members[kept - 1] = members[i];
        } else {
            members[kept++] = members[i];
        }
    }
    return kept;
}

// Copies n bytes; most texts of a document are short, and two overlapping copies of fixed size cover
// them without a call.
inline void copy_text(uint8_t* to, char const* from, std::size_t n) noexcept {
    if (n >= 16) {
        if (n > 32) {
            std::memcpy(to, from, n);
        } else {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        }
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
        to[0] = static_cast<uint8_t>(from[0]);
        to[n / 2] = static_cast<uint8_t>(from[n / 2]);
        to[n - 1] = static_cast<uint8_t>(from[n - 1]);
    }
}

// The bytes that are parsed: a leading byte-order mark is skipped, and the first NUL byte ends the text.
struct Framed {
    uint8_t const* begin;
    uint8_t const* end;
};

// A new member holding Null, its name stored as key_init stores it (inline names zero-filled), and the
// name's prefix (name_prefix); a longer name goes into the region beside its member rather than into a heap
// block of its own. `text` is the input: a short name read in place with 16 bytes of the input from its
// start on is copied in one block, without the branches on its length that names of mixed lengths
// mispredict. A member whose name leaves room for the region mark (region_members.h) takes no block word.
inline MapMember* new_member(std::string_view name, Framed text, NodeRegion& region, uint64_t& prefix) noexcept {
    std::size_t const n = name.size();
    std::size_t offset = 0;
    bool const marked = n < kMarkedKeyLength;
    MapMember* const member = static_cast<MapMember*>(marked ? region.alloc_unworded(sizeof(MapMember), offset)
                                                             : region.alloc(sizeof(MapMember)));
#if defined(__SSE2__)
    static_assert(offsetof(MemberKey, inl.length) == 1 && offsetof(MemberKey, inl.bytes) == 2,
                  "an inline key is its form, its length and its bytes");
    // A name with escapes lies in the reader's text buffer instead, and takes the copy below.
    auto const from = reinterpret_cast<uintptr_t>(name.data());
    auto const end = reinterpret_cast<uintptr_t>(text.end);
    if (n < kInlineKeyCapacity && from >= reinterpret_cast<uintptr_t>(text.begin) && from < end && end - from >= 16) {
        __m128i const index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        __m128i const bytes = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<__m128i const*>(name.data())),
                                            _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), index));
        prefix = __builtin_bswap64(static_cast<uint64_t>(_mm_cvtsi128_si64(bytes)));
        // The form (0) and the length go in front of the bytes.
        __m128i const key = _mm_insert_epi16(_mm_slli_si128(bytes, 2), static_cast<int>((n + 1) << 8), 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&member->key), key);
        if (marked) member_set_region_mark(member, offset);
        node_init(&member->value);
        return member;
    }
#endif
    prefix = name_prefix(name);
    if (n < kInlineKeyCapacity) {
        std::memset(static_cast<void*>(&member->key), 0, sizeof(MemberKey));
        member->key.inl.length = static_cast<uint8_t>(n + 1);
        char* const to = member->key.inl.bytes;
        char const* const from = name.data();
        // Two overlapping copies of fixed size cover every length without a call.
        static_assert(kInlineKeyCapacity <= 17, "two eight-byte copies cover an inline name");
        if (n >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        }
        if (marked) member_set_region_mark(member, offset);
    } else {
        // As in key_init: a name of 4 GiB or more cannot be stored.
        if (n >= UINT32_MAX) node_out_of_memory();
        char* const data = region.alloc_text(n + 1);
        copy_text(reinterpret_cast<uint8_t*>(data), name.data(), n);
        data[n] = '\0';
        member->key.heap.form = 1;
        member->key.heap.size = static_cast<uint32_t>(n + 1);
        member->key.heap.data = data;
    }
    node_init(&member->value);
    return member;
}

inline void store_string(ValueNode* out, std::string_view text, NodeRegion& region) noexcept {
    std::size_t const n = text.size();
    auto* const data = reinterpret_cast<uint8_t*>(region.alloc_text(n + 1));
    copy_text(data, text.data(), n);
    data[n] = 0;
    out->storage = StorageKind::Bytes;
    out->bytes.capacity = n + 1;
    out->bytes.data = data;
    out->bytes.length = n + 1;
    out->type_code = kCodeString;
}

inline void store_bool(ValueNode* out, bool value) noexcept {
    out->storage = StorageKind::Bool;
    out->boolean = value ? 1 : 0;
    out->type_code = kCodeBool;
}

inline void store_double(ValueNode* out, double value) noexcept {
    out->storage = StorageKind::Double;
    out->dbl = value;
    out->type_code = kCodeDouble;
}

inline void store_unsigned(ValueNode* out, uint64_t value) noexcept {
    if (value <= 0x7FFFFFFFu) {
        out->storage = StorageKind::Int32;
        out->i32 = static_cast<int32_t>(value);
        out->type_code = kCodeInt;
    } else if (value <= 0xFFFFFFFFu) {
        out->storage = StorageKind::UInt32;
        out->u32 = static_cast<uint32_t>(value);
        out->type_code = kCodeUInt32;
    } else if (value <= static_cast<uint64_t>(INT64_MAX)) {
        out->storage = StorageKind::Int64;
        out->i64 = static_cast<int64_t>(value);
        out->type_code = kCodeInt64;
    } else {
        out->storage = StorageKind::UInt64;
        out->u64 = value;
        out->type_code = kCodeUInt64;
    }
}

// A negative integer literal of the given magnitude; -0 and magnitudes beyond -2^63 become Doubles.
inline void store_negative(ValueNode* out, uint64_t magnitude) noexcept {
    if (magnitude == 0) {
        store_double(out, -0.0);
    } else if (magnitude <= 0x80000000u) {
        out->storage = StorageKind::Int32;
        out->i32 = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
        out->type_code = kCodeInt;
    } else if (magnitude <= 0x8000000000000000u) {
        out->storage = StorageKind::Int64;
        out->i64 = static_cast<int64_t>(0 - magnitude);
        out->type_code = kCodeInt64;
    } else {
        store_double(out, -static_cast<double>(magnitude));
    }
}

// The value of eight ASCII digits, the first one in the lowest byte (zero bytes count as the digit 0).
inline uint64_t eight_digits(uint64_t chunk) noexcept {
    chunk = ((chunk & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    chunk = ((chunk & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return ((chunk & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

constexpr uint64_t kIntegerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Reads the run of digits at `q`, adding them to `value` (value * 10^n + digits, wrapping past 19 digits),
// eight bytes at a time where the text has them. Returns the end of the run.
inline uint8_t const* scan_digits(uint8_t const* q, uint8_t const* end, uint64_t& value) noexcept {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digits are read as little-endian words");
    while (end - q >= 8) {
        uint64_t chunk;
        std::memcpy(&chunk, q, 8);
        // A byte is a digit when its distance from '0' is below 10: then neither that distance nor the
        // distance plus 6 reaches the high nibble. Bytes past the first non-digit may read wrongly, but
        // only the lowest flagged byte counts.
        uint64_t const distance = chunk - 0x3030303030303030ull;
        uint64_t const other = (distance | (distance + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
        if (other == 0) {
            value = value * 100000000 + eight_digits(chunk);
            q += 8;
            continue;
        }
        unsigned const digits = static_cast<unsigned>(__builtin_ctzll(other)) / 8;
        if (digits != 0) {
            // Shifting the digits to the top leaves zero bytes, leading zeros, in front of them.
            value = value * kIntegerPowersOfTen[digits] + eight_digits(chunk << (8 * (8 - digits)));
            q += digits;
        }
        return q;
    }
    for (; q != end && is_digit_byte(*q); ++q) value = value * 10 + static_cast<uint64_t>(*q - '0');
    return q;
}

constexpr uint64_t kMaxExactSignificand = uint64_t{1} << 53;

// Decimals of up to 19 digits (the 17 a double needs to round-trip and a few more) are converted in the
// x87 extended format: its 64-bit significand holds every such decimal and every power of ten up to 10^27
// (5^27 < 2^64) exactly, so the product or quotient is rounded once, to 64 bits. Rounding that on to the
// 53 bits of a double gives the correctly rounded value unless the extended result lies on or next to the
// midpoint between two doubles; those rare literals (see near_double_midpoint) go through from_chars.
static_assert(std::numeric_limits<long double>::digits == 64, "the 19-digit path relies on the x87 format");
constexpr int kMaxExtendedScale = 27;
constexpr long double kExtendedPowersOfTen[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                                1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
                                                1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
static_assert(sizeof kExtendedPowersOfTen / sizeof kExtendedPowersOfTen[0] == kMaxExtendedScale + 1);

// The eleven significand bits of an extended value that a double drops are 0x400 at a midpoint. The true
// value lies within half an extended unit of `value`, so only the midpoint itself and its two neighbours
// can round the wrong way; everything else is decided exactly.
inline bool near_double_midpoint(long double value) noexcept {
    uint64_t significand;
    std::memcpy(&significand, &value, sizeof significand);  // the low eight bytes of the x87 format
    return (significand & 0x7FF) - 0x3FF <= 2;
}

class Reader {
public:
    // `refuse_nul`: a \u0000 escape marks the text as not representable (see nul_found); the generic
    // document read of json_read_top_level_number takes it as an ordinary character.
    Reader(uint8_t const* begin, uint8_t const* end, bool refuse_nul) noexcept
        : begin_(begin), p_(begin), end_(end), refuse_nul_(refuse_nul),
          region_(static_cast<std::size_t>(end - begin) * kTreeBytesPerTextByte) {}
    Reader(Reader const&) = delete;
    Reader& operator=(Reader const&) = delete;

    // Reads the whole text into `root` (a Null node). On failure `root` stays Null, everything built so far
    // is released and error_text() describes the fault.
    bool read_document(ValueNode* root) noexcept {
        skip_space();
        if (!read_value(root)) {
            discard_partial();
            return false;
        }
        skip_space();
        if (p_ != end_) {
            value_drop(root);
            return fail_at(ReadError::TrailingCharacters, p_);
        }
        return true;
    }

    // A string or member name held a NUL character (only an escape can put one there).
    bool nul_found() const noexcept { return nul_found_; }

    // Reads the value that starts at `at` (no white space before it) as a value `depth` containers deep
    // into `out`, a Null node, and answers the byte after it; null when the value does not read or holds a
    // NUL character, with `out` Null and nothing kept of what was built.
    uint8_t const* read_value_at(uint8_t const* at, uint32_t depth, ValueNode* out) noexcept {
        p_ = at;
        depth_ = depth;
        if (!read_value(out)) {
            discard_partial();
            return nullptr;
        }
        if (nul_found_) {
            value_drop(out);
            return nullptr;
        }
        return p_;
    }

    std::string error_text() const;

private:
    // The fault is at byte `at`: the column counts it.
    bool fail_at(ReadError error, uint8_t const* at) noexcept {
        error_ = error;
        error_index_ = static_cast<std::size_t>(at - begin_) + 1;
        return false;
    }
    bool fail_eof(ReadError error) noexcept {
        error_ = error;
        error_index_ = static_cast<std::size_t>(end_ - begin_);
        return false;
    }

    // Most calls stand at a token already; runs of white space (the indentation of a formatted text) are
    // skipped sixteen bytes at a time.
    // A single blank (after a colon or a comma in formatted text) is stepped over without a block load.
    void skip_space() noexcept {
        if (p_ != end_ && is_space(*p_)) {
            ++p_;
            if (p_ != end_ && is_space(*p_)) skip_space_run();
        }
    }

    void skip_space_run() noexcept {
#if defined(__SSE2__)
        __m128i const space = _mm_set1_epi8(' ');
        __m128i const line_feed = _mm_set1_epi8('\n');
        __m128i const carriage_return = _mm_set1_epi8('\r');
        __m128i const tab = _mm_set1_epi8('\t');
        while (end_ - p_ >= 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p_));
            __m128i const blank =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, line_feed)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, carriage_return), _mm_cmpeq_epi8(v, tab)));
            unsigned const other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
            if (other != 0) {
                p_ += __builtin_ctz(other);
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ != end_ && is_space(*p_)) ++p_;
    }

    // Every container still under construction left its children on the scratch stacks.
    void discard_partial() noexcept {
        for (std::size_t i = 0; i < elements_.size(); ++i) value_drop(&elements_.data()[i]);
        elements_.truncate(0);
        for (std::size_t i = 0; i < members_.size(); ++i) member_delete(members_.data()[i].member);
        members_.truncate(0);
    }

    // `p_` is at the first byte of the value (white space already skipped). `out` is a Null node and is
    // written only when the whole value has been read. Strings and numbers, most of the values, are read
    // in the loop of their container, without a call and the jump through the table of first bytes.
    [[gnu::always_inline]] bool read_value(ValueNode* out) noexcept {
        if (p_ != end_ && depth_ <= kJsonMaxDepth) {
            uint8_t const c = *p_;
            if (c == '"') {
                ++p_;
                std::string_view text;
                if (!read_string(text)) return false;
                store_string(out, text, region_);
                return true;
            }
            if (is_digit_byte(c) || c == '-') return read_number(out);
        }
        return read_any_value(out);
    }

    [[gnu::noinline]] bool read_any_value(ValueNode* out) noexcept {
        if (p_ == end_) return fail_eof(ReadError::EofValue);
        if (depth_ > kJsonMaxDepth) return fail_at(ReadError::RecursionLimit, p_);
        // Containers and literals, what reaches this call from a container's loop, are told apart by
        // compares, most frequent first: a switch over the first byte becomes a jump through a table, which
        // is mispredicted far more often as the kinds of values in a document alternate.
        uint8_t const c = *p_;
        if (c == '{') return read_object(out);
        if (c == '[') return read_array(out);
        if (c == 't') {
            if (!read_literal("true")) return false;
            store_bool(out, true);
            return true;
        }
        if (c == 'f') {
            if (!read_literal("false")) return false;
            store_bool(out, false);
            return true;
        }
        if (c == '"') {
            ++p_;
            std::string_view text;
            if (!read_string(text)) return false;
            store_string(out, text, region_);
            return true;
        }
        if (c == 'n') return read_literal("null");
        if (is_digit_byte(c) || c == '-') return read_number(out);
        return fail_at(ReadError::ExpectedValue, p_);
    }

    bool read_literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            return true;
        }
        ++p_;
        for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
            if (p_ == end_) return fail_eof(ReadError::EofValue);
            if (*p_ != static_cast<uint8_t>(word[i])) return fail_at(ReadError::ExpectedIdent, p_);
        }
        return true;
    }

    void open_container() noexcept {
        ++depth_;
        ++p_;
        skip_space();
    }

    bool read_array(ValueNode* out) noexcept {
        open_container();
        std::size_t const base = elements_.size();
        if (p_ == end_) return fail_eof(ReadError::EofList);
        if (*p_ != ']') {
            for (;;) {
                // A string or a number is read straight into its place on the stack, which reading it cannot
                // grow; a copy of a node just written field by field would wait for those writes to land.
                // A container pushes its children above its own place while it is read, so it is copied in.
                std::size_t const place = elements_.size();
                ValueNode* const element = elements_.push_slot();
                node_init(element);
                uint8_t const first = *p_;
                if (first == '"' || is_digit_byte(first) || first == '-') {
                    if (!read_value(element)) return false;
                } else {
                    ValueNode nested;
                    node_init(&nested);
                    if (!read_any_value(&nested)) return false;
                    elements_.data()[place] = nested;
                }
                skip_space();
                if (p_ == end_) return fail_eof(ReadError::EofList);
                uint8_t const c = *p_;
                if (c == ']') break;
                if (c != ',') return fail_at(ReadError::ExpectedListCommaOrEnd, p_);
                ++p_;
                skip_space();
                if (p_ == end_) return fail_eof(ReadError::EofValue);
                if (*p_ == ']') return fail_at(ReadError::TrailingComma, p_);
            }
        }
        ++p_;
        --depth_;
        std::size_t const count = elements_.size() - base;
        out->storage = StorageKind::Vector;
        out->vec.capacity = count;
        out->vec.count = count;
        out->vec.elements = nullptr;
        out->type_code = kCodeVector;
        if (count != 0) {
            std::size_t const bytes = node_array_bytes(count, sizeof(ValueNode));
            // An array too large for the region that holds the whole stack is the stack's own area.
            if (base == 0 && bytes > NodeRegion::kMaxRegionBlock) {
                out->vec.elements = elements_.take_all();
                if (out->vec.elements != nullptr) return true;
            }
            out->vec.elements = static_cast<ValueNode*>(region_.alloc(bytes));
            std::memcpy(static_cast<void*>(out->vec.elements), static_cast<void const*>(elements_.data() + base),
                        bytes);
            elements_.truncate(base);
        }
        return true;
    }

    bool read_object(ValueNode* out) noexcept {
        open_container();
        std::size_t const base = members_.size();
        bool in_order = true;
        uint64_t last_prefix = 0;
        if (p_ == end_) return fail_eof(ReadError::EofObject);
        if (*p_ != '}') {
            for (;;) {
                if (*p_ != '"') return fail_at(ReadError::KeyMustBeString, p_);
                ++p_;
                std::string_view name;
                if (!read_string(name)) return false;
                uint64_t prefix;
                MapMember* const member = new_member(name, Framed{begin_, end_}, region_, prefix);
                MemberSlot const slot{prefix, member};
                // Strictly ascending prefixes, and so names, need neither sorting nor duplicate removal. Names
                // that share a prefix (and a first name with the prefix 0, the empty one) are left to
                // member_order and the sort. Found without a branch: whether the names of an object arrive
                // in order is as good as random from member to member.
                in_order &= last_prefix < slot.prefix;
                last_prefix = slot.prefix;
                members_.push(slot);
                skip_space();
                if (p_ == end_) return fail_eof(ReadError::EofObject);
                if (*p_ != ':') return fail_at(ReadError::ExpectedColon, p_);
                ++p_;
                skip_space();
                if (!read_value(&member->value)) return false;
                skip_space();
                if (p_ == end_) return fail_eof(ReadError::EofObject);
                uint8_t const c = *p_;
                if (c == '}') break;
                if (c != ',') return fail_at(ReadError::ExpectedObjectCommaOrEnd, p_);
                ++p_;
                skip_space();
                if (p_ == end_) return fail_eof(ReadError::EofValue);
                if (*p_ == '}') return fail_at(ReadError::TrailingComma, p_);
            }
        }
        ++p_;
        --depth_;
        MemberSlot* const first = members_.data() + base;
        std::size_t count = members_.size() - base;
        // Names that differ in their prefixes are all different, so ranking them needs no duplicate pass.
        uint8_t const* const order = in_order ? nullptr : member_order(first, count);
        if (!in_order && order == nullptr) {
            sort_members(first, count);
            count = drop_duplicate_members(first, count);
        }
        out->storage = StorageKind::Map;
        out->map.capacity = count;
        out->map.count = count;
        out->map.members = nullptr;
        out->type_code = kCodeStruct;
        if (count != 0) {
            std::size_t const bytes = node_array_bytes(count, sizeof(MapMember*));
            MapMember** const members = static_cast<MapMember**>(region_.alloc(bytes));
            if (order != nullptr) {
                for (std::size_t i = 0; i < count; ++i) members[i] = first[order[i]].member;
            } else {
                for (std::size_t i = 0; i < count; ++i) members[i] = first[i].member;
            }
            out->map.members = members;
        }
        members_.truncate(base);
        return true;
    }

    // The name order of an object's members that are not in order yet, or null when they need sorting (more
    // than kRankSortMembers of them, or two sharing a prefix). Objects of one document mostly repeat a few
    // shapes, their names in the same order each time, so the order found last for the same number of
    // members is tried first: checking it takes count - 1 comparisons, ranking count * count.
    uint8_t const* member_order(MemberSlot const* first, std::size_t count) noexcept {
        if (count > kRankSortMembers) return nullptr;
        uint8_t* const order = known_orders_[count];
        uint32_t const bit = uint32_t{1} << count;
        if ((known_counts_ & bit) != 0 && order_fits(first, count, order)) return order;
        uint8_t ranked[kRankSortMembers];
        if (!rank_members(first, count, ranked)) return nullptr;
        std::memcpy(order, ranked, count);
        known_counts_ |= bit;
        return order;
    }

    // `p_` is just past the opening quotation mark. On success `text` is the decoded text, either in place
    // in the input or in the scratch buffer (valid until the next string is read).
    bool read_string(std::string_view& text) noexcept {
        uint8_t const* const start = p_;
        uint8_t const* q = p_;
        // Invalid UTF-8 is reported only once the string has been read to its end, so that a fault that
        // ends the string early (a control character, a bad escape, the end of the input) comes first.
        uint8_t const* bad_utf8 = nullptr;
        for (;;) {
            q = scan_plain(q, end_);
            if (q == end_) return fail_eof(ReadError::EofString);
            uint8_t const c = *q;
            if (c == '"') {
                if (bad_utf8 != nullptr) return fail_at(ReadError::InvalidCodePoint, bad_utf8);
                text = std::string_view(reinterpret_cast<char const*>(start), static_cast<std::size_t>(q - start));
                p_ = q + 1;
                return true;
            }
            if (c == '\\') {
                p_ = q;
                return read_escaped_string(start, bad_utf8, text);
            }
            if (c < 0x20) return fail_at(ReadError::ControlCharacter, q);
            q = skip_utf8(q, bad_utf8);
        }
    }

    // Steps over a run of multi-byte sequences, noting the first malformed byte.
    uint8_t const* skip_utf8(uint8_t const* q, uint8_t const*& bad_utf8) const noexcept {
        do {
            std::size_t const n = utf8_sequence(q, end_);
            if (n == 0) {
                if (bad_utf8 == nullptr) bad_utf8 = q;
                ++q;
            } else {
                q += n;
            }
        } while (q != end_ && *q >= 0x80);
        return q;
    }

    // The slow path of read_string from the first backslash (at `p_`) on.
    bool read_escaped_string(uint8_t const* start, uint8_t const* bad_utf8, std::string_view& text) noexcept {
        text_.truncate(0);
        text_.append(reinterpret_cast<char const*>(start), static_cast<std::size_t>(p_ - start));
        uint8_t const* q = p_;
        for (;;) {
            uint8_t const* const run = q;
            q = scan_plain(q, end_);
            if (q != run) text_.append(reinterpret_cast<char const*>(run), static_cast<std::size_t>(q - run));
            if (q == end_) return fail_eof(ReadError::EofString);
            uint8_t const c = *q;
            if (c == '"') {
                if (bad_utf8 != nullptr) return fail_at(ReadError::InvalidCodePoint, bad_utf8);
                text = std::string_view(text_.data(), text_.size());
                p_ = q + 1;
                return true;
            }
            if (c == '\\') {
                if (!read_escape(q)) return false;
                continue;
            }
            if (c < 0x20) return fail_at(ReadError::ControlCharacter, q);
            uint8_t const* const seq = q;
            q = skip_utf8(q, bad_utf8);
            text_.append(reinterpret_cast<char const*>(seq), static_cast<std::size_t>(q - seq));
        }
    }

    // `q` is at a backslash; on success it is past the escape and its text is appended.
    bool read_escape(uint8_t const*& q) noexcept {
        ++q;
        if (q == end_) return fail_eof(ReadError::EofString);
        char decoded;
        switch (*q) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
            ++q;
            uint32_t code = 0;
            if (!read_hex4(q, code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return fail_at(ReadError::LoneSurrogate, q - 1);
            if (code >= 0xD800 && code <= 0xDBFF) {
                // A leading surrogate must be followed at once by the escape of a trailing one.
                if (q == end_) return fail_eof(ReadError::EofString);
                if (*q != '\\') return fail_at(ReadError::UnexpectedEndOfHexEscape, q);
                ++q;
                if (q == end_) return fail_eof(ReadError::EofString);
                if (*q != 'u') return fail_at(ReadError::UnexpectedEndOfHexEscape, q);
                ++q;
                uint32_t low = 0;
                if (!read_hex4(q, low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail_at(ReadError::LoneSurrogate, q - 1);
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if (code == 0 && refuse_nul_) nul_found_ = true;
            append_utf8(code);
            return true;
        }
        default: return fail_at(ReadError::InvalidEscape, q);
        }
        text_.push(decoded);
        ++q;
        return true;
    }

    // Four hexadecimal digits at `q`; `q` ends past them.
    bool read_hex4(uint8_t const*& q, uint32_t& code) noexcept {
        for (int i = 0; i < 4; ++i, ++q) {
            if (q == end_) return fail_eof(ReadError::EofString);
            int const h = hex_value(*q);
            if (h < 0) return fail_at(ReadError::InvalidEscape, q);
            code = (code << 4) | static_cast<uint32_t>(h);
        }
        return true;
    }

    void append_utf8(uint32_t code) noexcept {
        char buf[4];
        std::size_t n;
        if (code < 0x80) {
            buf[0] = static_cast<char>(code);
            n = 1;
        } else if (code < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (code >> 6));
            buf[1] = static_cast<char>(0x80 | (code & 0x3F));
            n = 2;
        } else if (code < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (code >> 12));
            buf[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (code & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<char>(0xF0 | (code >> 18));
            buf[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (code & 0x3F));
            n = 4;
        }
        text_.append(buf, n);
    }

    // `p_` is at the minus sign or the first digit. The digits are summed as they are scanned; past 19 of
    // them the sum may wrap, and such literals are converted again from their text.
    [[gnu::noinline]] bool read_number(ValueNode* out) noexcept {
        uint8_t const* const start = p_;
        uint8_t const* q = p_;
        bool const negative = *q == '-';
        if (negative) {
            ++q;
            if (q == end_) return fail_eof(ReadError::EofValue);
        }
        uint8_t const* const int_first = q;
        uint64_t significand = 0;
        if (*q == '0') {
            ++q;
            if (q != end_ && is_digit_byte(*q)) return fail_at(ReadError::InvalidNumber, q);
        } else if (is_digit_byte(*q)) {
            q = scan_digits(q, end_, significand);
        } else {
            return fail_at(ReadError::InvalidNumber, q);
        }
        uint8_t const* const int_last = q;
        if (q == end_ || (*q != '.' && (*q | 0x20) != 'e')) {
            p_ = q;
            uint64_t magnitude = significand;
            if (int_last - int_first <= 19 || digits_to_u64(int_first, int_last, magnitude)) {
                if (negative) {
                    store_negative(out, magnitude);
                } else {
                    store_unsigned(out, magnitude);
                }
                return true;
            }
            // Beyond 2^64 - 1: the nearest double.
            return read_double(out, start, negative, int_first, int_last, nullptr, nullptr, 0, 0);
        }
        uint8_t const* frac_first = nullptr;
        uint8_t const* frac_last = nullptr;
        if (*q == '.') {
            ++q;
            if (q == end_) return fail_eof(ReadError::EofValue);
            if (!is_digit_byte(*q)) return fail_at(ReadError::InvalidNumber, q);
            frac_first = q;
            q = scan_digits(q, end_, significand);
            frac_last = q;
        }
        int64_t exponent = 0;
        if (q != end_ && (*q | 0x20) == 'e') {
            ++q;
            bool exp_negative = false;
            if (q != end_ && (*q == '+' || *q == '-')) {
                exp_negative = *q == '-';
                ++q;
            }
            if (q == end_) return fail_eof(ReadError::EofValue);
            if (!is_digit_byte(*q)) return fail_at(ReadError::InvalidNumber, q);
            // Saturated far beyond any exponent that leaves a finite, non-zero double.
            constexpr int64_t kExponentCap = int64_t{1} << 40;
            do {
                if (exponent < kExponentCap) exponent = exponent * 10 + (*q - '0');
                ++q;
            } while (q != end_ && is_digit_byte(*q));
            if (exp_negative) exponent = -exponent;
        }
        p_ = q;
        return read_double(out, start, negative, int_first, int_last, frac_first, frac_last, exponent, significand);
    }

    // The value of a run of decimal digits; false when it exceeds 2^64 - 1.
    static bool digits_to_u64(uint8_t const* first, uint8_t const* last, uint64_t& value) noexcept {
        std::size_t const n = static_cast<std::size_t>(last - first);
        uint64_t v = 0;
        if (n <= 19) {
            for (; first != last; ++first) v = v * 10 + static_cast<uint64_t>(*first - '0');
            value = v;
            return true;
        }
        if (n > 20) return false;
        for (; first != last; ++first) {
            if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
                __builtin_add_overflow(v, static_cast<uint64_t>(*first - '0'), &v)) {
                return false;
            }
        }
        value = v;
        return true;
    }

    // Converts the literal [start, p_) whose parts have been checked. Decimals of at most 2^53 scaled by
    // an exactly held power of ten are computed directly, other decimals of up to 19 digits in extended
    // precision; all others, and those the extended result leaves in doubt, go through from_chars.
    // `significand` is the value of all the digits, exact when there are at most 19 of them.
    bool read_double(ValueNode* out, uint8_t const* start, bool negative, uint8_t const* int_first,
                     uint8_t const* int_last, uint8_t const* frac_first, uint8_t const* frac_last, int64_t exponent,
                     uint64_t significand) noexcept {
        std::size_t const int_digits = static_cast<std::size_t>(int_last - int_first);
        std::size_t const frac_digits = static_cast<std::size_t>(frac_last - frac_first);
        if (int_digits + frac_digits <= 19) {
            int64_t const scale = exponent - static_cast<int64_t>(frac_digits);
            if (significand <= kMaxExactSignificand && scale >= -22 && scale <= 22) {
                double value = static_cast<double>(significand);
                value = scale < 0 ? value / kExactPowersOfTen[-scale] : value * kExactPowersOfTen[scale];
                store_double(out, negative ? -value : value);
                return true;
            }
            if (scale >= -kMaxExtendedScale && scale <= kMaxExtendedScale) {
                long double wide = static_cast<long double>(significand);
                wide = scale < 0 ? wide / kExtendedPowersOfTen[-scale] : wide * kExtendedPowersOfTen[scale];
                if (!near_double_midpoint(wide)) {
                    double const value = static_cast<double>(wide);
                    store_double(out, negative ? -value : value);
                    return true;
                }
            }
        }
        double value = 0.0;
        auto const result = std::from_chars(reinterpret_cast<char const*>(start), reinterpret_cast<char const*>(p_),
                                            value, std::chars_format::general);
        if (result.ec == std::errc::result_out_of_range || (result.ec == std::errc() && std::isinf(value))) {
            if (decimal_magnitude(int_first, int_last, frac_first, frac_last, exponent) > 0) {
                return fail_at(ReadError::NumberOutOfRange, p_ - 1);
            }
            value = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || result.ptr != reinterpret_cast<char const*>(p_)) {
            // The literal has been checked against the grammar, so from_chars reads all of it.
            return fail_at(ReadError::InvalidNumber, p_ - 1);
        }
        store_double(out, value);
        return true;
    }

    // Where the first significant digit stands: the value lies in [10^(m-1), 10^m). from_chars only fails
    // for values past the double range (m > 308) or below its smallest subnormal (m < -323), so the sign
    // tells overflow from underflow.
    static int64_t decimal_magnitude(uint8_t const* int_first, uint8_t const* int_last, uint8_t const* frac_first,
                                     uint8_t const* frac_last, int64_t exponent) noexcept {
        if (*int_first != '0') return static_cast<int64_t>(int_last - int_first) + exponent;
        int64_t leading_zeros = 0;
        for (uint8_t const* d = frac_first; d != frac_last && *d == '0'; ++d) ++leading_zeros;
        return exponent - leading_zeros;
    }

    uint8_t const* const begin_;
    uint8_t const* p_;
    uint8_t const* const end_;
    bool const refuse_nul_;
    bool nul_found_ = false;
    uint32_t depth_ = 0;  // containers open around the value being read: its depth in the tree
    ScratchStack<ValueNode, 32> elements_;
    ScratchStack<MemberSlot, 64> members_;
    ScratchStack<char, 256> text_;
    NodeRegion region_;          // every small block of the tree
    uint32_t known_counts_ = 0;  // bit n: known_orders_[n] holds the order last found for n members
    uint8_t known_orders_[kRankSortMembers + 1][kRankSortMembers];
    ReadError error_ = ReadError::EofValue;
    std::size_t error_index_ = 0;
};

// The code point of the well-formed sequence at `p` and its length.
uint32_t decode_utf8(uint8_t const* p, std::size_t& length) noexcept {
    uint8_t const c = p[0];
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        return (uint32_t{c & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    }
    if (c < 0xF0) {
        length = 3;
        return (uint32_t{c & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    }
    length = 4;
    return (uint32_t{c & 0x07u} << 18) | (uint32_t{p[1] & 0x3Fu} << 12) | (uint32_t{p[2] & 0x3Fu} << 6) |
           (p[3] & 0x3Fu);
}

// The Unicode White_Space property.
bool is_unicode_space(uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Up to kSnippetChars characters of the input from the error on, white space trimmed at both ends. The
// input is valid UTF-8 here.
std::string_view snippet(uint8_t const* begin, std::size_t size, std::size_t line_start, std::size_t column) {
    std::size_t const line_end = [&] {
        if (line_start == size) return size;
        void const* lf = std::memchr(begin + line_start, '\n', size - line_start);
        return lf != nullptr ? static_cast<std::size_t>(static_cast<uint8_t const*>(lf) - begin) + 1 : size;
    }();
    std::size_t from = line_start + (column == 0 ? 0 : column - 1);
    if (from > line_end) from = line_end;
    while (from > line_start && from < size && (begin[from] & 0xC0) == 0x80) --from;
    std::size_t to = from;
    for (std::size_t chars = 0; chars < kSnippetChars && to < size; ++chars) {
        std::size_t n = 0;
        decode_utf8(begin + to, n);
        to += n;
    }
    for (;;) {
        if (from == to) break;
        std::size_t n = 0;
        if (!is_unicode_space(decode_utf8(begin + from, n))) break;
        from += n;
    }
    while (to > from) {
        std::size_t last = to - 1;
        while ((begin[last] & 0xC0) == 0x80) --last;
        std::size_t n = 0;
        if (!is_unicode_space(decode_utf8(begin + last, n))) break;
        to = last;
    }
    return {reinterpret_cast<char const*>(begin + from), to - from};
}

std::string Reader::error_text() const {
    std::size_t const size = static_cast<std::size_t>(end_ - begin_);
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < error_index_; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t const column = error_index_ - line_start;

    std::string base(kReadErrorText[static_cast<std::size_t>(error_)]);
    base.append(kAtLine).append(std::to_string(line)).append(kColumn).append(std::to_string(column));
    if (!utf8_valid(begin_, end_)) {
        std::string text(kInvalidEncodingOpen);
        text.append(base).append(kInvalidEncodingClose);
        return text;
    }
    std::string_view const near = snippet(begin_, size, line_start, column);
    if (!near.empty()) base.append(kNearOpen).append(near).append(kNearClose);
    return base;
}

// The text without its byte-order mark, to its full size.
Framed skip_bom(char const* data, std::size_t size) noexcept {
    uint8_t const* begin = reinterpret_cast<uint8_t const*>(data);
    if (begin == nullptr) return {nullptr, nullptr};
    if (size >= 3 && std::memcmp(begin, kBom, 3) == 0) {
        begin += 3;
        size -= 3;
    }
    return {begin, begin + size};
}

Framed frame(char const* data, std::size_t size) noexcept {
    Framed const whole = skip_bom(data, size);
    std::size_t const n = static_cast<std::size_t>(whole.end - whole.begin);
    void const* nul = n != 0 ? std::memchr(whole.begin, 0, n) : nullptr;
    return {whole.begin, nul != nullptr ? static_cast<uint8_t const*>(nul) : whole.end};
}

// Reads the text into `tree`; the document read may still hold a refused NUL character.
ErrorValue parse_framed(Framed text, ValueNode* tree, std::string& error_text) {
    Reader reader(text.begin, text.end, true);
    if (!reader.read_document(tree)) {
        error_text = reader.error_text();
        return ErrorValue::SYNTAX;
    }
    if (reader.nul_found()) {
        value_drop(tree);
        error_text.assign(kNulRefusedText);
        return ErrorValue::INVALID_PARAMETER;
    }
    error_text.clear();
    return ErrorValue::SUCCESS;
}

}  // namespace

struct JsonValueReader::State {
    State(uint8_t const* begin, uint8_t const* end) noexcept : reader(begin, end, true) {}
    Reader reader;
};

JsonValueReader::JsonValueReader(char const* data, std::size_t size) noexcept : begin_(data) {
    static_assert(sizeof(State) <= kStateBytes && alignof(State) <= 16, "the reader's state fits its storage");
    ::new (static_cast<void*>(storage_))
        State(reinterpret_cast<uint8_t const*>(data), reinterpret_cast<uint8_t const*>(data) + size);
}

JsonValueReader::~JsonValueReader() { state().~State(); }

bool JsonValueReader::read(std::size_t& at, uint32_t depth, ValueNode* out) noexcept {
    auto const* const begin = reinterpret_cast<uint8_t const*>(begin_);
    uint8_t const* const end = state().reader.read_value_at(begin + at, depth, out);
    if (end == nullptr) return false;
    at = static_cast<std::size_t>(end - begin);
    return true;
}

ErrorValue json_parse(char const* data, std::size_t size, ValueNode* tree, std::string& error_text) {
    node_init(tree);
    // A NUL byte is refused wherever it stands (in a string as a control character, elsewhere as no token),
    // so a text that reads to its end holds none and its frame would have ended there too; the search for
    // the first NUL is left to a failed read, which is then repeated over the framed text.
    Framed const whole = skip_bom(data, size);
    ErrorValue const result = parse_framed(whole, tree, error_text);
    if (result != ErrorValue::SYNTAX) return result;
    Framed const text = frame(data, size);
    return text.end == whole.end ? result : parse_framed(text, tree, error_text);
}

bool json_read_top_level_number(char const* data, std::size_t size, char const* name, double* out) {
    if (data == nullptr || size == 0 || name == nullptr || out == nullptr) return false;
    Framed const text = frame(data, size);
    Reader reader(text.begin, text.end, false);
    ValueNode tree;
    node_init(&tree);
    if (!reader.read_document(&tree)) return false;
    bool found = false;
    if (tree.storage == StorageKind::Map) {
        ValueNode const* member = map_lookup(&tree, std::string_view(name));
        if (member != nullptr) {
            found = true;
            switch (member->storage) {
            case StorageKind::Int32: *out = member->i32; break;
            case StorageKind::UInt32: *out = member->u32; break;
            case StorageKind::Int64: *out = static_cast<double>(member->i64); break;
            case StorageKind::UInt64: *out = static_cast<double>(member->u64); break;
            case StorageKind::Double: *out = member->dbl; break;
            default: found = false; break;
            }
        }
    }
    value_drop(&tree);
    return found;
}

}  // namespace OrvixSrv::Detail
