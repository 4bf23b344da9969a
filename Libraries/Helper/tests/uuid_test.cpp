#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "Helper/hex_pair.h"
#include "Helper/uuid.h"

namespace OrvixSrv {
namespace {

std::vector<uint8_t> counting_bytes(std::size_t count) {
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

TEST(UuidTest, from_bytes_reads_the_layout_or_network_order) {
    EXPECT_EQ(Uuid::to_string(Uuid::from_bytes(counting_bytes(16), false), false),
              "03020100-0504-0706-0809-0A0B0C0D0E0F");
    EXPECT_EQ(Uuid::to_string(Uuid::from_bytes(counting_bytes(17), true), true),
              "{00010203-0405-0607-0809-0A0B0C0D0E0F}");
}

TEST(UuidTest, from_bytes_refuses_fewer_than_sixteen_bytes) {
    try {
        Uuid::from_bytes(counting_bytes(15), true);
        FAIL() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "not enough bytes to construct a UUID");
    }
}

TEST(UuidTest, parse_accepts_only_the_text_form) {
    struct Case {
        char const* text;
        bool braces_allowed;
        char const* written;  // nullptr when the text must be refused
    };
    Case const cases[] = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", false, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {"00112233-4455-6677-8899-aabbccddeeff", false, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}", true, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true, "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}", false, nullptr},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF", true, nullptr},
        {"00112233-4455-6677-8899-AABBCCDDEEFF}", true, nullptr},
        {"0011223-34455-6677-8899-AABBCCDDEEFF", false, nullptr},
        {"00112233-4455-6677-88994AABBCCDDEEFF", false, nullptr},
        {"00112233+4455-6677-8899-AABBCCDDEEFF", false, nullptr},
        {"00112233-4455-6677-8899-AABBCCDDEEFG", false, nullptr},
        {"00112233-4455-6677-8899-AABBCCDDEEF", false, nullptr},
        {"00112233-4455-6677-8899-AABBCCDDEEFF0", false, nullptr},
        {"001122334455667788990AABBCCDDEEFF000", false, nullptr},
        {"", true, nullptr},
        {"{}", true, nullptr},
        {"{", true, nullptr},
    };
    for (Case const& c : cases) {
        std::optional<Uuid> const parsed = Uuid::parse(c.text, c.braces_allowed);
        if (c.written == nullptr) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(Uuid::to_string(*parsed, false), c.written) << c.text;
        }
    }
}

TEST(UuidTest, parse_assembles_the_integers_most_significant_pair_first) {
    std::optional<Uuid> const parsed = Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF", false);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->data1, 0x00112233u);
    EXPECT_EQ(parsed->data2, 0x4455u);
    EXPECT_EQ(parsed->data3, 0x6677u);
    EXPECT_EQ(parsed->data4[0], 0x88u);
    EXPECT_EQ(parsed->data4[7], 0xFFu);
}

TEST(UuidTest, generated_texts_are_upper_case_and_differ) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string const text = generate_uuid();
        std::optional<Uuid> const parsed = Uuid::parse(text, false);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(Uuid::to_string(*parsed, false), text);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(HexPairTest, decodes_either_case_and_leaves_the_byte_on_failure) {
    struct Case {
        char high;
        char low;
        int value;  // -1 when refused
    };
    Case const cases[] = {
        {'0', '0', 0x00}, {'9', 'f', 0x9F}, {'A', 'b', 0xAB}, {'F', 'F', 0xFF},
        {'g', '0', -1},   {'0', 'G', -1},   {' ', '1', -1},   {'0', '\0', -1},
    };
    for (Case const& c : cases) {
        uint8_t out = 0x5A;
        EXPECT_EQ(decode_hex_pair(c.high, c.low, out), c.value >= 0) << c.high << c.low;
        EXPECT_EQ(out, c.value >= 0 ? c.value : 0x5A) << c.high << c.low;
    }
}

}  // namespace
}  // namespace OrvixSrv
