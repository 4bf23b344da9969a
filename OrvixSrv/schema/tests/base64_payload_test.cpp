// Binary payloads carried as base64 text: reading into a container, writing from bytes, and the failures
// that must leave the container as it was.

#include "values/base64_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace OrvixSrv {
namespace {

// Copies the viewed bytes out, so the result no longer depends on the container's storage.
std::vector<uint8_t> bytes_of(File::BinaryManaged const& container) {
    BinaryView const view = container.buffer();
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

void fill(File::BinaryManaged& container, std::vector<uint8_t> const& bytes) {
    container.assign(bytes.data(), bytes.size());
}

// The four characters carry the 6-bit values 0, 0, 4 and 2, which join to 24 bits and split into
// the bytes 0, 1 and 2.
TEST(Base64Payload, reads_base64_text_into_the_container) {
    File::BinaryManaged container;
    ResultPair result = read_base64_binary(Value("AAEC"), container, "payload");
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(bytes_of(container), (std::vector<uint8_t>{0, 1, 2}));

    // Empty text is a valid payload: it replaces the three bytes from the first read with none.
    result = read_base64_binary(Value(""), container, "payload");
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(container.size(), 0u);
}

TEST(Base64Payload, refused_input_keeps_the_container) {
    struct Case {
        char const* label;
        Value value;
        ErrorValue result;
        char const* text;
    };
    // "AAECA" has five characters, while "A*==" has a fitting length and fails on its characters.
    // Bad text is reported with a sentence around the path, a value of the wrong type with the
    // bare path.
    Case const cases[] = {
        {"length not a multiple of four", Value("AAECA"), ErrorValue::INVALID_PARAMETER,
         "Invalid base64 data at msg.data"},
        {"not base64", Value("A*=="), ErrorValue::INVALID_PARAMETER, "Invalid base64 data at msg.data"},
        {"an Int", Value(5), ErrorValue::TYPE_MISMATCH, "msg.data"},
        {"Null", Value(), ErrorValue::TYPE_MISMATCH, "msg.data"},
    };
    for (Case const& c : cases) {
        File::BinaryManaged container;
        fill(container, {9, 9});
        ResultPair const result = read_base64_binary(c.value, container, "msg.data");
        EXPECT_EQ(result.result(), c.result) << c.label;
        EXPECT_STREQ(result.text(), c.text) << c.label;
        EXPECT_EQ(bytes_of(container), (std::vector<uint8_t>{9, 9})) << c.label;
    }
}

// The target starts as an Int, so the write must replace its type, even for a null pointer with
// length zero.
TEST(Base64Payload, writes_and_reads_back) {
    Value target(5);
    write_base64_binary(nullptr, 0, target);
    EXPECT_EQ(target.type(), ValueType::String);
    EXPECT_STREQ(target.get_string(), "");

    std::vector<uint8_t> bytes;
    // The cast wraps modulo 256, and since 7 is odd, the first 256 entries already cover every
    // byte value. 1000 is not a multiple of three, so padding is tested too.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
    write_base64_binary(bytes.data(), bytes.size(), target);
    EXPECT_EQ(target.type(), ValueType::String);
    File::BinaryManaged container;
    EXPECT_EQ(read_base64_binary(target, container, "p").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(bytes_of(container), bytes);

    // A fixed expected text catches a mistake that the writer and the reader share, which the
    // round trip would hide.
    uint8_t const three[] = {0, 1, 2};
    write_base64_binary(three, 3, target);
    EXPECT_STREQ(target.get_string(), "AAEC");
}

}  // namespace
}  // namespace OrvixSrv
