/*
 * Checks the conversions between UTF-8, UTF-16 and Windows-1252, and the strict UTF-8 test. Most
 * tests walk a table of inputs and expected outputs, written as byte escapes so that the source
 * file's own encoding plays no part. Together they fix what happens to input that cannot be
 * converted: decoding UTF-8 and encoding UTF-16 put in a replacement character, while the
 * Windows-1252 conversions drop it.
 */
#include "Helper/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace OrvixSrv::Encoding {
namespace {

// In UTF-8 this character is EF BF BD, the form in which the encoding tests expect it.
constexpr char16_t kFffd = u'\uFFFD';

TEST(Utf8Decode, to_wide_stops_at_nul_and_decode_utf8_keeps_it) {
    // The s suffix keeps the length of the literal; as a plain C string it would end at the NUL.
    std::string const text = "a\0b"s;
    EXPECT_EQ(to_wide(text), u"a");
    EXPECT_EQ(decode_utf8(text), u"a\0b"s);
    // A view cut before its NUL is not read past its end.
    std::string const longer = "abcdef";
    // The view has no NUL within its three characters, so its length has to end the reading;
    // otherwise "def" would follow.
    EXPECT_EQ(to_wide(std::string_view(longer).substr(0, 3)), u"abc");
}

TEST(Utf8Decode, every_undecodable_byte_becomes_one_replacement) {
    struct Case {
        std::string bytes;
        std::u16string expected;
    };
    // Replacements count bytes, not sequences: E2 82 before "A" gives two, because decoding
    // resumes at the byte after the one that failed. F0 9F 98 80 is U+1F600; less 0x10000 that is
    // 0xF600, which splits into D83D and DE00. Some literals are split because a hex escape takes
    // in every hex digit that follows it, so "\xff" and "a" cannot be written as one.
    Case const cases[] = {
        {"\xff"
         "a",
         {kFffd, u'a'}},
        {"\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
        {"x\xc3", {u'x', kFffd}},
        {"\xe2\x82"
         "A",
         {kFffd, kFffd, u'A'}},
        {"\xe2\x82\xac", {0x20AC}},
        {"\xc3\xa4\x80", {0x00E4, kFffd}},
        {"\xfe\xff", {kFffd, kFffd}},
        // Overlong forms, encoded surrogates and values above U+10FFFF are not decoded.
        {"\xc0\x80", {kFffd, kFffd}},
        {"\xed\xa0\x80", {kFffd, kFffd, kFffd}},
        {"\xf4\x90\x80\x80", {kFffd, kFffd, kFffd, kFffd}},
        {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
        {"", {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(decode_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
    // The caller can choose another replacement unit.
    EXPECT_EQ(decode_utf8("\xff"
                          "a",
                          u'?'),
              u"?a");
}

TEST(Utf16Encode, surrogate_pairs_and_unpaired_surrogates) {
    EXPECT_EQ(to_utf8(std::u16string{0xD83D, 0xDE00}), "\xf0\x9f\x98\x80");
    EXPECT_EQ(to_utf8(u""), "");
    EXPECT_EQ(to_utf8(u"a\u00e4\u20ac"), "a\xc3\xa4\xe2\x82\xac");
    EXPECT_EQ(to_utf8(u"a\0b"s), "a\0b"s);
    // An unpaired high surrogate is replaced alone; the "x" after it is kept and not consumed as
    // its partner.
    EXPECT_EQ(to_utf8(std::u16string{0xD83D, u'x'}), "\xef\xbf\xbdx");
    // In the wrong order the two halves form no pair, so each one is replaced.
    EXPECT_EQ(to_utf8(std::u16string{0xDE00, 0xD83D}), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(to_utf8(std::u16string{u'a', 0xD83D}), "a\xef\xbf\xbd");
}

TEST(Utf16Encode, round_trips_every_scalar_value_class) {
    // Apart from "A", these are the edges of the UTF-8 lengths: U+007F, U+0080, U+07FF, U+0800,
    // U+FFFF, U+10000 and U+10FFFF.
    std::string const text = "A\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
    EXPECT_EQ(to_utf8(decode_utf8(text)), text);
}

TEST(Cp1252, bytes_to_utf8) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Bytes from A0 up equal their code points, whereas 80 stands for U+20AC. The five bytes
    // without a character, 81, 8D, 8F, 90 and 9D, vanish without a replacement.
    Case const cases[] = {
        {"\x80", "\xe2\x82\xac"},
        {"\x81", ""},
        {"\xe4", "\xc3\xa4"},
        {"\x99", "\xe2\x84\xa2"},
        {"\x9f", "\xc5\xb8"},
        {"\xa0\xff", "\xc2\xa0\xc3\xbf"},
        {"a\x8d\x8f\x90\x9d"
         "b",
         "ab"},
        {"a\0b"s, "a\0b"s},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(cp1252_to_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(Cp1252, utf8_is_kept_and_anything_else_is_read_as_the_code_page) {
    // Text that is valid UTF-8 must come back unchanged; converting it again would encode it
    // twice.
    EXPECT_EQ(utf8_or_cp1252("Gr\xc3\xb6\xc3\x9f"
                             "e"),
              "Gr\xc3\xb6\xc3\x9f"
              "e");
    // F6 DF is not valid UTF-8, so the bytes are read as Windows-1252, and F6 becomes C3 B6.
    EXPECT_EQ(utf8_or_cp1252("Gr\xf6\xdf"
                             "e"),
              "Gr\xc3\xb6\xc3\x9f"
              "e");
    EXPECT_EQ(utf8_or_cp1252(""), "");
}

TEST(Cp1252, every_assigned_byte_maps_back_to_itself) {
    for (int byte = 0; byte < 256; ++byte) {
        std::string const utf8 = cp1252_to_utf8(std::string(1, static_cast<char>(byte)));
        bool const unassigned = byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
        if (unassigned) {
            EXPECT_EQ(utf8, "") << byte;
            continue;
        }
        EXPECT_EQ(utf8_to_cp1252(utf8), std::string(1, static_cast<char>(byte))) << byte;
    }
}

TEST(Cp1252, units_without_a_byte) {
    EXPECT_EQ(cp1252_byte(u'\u20ac'), 0x80);
    EXPECT_EQ(cp1252_byte(u'\u2122'), 0x99);
    EXPECT_EQ(cp1252_byte(u'\u00ff'), 0xFF);
    // U+0080 and U+009F have no byte although bytes 80 and 9F are assigned: those stand for U+20AC
    // and U+0178.
    for (char16_t unit : {char16_t{0x80}, char16_t{0x9F}, char16_t{0x100}, char16_t{0xD83D}, char16_t{0xDE00},
                          char16_t{0x4E2D}, char16_t{0xFFFD}}) {
        EXPECT_FALSE(cp1252_byte(unit).has_value()) << int(unit);
    }
    EXPECT_EQ(utf8_to_cp1252("\xe2\x82\xac"), "\x80");
    EXPECT_EQ(utf8_to_cp1252("\xc3\xa4"), "\xe4");
    EXPECT_EQ(utf8_to_cp1252("a\xe4\xb8\xad"
                             "b"),
              "ab");
    // Both the character beyond the code page and the undecodable FF are dropped.
    EXPECT_EQ(utf8_to_cp1252("a\xf0\x9f\x98\x80\xff"
                             "b"),
              "ab");
}

TEST(Utf8Check, strict_well_formedness) {
    struct Case {
        std::string bytes;
        bool expected;
    };
    // ED 9F BF and EE 80 80 are U+D7FF and U+E000, the neighbours of the surrogate range. E0 9F BF
    // and F0 8F BF BF are overlong by one byte.
    Case const cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"\xed\x9f\xbf", true},
        {"\xee\x80\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\x80", false},
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},
        {"\xe2\x82", false},
        {"a\xe2\x82"
         "b",
         false},
        {"\xfe", false},
    };
    for (auto const& c : cases) {
        // The C string and byte vector overloads must give the same verdict.
        EXPECT_EQ(is_valid_utf8(c.bytes.c_str()), c.expected) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())), c.expected)
            << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8Check, byte_vector_test_ends_at_the_first_nul) {
    // FF would be invalid anywhere, but it lies behind the NUL and is not examined.
    EXPECT_TRUE(is_valid_utf8(std::vector<uint8_t>{'a', 0, 0xFF}));
    // The NUL cuts the sequence begun by E2 short, so the text before it is already invalid.
    EXPECT_FALSE(is_valid_utf8(std::vector<uint8_t>{0xE2, 0, 0xAC}));
    EXPECT_TRUE(is_valid_utf8(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace OrvixSrv::Encoding
