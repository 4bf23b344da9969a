/*
 * Pins down two Base64 decoders with different tolerance and the encoders that feed them. The
 * standard decoder is strict and answers malformed text with an empty vector; the URL decoder
 * takes either alphabet and missing padding, and a checked variant throws instead. Since an empty
 * result may also mean empty input, callers of the unchecked decoders cannot tell the two apart.
 * The round trips run over many lengths, so all three remainders of a division by 3 occur.
 */
#include "Helper/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace OrvixSrv::Encoding {
namespace {

std::vector<uint8_t> bytes_of(std::string const& text) { return {text.begin(), text.end()}; }

TEST(Base64, encode_pads_to_groups_of_four) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The bytes FB FF split into the six-bit values 62, 63 and 60, which gives "+/8=" and so
    // reaches both special characters. The s suffix keeps the zero bytes, which would otherwise
    // end the text.
    Case const cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"\xfb\xff", "+/8="},
        {"\0\0\0"s, "AAAA"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64_encode(bytes_of(c.bytes)), c.expected);
        auto const bytes = bytes_of(c.bytes);
        // For the empty case the pointers may both be null, and the pointer overload has to accept
        // that.
        EXPECT_EQ(base64_encode(bytes.data(), bytes.data() + bytes.size()), c.expected);
    }
}

TEST(Base64, decode_round_trips_every_length) {
    std::vector<uint8_t> bytes;
    for (int length = 0; length < 64; ++length) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
        // Appended after the check, so length 0 is tested too. The cast wraps the value to one
        // byte: length 2 gives 274, stored as 18.
        bytes.push_back(static_cast<uint8_t>(length * 37 + 200));
    }
}

TEST(Base64, malformed_input_gives_nothing_at_all) {
    // The list covers wrong padding, padding in the middle, white space, the URL alphabet and zero
    // bytes. One bad character voids the whole text; no decoded prefix is returned.
    std::string const malformed[] = {
        "",     "YQ=",  "Y===", "YQ==YQ==", "YQ=a", "YQ==\n",   "YWJj\nYWJj", "YW Jj",
        "YWJ-", "YWJ_", "=QQQ", "Y=Q=",     "====", "YWJj====", "YWJjZA=\0"s, "\0\0\0\0"s,
    };
    for (auto const& text : malformed) {
        EXPECT_TRUE(base64_decode(text).empty()) << testing::PrintToString(text);
    }
}

TEST(Base64, decode_ignores_unused_low_bits) {
    EXPECT_EQ(base64_decode("YQ=="), bytes_of("a"));
    // Q is 16 and R is 17, so they differ in the lowest bit. With two padding signs the low four
    // bits of the second character are dropped, and both texts give "a". In "YWJ=" the low two
    // bits of J are dropped.
    EXPECT_EQ(base64_decode("YR=="), bytes_of("a"));
    EXPECT_EQ(base64_decode("YWJ="), bytes_of("ab"));
    EXPECT_EQ(base64_decode("+/8="), (std::vector<uint8_t>{0xFB, 0xFF}));
}

TEST(Base64Url, encode_uses_url_alphabet_without_padding) {
    EXPECT_EQ(base64url_encode({0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64url_encode(bytes_of("a")), "YQ");
    EXPECT_EQ(base64url_encode(bytes_of("abc")), "YWJj");
    EXPECT_EQ(base64url_encode({}), "");
}

TEST(Base64Url, decode_accepts_missing_padding_and_standard_alphabet) {
    struct Case {
        std::string text;
        std::vector<uint8_t> expected;
    };
    // "YQ=" passes here but not in the strict decoder. A single leftover character carries six
    // bits, too few for a byte, so "Y" gives nothing and "YWJjZ" loses even its complete first
    // group.
    Case const cases[] = {
        {"-_8", {0xFB, 0xFF}},
        {"+/8=", {0xFB, 0xFF}},
        {"YQ", {'a'}},
        {"YQ==", {'a'}},
        {"YQ=", {'a'}},
        {"YWJj", {'a', 'b', 'c'}},
        {"Y", {}},
        {"YWJjZ", {}},
        {"", {}},
        {"YQ.", {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64url_decode(c.text), c.expected) << c.text;
    }
    std::vector<uint8_t> bytes;
    for (int length = 0; length < 40; ++length) {
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << length;
        bytes.push_back(static_cast<uint8_t>(255 - length * 11));
    }
}

TEST(Base64Url, checked_decode_throws_only_for_non_empty_garbage) {
    EXPECT_EQ(base64url_decode_text("eyJhbGciOiJIUzI1NiJ9"), "{\"alg\":\"HS256\"}");
    EXPECT_EQ(base64url_decode_checked("eyJhbGciOiJIUzI1NiJ9"), "{\"alg\":\"HS256\"}");
    EXPECT_EQ(base64url_decode_checked(""), "");
    // "Y" fails by its length and "a b" by a character, yet both must give the same message.
    for (std::string const text : {"Y", "Y!==", "a b"}) {
        try {
            base64url_decode_checked(text);
            ADD_FAILURE() << "no exception for " << text;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Invalid base64url encoding.");
        }
    }
}

}  // namespace
}  // namespace OrvixSrv::Encoding
