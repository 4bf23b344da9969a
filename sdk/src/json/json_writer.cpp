// The JSON text writer over raw value nodes. The whole text is built in one private buffer and handed to
// the caller in a single copy, so a caller never sees a partial text; a failure anywhere unwinds to
// json_encode, which leaves the caller's string empty.

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/record_names.h"
#include "OrvixSrv/raw/text_forms.h"
#include "OrvixSrv/raw/value_node.h"
#include "node/node_forms.h"
#include "json/json_shared.h"

namespace OrvixSrv::Detail {
namespace {

// ---- Texts of the JSON form. The record member names are shared with the map forms (record_names.h);
// only the parameters differ: the JSON form names them "parameters" (kMemberParameters), the map form
// "params".

constexpr std::string_view kQuotedNaNText = "\"NaN\"";
constexpr std::string_view kQuotedInfinityText = "\"Infinity\"";
constexpr std::string_view kQuotedMinusInfinityText = "\"-Infinity\"";

// Writer errors. They never leave the writer: the entry point reports ENCODE and nothing else.
constexpr char kNestingLimitError[] = "HMI value exceeds the JSON nesting limit";
constexpr char kInvalidUtf8Error[] = "HMI string is not valid UTF-8";

constexpr uint32_t kKnownFlags = kJsonPretty | kJsonInt64AsBinary;

// Large enough for most request and answer texts, so that they need no growth at all.
constexpr std::size_t kInitialCapacity = 4096;
// What a piece written behind a caller's text makes room for at a time.
constexpr std::size_t kPieceStep = 256;
constexpr std::size_t kIndentWidth = 4;

// Room for any integer, shortest double or fixed literal, with its quotes.
constexpr std::size_t kScalarRoom = 48;
// The longest escape sequence (\u00XX).
constexpr std::size_t kMaxEscapeSize = 6;

struct WriteError {
    char const* reason;
};

// ---- Output buffer: a raw growable byte area written through a cursor. Every write first makes room, so
// the hot paths are a compare and a copy.
//
// Each thread keeps the area of its last call for the next one, up to kRetainedCapacity: fresh pages cost
// far more than writing them, and most texts are written by the same few threads again and again. A call
// takes the area out of the thread's slot and gives it back when done, so no two calls ever share it.
constexpr std::size_t kRetainedCapacity = std::size_t{1} << 20;

struct RetainedArea {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~RetainedArea() { node_free(data); }
};
thread_local RetainedArea t_retained;

class OutputBuffer {
public:
    OutputBuffer() noexcept {
        if (t_retained.data != nullptr) {
            begin_ = t_retained.data;
            end_ = begin_ + t_retained.capacity;
            t_retained = {};
        } else {
            begin_ = static_cast<char*>(node_alloc(kInitialCapacity));
            end_ = begin_ + kInitialCapacity;
        }
        cur_ = begin_;
    }
    // Straight behind the end of the caller's text, for the pieces of a text that the caller puts together
    // itself: no thread slot, no area of its own and no copy. `finish` makes the piece part of the text;
    // without it the text is cut back to what it was.
    explicit OutputBuffer(std::string& target) noexcept : target_(&target), base_(target.size()) {
        begin_ = cur_ = end_ = nullptr;
        reach(kPieceStep);
    }
    void finish() noexcept {
        target_->resize(static_cast<std::size_t>(cur_ - begin_));
        base_ = target_->size();
    }
    ~OutputBuffer() {
        if (target_ != nullptr) {
            target_->resize(base_);
            return;
        }
        std::size_t const capacity = static_cast<std::size_t>(end_ - begin_);
        if (t_retained.data == nullptr && capacity <= kRetainedCapacity) {
            t_retained.data = begin_;
            t_retained.capacity = capacity;
        } else {
            node_free(begin_);
        }
    }
    OutputBuffer(OutputBuffer const&) = delete;
    OutputBuffer& operator=(OutputBuffer const&) = delete;

    // A cursor with at least `n` writable bytes behind it; hand it back with commit.
    char* room(std::size_t n) noexcept {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    void commit(char* cursor) noexcept { cur_ = cursor; }

    void put(char c) noexcept {
        char* p = room(1);
        *p = c;
        cur_ = p + 1;
    }
    void append(char const* data, std::size_t size) noexcept {
        char* p = room(size);
        std::memcpy(p, data, size);
        cur_ = p + size;
    }
    void append(std::string_view text) noexcept { append(text.data(), text.size()); }

    std::string_view view() const noexcept { return {begin_, static_cast<std::size_t>(cur_ - begin_)}; }

private:
    [[gnu::noinline]] void grow(std::size_t n) noexcept {
        std::size_t const used = static_cast<std::size_t>(cur_ - begin_);
        std::size_t const capacity = static_cast<std::size_t>(end_ - begin_);
        if (n > SIZE_MAX / 2 - used) node_out_of_memory();
        if (target_ != nullptr) {
            // The string's own growth keeps this linear; each step adds at most what the piece has used.
            std::size_t const piece = used - base_;
            reach(n > piece ? n : piece);
            return;
        }
        std::size_t fresh = capacity > SIZE_MAX / 4 ? SIZE_MAX / 2 : capacity * 2;
        if (fresh < used + n) fresh = used + n;
        begin_ = static_cast<char*>(node_realloc(begin_, fresh));
        cur_ = begin_ + used;
        end_ = begin_ + fresh;
    }

    // At least `n` writable bytes behind the cursor in the target string.
    void reach(std::size_t n) noexcept {
        std::size_t const used = begin_ == nullptr ? base_ : static_cast<std::size_t>(cur_ - begin_);
        std::size_t const step = n > kPieceStep ? n : kPieceStep;
        if (step > SIZE_MAX / 2 - used) node_out_of_memory();
        target_->resize(used + step);
        begin_ = target_->data();
        cur_ = begin_ + used;
        end_ = begin_ + target_->size();
    }

    char* begin_;
    char* cur_;
    char* end_;
    std::string* target_ = nullptr;
    std::size_t base_ = 0;
};

// ---- JSON strings

// The escape of each byte below 0x60 that needs one; size 0 for the bytes copied as they are.
struct Escape {
    char text[kMaxEscapeSize];
    uint8_t size;
};
constexpr std::array<Escape, 0x60> kEscapes = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<Escape, 0x60> table{};
    for (unsigned b = 0; b < 0x20; ++b) table[b] = {{'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]}, 6};
    table['\b'] = {{'\\', 'b'}, 2};
    table['\t'] = {{'\\', 't'}, 2};
    table['\n'] = {{'\\', 'n'}, 2};
    table['\f'] = {{'\\', 'f'}, 2};
    table['\r'] = {{'\\', 'r'}, 2};
    table['"'] = {{'\\', '"'}, 2};
    table['\\'] = {{'\\', '\\'}, 2};
    return table;
}();

// Bytes that end a run of plain ASCII: those that are escaped and every non-ASCII byte (validated).
constexpr std::array<bool, 256> kEndsRun = [] {
    std::array<bool, 256> table{};
    for (unsigned b = 0; b < 256; ++b) table[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
    return table;
}();

// The first byte in [p, end) that ends a plain ASCII run, or end.
inline unsigned char const* skip_plain(unsigned char const* p, unsigned char const* end) noexcept {
#if defined(__SSE2__)
    // A signed compare below 0x20 catches both the control bytes and every byte from 0x80 up.
    __m128i const space = _mm_set1_epi8(0x20);
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        __m128i const special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        int const mask = _mm_movemask_epi8(special);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Eight bytes at a time: tells only whether the word holds a special byte, which is then found below.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        uint64_t const q = x ^ (kOnes * '"');
        uint64_t const s = x ^ (kOnes * '\\');
        uint64_t const hits = (x | ((x - kOnes * 0x20) & ~x) | ((q - kOnes) & ~q) | ((s - kOnes) & ~s)) & kHighs;
        if (hits != 0) break;
        p += 8;
    }
    while (p < end && !kEndsRun[*p]) ++p;
    return p;
}

// A member name stored inline (up to 13 bytes) that is all plain ASCII, written with one load and one
// store instead of a scan; false, with nothing written, when the name needs write_string.
inline bool write_plain_inline_name(OutputBuffer& out, MemberKey const& key) noexcept {
#if defined(__SSE2__)
    static_assert(sizeof(MemberKey) == 16 && offsetof(MemberKey, inl.bytes) == 2,
                  "one 16-byte load covers the key, its name from the third byte on");
    if (key.inl.form != 0) return false;
    unsigned const size = key.inl.length - 1u;
    // The whole key, moved down two bytes so that the name starts the register.
    __m128i const name = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<__m128i const*>(&key)), 2);
    __m128i const hit =
        _mm_or_si128(_mm_cmplt_epi8(name, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(name, _mm_set1_epi8('"')), _mm_cmpeq_epi8(name, _mm_set1_epi8('\\'))));
    // The bytes past the name (its NUL and the zero fill) count as special and are masked off.
    if ((static_cast<uint32_t>(_mm_movemask_epi8(hit)) & ((uint32_t{1} << size) - 1)) != 0) return false;
    char* const p = out.room(sizeof(MemberKey) + 2);
    *p = '"';
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), name);
    p[size + 1] = '"';
    out.commit(p + size + 2);
    return true;
#else
    (void)out;
    (void)key;
    return false;
#endif
}

// The length of the well-formed UTF-8 sequence that starts with the non-ASCII byte at p, or 0. Overlong
// forms, surrogates, code points above U+10FFFF, stray continuation bytes and cut sequences are refused.
inline std::size_t utf8_sequence_size(unsigned char const* p, unsigned char const* end) noexcept {
    unsigned const b0 = p[0];
    std::size_t const available = static_cast<std::size_t>(end - p);
    auto continuation = [](unsigned b) { return (b & 0xC0) == 0x80; };
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) return available >= 2 && continuation(p[1]) ? 2 : 0;
    if (b0 < 0xF0) {
        if (available < 3) return 0;
        unsigned const lo = b0 == 0xE0 ? 0xA0 : 0x80;
        unsigned const hi = b0 == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
    }
    if (b0 < 0xF5) {
        if (available < 4) return 0;
        unsigned const lo = b0 == 0xF0 ? 0x90 : 0x80;
        unsigned const hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

enum class NulByte { EndsText, Escaped };

// Writes `size` bytes as a JSON string, copying the runs between the bytes that need an escape. Texts of
// String nodes and records end at their first NUL; member names are written whole.
template <NulByte kNul>
void write_string(OutputBuffer& out, char const* data, std::size_t size) {
    auto const* p = reinterpret_cast<unsigned char const*>(data);
    auto const* end = p + size;
    out.put('"');
    unsigned char const* run = p;
    for (;;) {
        p = skip_plain(p, end);
        if (p == end) break;
        unsigned const b = *p;
        if (b >= 0x80) {
            std::size_t const n = utf8_sequence_size(p, end);
            if (n == 0) throw WriteError{kInvalidUtf8Error};
            p += n;
            continue;
        }
        if (kNul == NulByte::EndsText && b == 0) {
            end = p;
            break;
        }
        std::size_t const run_size = static_cast<std::size_t>(p - run);
        char* cursor = out.room(run_size + kMaxEscapeSize);
        std::memcpy(cursor, run, run_size);
        cursor += run_size;
        Escape const& escape = kEscapes[b];
        std::memcpy(cursor, escape.text, kMaxEscapeSize);
        out.commit(cursor + escape.size);
        run = ++p;
    }
    std::size_t const run_size = static_cast<std::size_t>(end - run);
    char* cursor = out.room(run_size + 1);
    std::memcpy(cursor, run, run_size);
    cursor[run_size] = '"';
    out.commit(cursor + run_size + 1);
}

// ---- Numbers

template <class T>
void write_integer(OutputBuffer& out, T value) noexcept {
    char* p = out.room(kScalarRoom);
    out.commit(std::to_chars(p, p + kScalarRoom, value).ptr);
}

// Most doubles are decimals of at most 15 significant digits (measured and scaled quantities), and those
// are written without the general conversion. A double is nearer to its own value than half the distance
// between two decimals of 15 digits, so at most one such decimal reads back to it: when the nearest one
// does, it is the shortest text padded with zeros, and closer to the value than any other text of that
// length, which is what the general conversion chooses too.
//
// `magnitude` is positive, not integral, and from 1e-5 up to (not including) 1e15. The nearest 15-digit
// decimal is the integer nearest to magnitude * 10^q, q chosen so that it has 15 digits. That product is
// below 2^50, so the multiplication is off by at most 1/16 and only a product within 1/8 of a half needs
// both neighbours tried; a candidate reads back when one correctly rounded division (both operands exact)
// gives the value again. On success `digits` holds the shortest digits and `fraction_digits` how many of
// them follow the decimal point.
bool shortest_short_decimal(double magnitude, uint64_t& digits, int& fraction_digits) noexcept {
    constexpr uint64_t kLow = 100000000000000;  // the smallest integer of 15 digits
    constexpr uint64_t kHigh = 1000000000000000;
    uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    int const binary_exponent = static_cast<int>(bits >> 52) - 1023;  // magnitude is a normal number
    // 14 - floor(log10(magnitude)), or one more; corrected below by the size of the product.
    int q = 14 - (binary_exponent * 78913 >> 18);
    if (q < 0 || q > 22) return false;
    double scaled = magnitude * kExactPowersOfTen[q];
    if (scaled >= static_cast<double>(kHigh)) {
        if (--q < 0) return false;
        scaled = magnitude * kExactPowersOfTen[q];
    } else if (scaled < static_cast<double>(kLow)) {
        if (++q > 22) return false;
        scaled = magnitude * kExactPowersOfTen[q];
    }
    if (scaled < static_cast<double>(kLow) || scaled >= static_cast<double>(kHigh)) return false;
    uint64_t const whole = static_cast<uint64_t>(scaled);
    double const fraction = scaled - static_cast<double>(whole);
    uint64_t candidate = whole + (fraction > 0.5 ? 1 : 0);
    double const power = kExactPowersOfTen[q];
    if (static_cast<double>(candidate) / power != magnitude) {
        if (fraction <= 0.375 || fraction >= 0.625) return false;
        candidate = candidate == whole ? whole + 1 : whole;
        if (static_cast<double>(candidate) / power != magnitude) return false;
    }
    int zeros = 0;
    if (candidate % 100000000 == 0) {
        candidate /= 100000000;
        zeros += 8;
    }
    if (candidate % 10000 == 0) {
        candidate /= 10000;
        zeros += 4;
    }
    if (candidate % 100 == 0) {
        candidate /= 100;
        zeros += 2;
    }
    if (candidate % 10 == 0) {
        candidate /= 10;
        zeros += 1;
    }
    digits = candidate;
    fraction_digits = q - zeros;
    return fraction_digits > 0;
}

// The shortest text that reads back to the same double. Integral values keep ".0"; magnitudes from 1e-5 up
// to (not including) 1e16 are written plainly, all others as mantissa and exponent ("1e16", "1.5e-7").
void write_double(OutputBuffer& out, double value) noexcept {
    if (!std::isfinite(value)) {
        out.append(std::isnan(value) ? kQuotedNaNText : value > 0 ? kQuotedInfinityText : kQuotedMinusInfinityText);
        return;
    }
    char* p = out.room(kScalarRoom);
    if (std::signbit(value)) *p++ = '-';
    if (value == 0) {
        std::memcpy(p, "0.0", 3);
        out.commit(p + 3);
        return;
    }
    // Below 2^53 every integer is exact and its neighbours lie at most 1 away, so its own digits are the
    // shortest form; values like these are common and the integer conversion is much cheaper.
    double const magnitude = std::fabs(value);
    if (magnitude < 9007199254740992.0 && magnitude == std::trunc(magnitude)) {
        p = std::to_chars(p, p + kScalarRoom - 4, static_cast<int64_t>(magnitude)).ptr;
        std::memcpy(p, ".0", 2);
        out.commit(p + 2);
        return;
    }
    uint64_t fraction_value;
    int fraction_digits;
    if (magnitude >= 1e-5 && magnitude < 1e15 && shortest_short_decimal(magnitude, fraction_value, fraction_digits)) {
        char text[24];
        int const count = static_cast<int>(std::to_chars(text, text + sizeof text, fraction_value).ptr - text);
        int const whole = count - fraction_digits;
        if (whole > 0) {
            std::memcpy(p, text, static_cast<std::size_t>(whole));
            p += whole;
            *p++ = '.';
            std::memcpy(p, text + whole, static_cast<std::size_t>(fraction_digits));
            p += fraction_digits;
        } else {
            std::memcpy(p, "0.", 2);
            p += 2;
            std::memset(p, '0', static_cast<std::size_t>(-whole));
            p += -whole;
            std::memcpy(p, text, static_cast<std::size_t>(count));
            p += count;
        }
        out.commit(p);
        return;
    }
    // The shortest digits come from the scientific form d[.ddd]e±XX, which is then laid out anew.
    char sci[kScalarRoom];
    char const* const sci_end = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific).ptr;
    char digits[24];
    int count = 0;
    char const* s = sci;
    digits[count++] = *s++;
    if (*s == '.') {
        for (++s; *s != 'e'; ++s) digits[count++] = *s;
    }
    ++s;  // 'e'
    bool const negative_exponent = *s == '-';
    ++s;  // sign
    int exponent = 0;
    std::from_chars(s, sci_end, exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            int const whole = exponent + 1;
            if (count <= whole) {
                std::memcpy(p, digits, static_cast<std::size_t>(count));
                p += count;
                std::memset(p, '0', static_cast<std::size_t>(whole - count));
                p += whole - count;
                std::memcpy(p, ".0", 2);
                p += 2;
            } else {
                std::memcpy(p, digits, static_cast<std::size_t>(whole));
                p += whole;
                *p++ = '.';
                std::memcpy(p, digits + whole, static_cast<std::size_t>(count - whole));
                p += count - whole;
            }
        } else {
            int const zeros = -exponent - 1;
            std::memcpy(p, "0.", 2);
            p += 2;
            std::memset(p, '0', static_cast<std::size_t>(zeros));
            p += zeros;
            std::memcpy(p, digits, static_cast<std::size_t>(count));
            p += count;
        }
    } else {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(count - 1));
            p += count - 1;
        }
        *p++ = 'e';
        if (exponent < 0) *p++ = '-';
        p = std::to_chars(p, p + 8, exponent < 0 ? -exponent : exponent).ptr;
    }
    out.commit(p);
}

// ---- Node readers that check the storage kind as well as the type code, so that a node whose two fields
// disagree is written as the empty value of its type instead of being misread.

inline std::string_view stored_text(ValueNode const* node) noexcept {
    if (node->storage != StorageKind::Bytes || node->bytes.length == 0) return {kEmptyText, 0};
    return {reinterpret_cast<char const*>(node->bytes.data), static_cast<std::size_t>(node->bytes.length - 1)};
}

inline std::string_view record_field_text(RecordText const& text) noexcept {
    if (text.data == nullptr || text.length == 0) return {kEmptyText, 0};
    return {text.data, static_cast<std::size_t>(text.length - 1)};
}

inline int64_t stored_count(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Int64 ? node->i64 : 0;
}

// The empty record of each kind, for a record type code over another storage kind.
ValueNode const& empty_record(ValueType type) noexcept {
    struct EmptyRecords {
        ValueNode alarm, message, event;
        EmptyRecords() noexcept {
            node_init(&alarm);
            node_init(&message);
            node_init(&event);
            value_set_type(&alarm, ValueType::Alarm);
            value_set_type(&message, ValueType::Message);
            value_set_type(&event, ValueType::Event);
        }
    };
    static EmptyRecords const records;
    return type == ValueType::Alarm ? records.alarm : type == ValueType::Message ? records.message : records.event;
}

// ---- The writer of one call. The pretty and compact layouts differ only in the separators, so the layout
// is a template parameter and the compact hot path carries no layout test.
template <bool kPretty>
class Writer {
public:
    explicit Writer(bool int64_as_binary) noexcept : int64_as_binary_(int64_as_binary) {}
    Writer(bool int64_as_binary, std::string& target) noexcept : out_(target), int64_as_binary_(int64_as_binary) {}
    void finish() noexcept { out_.finish(); }

    // `depth` is the level the node stands at inside a larger text, so that the nesting limit counts from
    // that text's root.
    void write_root(ValueNode const* node, unsigned depth = 0) {
        if (node == nullptr) {
            out_.append("null");
            return;
        }
        write_node(node, depth);
    }

    void write_text(std::string_view text) { write_string<NulByte::EndsText>(out_, text.data(), text.size()); }
    void write_raw(std::string_view text) noexcept { out_.append(text); }
    void write_number(double value) noexcept { write_double(out_, value); }
    void write_number(int64_t value) noexcept { write_integer(out_, value); }
    void write_number(uint64_t value) noexcept { write_integer(out_, value); }

    std::string_view text() const noexcept { return out_.view(); }

private:
    void write_node(ValueNode const* node, unsigned depth) {
        if (depth > kJsonMaxDepth) throw WriteError{kNestingLimitError};
        switch (node->type_code) {
        case kCodeBool:
            if (node->storage == StorageKind::Bool && node->boolean != 0) {
                out_.append("true", 4);
            } else {
                out_.append("false", 5);
            }
            return;
        case kCodeInt: write_integer(out_, node->storage == StorageKind::Int32 ? node->i32 : 0); return;
        case kCodeUInt32: write_integer(out_, node->storage == StorageKind::UInt32 ? node->u32 : 0u); return;
        case kCodeInt64: {
            int64_t const value = stored_count(node);
            if (int64_as_binary_) {
                write_binary_integer(static_cast<uint64_t>(value));
            } else {
                write_integer(out_, value);
            }
            return;
        }
        case kCodeUInt64: {
            uint64_t const value = node->storage == StorageKind::UInt64 ? node->u64 : 0;
            if (int64_as_binary_) {
                write_binary_integer(value);
            } else {
                write_integer(out_, value);
            }
            return;
        }
        case kCodeDouble: write_double(out_, node->storage == StorageKind::Double ? node->dbl : 0.0); return;
        case kCodeString:
        case kCodeAny: {
            std::string_view const text = stored_text(node);
            write_string<NulByte::EndsText>(out_, text.data(), text.size());
            return;
        }
        case kCodeBinary: write_binary(node); return;
        case kCodeDateTime: write_datetime(stored_count(node)); return;
        case kCodeTimespan: write_quoted(timespan_to_text(stored_count(node)).view()); return;
        case kCodeVector: write_vector(node, depth); return;
        case kCodeMap:
        case kCodeStruct: write_map(node, depth); return;
        case kCodeAlarm:
            write_alarm(node->storage == StorageKind::AlarmRecord ? *node->alarm
                                                                  : *empty_record(ValueType::Alarm).alarm,
                        depth);
            return;
        case kCodeMessage:
            write_message(node->storage == StorageKind::MessageRecord ? *node->message
                                                                      : *empty_record(ValueType::Message).message,
                          depth);
            return;
        case kCodeEvent:
            write_event(node->storage == StorageKind::EventRecord ? *node->event
                                                                  : *empty_record(ValueType::Event).event,
                        depth);
            return;
        case kCodeNull:
        default: out_.append("null", 4); return;
        }
    }

    // ---- Layout

    void open(char bracket) noexcept {
        out_.put(bracket);
        if constexpr (kPretty) ++level_;
    }

    void close(char bracket) noexcept {
        if constexpr (kPretty) {
            --level_;
            std::size_t const indent = level_ * kIndentWidth;
            char* p = out_.room(indent + 2);
            *p++ = '\n';
            std::memset(p, ' ', indent);
            p[indent] = bracket;
            out_.commit(p + indent + 1);
        } else {
            out_.put(bracket);
        }
    }

    // What goes before an element or member: a comma for all but the first, and in the pretty layout a line
    // feed and the indentation.
    void item(bool first) noexcept {
        if constexpr (kPretty) {
            std::size_t const indent = level_ * kIndentWidth;
            char* p = out_.room(indent + 2);
            if (!first) *p++ = ',';
            *p++ = '\n';
            std::memset(p, ' ', indent);
            out_.commit(p + indent);
        } else {
            if (!first) out_.put(',');
        }
    }

    void name_separator() noexcept {
        if constexpr (kPretty) {
            out_.append(": ", 2);
        } else {
            out_.put(':');
        }
    }

    // A member whose name is one of the fixed ASCII names above.
    void fixed_member(std::string_view name, bool first = false) noexcept {
        item(first);
        char* p = out_.room(name.size() + 4);
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        out_.commit(p);
        name_separator();
    }

    // ---- Scalars

    void write_quoted(std::string_view text) noexcept {
        char* p = out_.room(text.size() + 2);
        *p++ = '"';
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '"';
        out_.commit(p);
    }

    void write_datetime(int64_t nanoseconds) noexcept { write_quoted(datetime_to_text(nanoseconds).view()); }

    // A 64-bit integer as the base64 text of its eight bytes, least significant first, whatever the host.
    void write_binary_integer(uint64_t value) {
        uint8_t bytes[8];
        for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        scratch_.clear();
        base64_encode(bytes, sizeof bytes, scratch_);
        write_quoted(scratch_);
    }

    void write_binary(ValueNode const* node) {
        scratch_.clear();
        if (node->storage == StorageKind::Bytes && node->bytes.length != 0) {
            base64_encode(node->bytes.data, static_cast<std::size_t>(node->bytes.length), scratch_);
        }
        write_quoted(scratch_);
    }

    // ---- Containers

    void write_vector(ValueNode const* node, unsigned depth) {
        uint64_t const count = node->storage == StorageKind::Vector ? node->vec.count : 0;
        if (count == 0) {
            out_.append("[]", 2);
            return;
        }
        open('[');
        ValueNode const* elements = node->vec.elements;
        for (uint64_t i = 0; i < count; ++i) {
            item(i == 0);
            write_node(&elements[i], depth + 1);
        }
        close(']');
    }

    void write_map(ValueNode const* node, unsigned depth) {
        uint64_t const count = node->storage == StorageKind::Map ? node->map.count : 0;
        if (count == 0) {
            out_.append("{}", 2);
            return;
        }
        open('{');
        MapMember* const* members = node->map.members;
        for (uint64_t i = 0; i < count; ++i) {
            MapMember const* member = members[i];
            item(i == 0);
            if (!write_plain_inline_name(out_, member->key)) {
                std::string_view const name = key_text(member->key);
                write_string<NulByte::Escaped>(out_, name.data(), name.size());
            }
            name_separator();
            write_node(&member->value, depth + 1);
        }
        close('}');
    }

    // ---- Records: members in ascending name order, nested nodes one level down.

    void write_text_member(std::string_view name, RecordText const& text, bool first = false) {
        fixed_member(name, first);
        std::string_view const value = record_field_text(text);
        write_string<NulByte::EndsText>(out_, value.data(), value.size());
    }

    void write_integer_member(std::string_view name, int32_t value) noexcept {
        fixed_member(name);
        write_integer(out_, value);
    }

    void write_time_member(std::string_view name, int64_t nanoseconds, bool zero_is_null) noexcept {
        fixed_member(name);
        if (zero_is_null && nanoseconds == 0) {
            out_.append("null", 4);
        } else {
            write_datetime(nanoseconds);
        }
    }

    void write_alarm(AlarmRecord const& alarm, unsigned depth) {
        open('{');
        fixed_member(kMemberAlarmState, true);
        write_integer(out_, alarm.alarm_state);
        write_integer_member(kMemberConfirmationState, alarm.confirmation_state);
        write_text_member(kMemberDomain, alarm.domain);
        write_integer_member(kMemberId, alarm.id);
        fixed_member(kMemberIsActive);
        if (alarm.active != 0) {
            out_.append("true", 4);
        } else {
            out_.append("false", 5);
        }
        write_text_member(kMemberName, alarm.name);
        if (alarm.params.type_code != kCodeNull) {
            fixed_member(kMemberParameters);
            write_node(&alarm.params, depth + 1);
        }
        write_integer_member(kMemberSeverity, alarm.severity);
        write_time_member(kMemberTimeCleared, alarm.time_cleared, true);
        write_time_member(kMemberTimeConfirmed, alarm.time_confirmed, true);
        write_time_member(kMemberTimeRaised, alarm.time_raised, false);
        close('}');
    }

    void write_message(MessageRecord const& message, unsigned depth) {
        open('{');
        write_text_member(kMemberDomain, message.domain, true);
        write_text_member(kMemberName, message.name);
        if (message.params.type_code != kCodeNull) {
            fixed_member(kMemberParameters);
            write_node(&message.params, depth + 1);
        }
        write_integer_member(kMemberSeverity, message.severity);
        write_time_member(kMemberTimeRaised, message.time_raised, false);
        close('}');
    }

    void write_event(EventRecord const& event, unsigned depth) {
        open('{');
        write_text_member(kMemberDomain, event.domain, true);
        write_text_member(kMemberName, event.name);
        if (event.payload.type_code != kCodeNull) {
            fixed_member(kMemberPayload);
            write_node(&event.payload, depth + 1);
            int const payload_type = event.payload.type_code == kCodeMessage ? kPayloadMessage
                                     : event.payload.type_code == kCodeAlarm ? kPayloadAlarm
                                                                             : kPayloadOther;
            write_integer_member(kMemberPayloadType, payload_type);
        }
        ValueNode const* session = &event.session;
        bool const session_is_map = session->type_code == kCodeMap || session->type_code == kCodeStruct;
        if (int64_as_binary_) {
            fixed_member(kMemberSessionId);
            ValueNode const* id = session_is_map ? map_lookup(session, kMemberId) : nullptr;
            if (id != nullptr && id->type_code != kCodeNull) {
                write_node(id, depth + 1);
            } else {
                out_.append("\"\"", 2);
            }
        } else {
            fixed_member(kMemberSession);
            if (session_is_map) {
                write_node(session, depth + 1);
            } else {
                write_default_session();
            }
        }
        write_time_member(kMemberTimeReceived, event.time_received, false);
        close('}');
    }

    // The session of an event that has none: no endpoint, no id, the default locale, no socket, no user.
    void write_default_session() noexcept {
        open('{');
        fixed_member(kMemberEndpointInfo, true);
        out_.put('0');
        fixed_member(kMemberId);
        out_.append("\"\"", 2);
        fixed_member(kMemberLocale);
        write_quoted(std::string_view(kDefaultLocale));
        fixed_member(kMemberSocketId);
        out_.put('0');
        fixed_member(kMemberUser);
        out_.append("\"\"", 2);
        close('}');
    }

    OutputBuffer out_;
    std::string scratch_;  // base64 texts, reused so that binaries cost no allocation each
    std::size_t level_ = 0;
    bool int64_as_binary_;
};

template <bool kPretty>
void encode_into(ValueNode const* node, bool int64_as_binary, std::string& out) {
    Writer<kPretty> writer(int64_as_binary);
    writer.write_root(node);
    out.assign(writer.text());
}

}  // namespace

// The compact writer behind the pieces of one text.
struct JsonPieces::State {
    explicit State(std::string& out) noexcept : writer(false, out) {}
    Writer<false> writer;
    bool failed = false;
};

JsonPieces::JsonPieces(std::string& out) noexcept : state_(new State(out)) {}

JsonPieces::~JsonPieces() { delete state_; }

void JsonPieces::raw(std::string_view text) noexcept { state_->writer.write_raw(text); }

void JsonPieces::string(std::string_view text) noexcept {
    if (state_->failed) return;
    try {
        state_->writer.write_text(text);
    } catch (WriteError const&) {
        state_->failed = true;
    }
}

void JsonPieces::node(ValueNode const* node, unsigned depth) noexcept {
    if (state_->failed) return;
    try {
        state_->writer.write_root(node, depth);
    } catch (WriteError const&) {
        state_->failed = true;
    }
}

void JsonPieces::number(double value) noexcept { state_->writer.write_number(value); }

void JsonPieces::integer(int64_t value) noexcept { state_->writer.write_number(value); }

void JsonPieces::integer(uint64_t value) noexcept { state_->writer.write_number(value); }

bool JsonPieces::failed() const noexcept { return state_->failed; }

ErrorValue JsonPieces::finish() noexcept {
    if (state_->failed) return ErrorValue::ENCODE;
    state_->writer.finish();
    return ErrorValue::SUCCESS;
}

ErrorValue json_encode(ValueNode const* node, uint32_t flags, std::string& out) {
    out.clear();
    if ((flags & ~kKnownFlags) != 0) return ErrorValue::INVALID_PARAMETER;
    bool const int64_as_binary = (flags & kJsonInt64AsBinary) != 0;
    try {
        if ((flags & kJsonPretty) != 0) {
            encode_into<true>(node, int64_as_binary, out);
        } else {
            encode_into<false>(node, int64_as_binary, out);
        }
    } catch (WriteError const&) {
        out.clear();
        return ErrorValue::ENCODE;
    }
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv::Detail
