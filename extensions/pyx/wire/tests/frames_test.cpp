/*
 * Checks the frame format from both ends: what encode writes must come back equal through decode,
 * and a good frame damaged in one place must be refused.
 */
#include <gtest/gtest.h>

#include "pyx_wire/frames.h"

namespace ZtPyx::Wire {
namespace {

// The two messages use different fields, among them a data block with a zero byte inside, a
// negative result and a flag, which a slip in field order or sign would spoil.
TEST(PyxFrames, requests_and_replies_come_back_as_they_went) {
    Request request;
    request.command = Command::ReadWrite;
    request.invoke_id = 77;
    request.target = {{5, 23, 100, 7, 1, 1}, 851};
    request.index_group = 0xF003;
    request.index_offset = 2;
    request.read_length = 4;
    request.data = {'M', 'A', 'I', 'N', 0};
    Request decoded;
    ASSERT_TRUE(decode(encode(request), decoded));
    EXPECT_EQ(decoded.command, Command::ReadWrite);
    EXPECT_EQ(decoded.invoke_id, 77u);
    EXPECT_EQ(decoded.target.port, 851);
    EXPECT_EQ(decoded.target.net_id[3], 7);
    EXPECT_EQ(decoded.index_group, 0xF003u);
    EXPECT_EQ(decoded.read_length, 4u);
    EXPECT_EQ(decoded.data, request.data);

    Reply reply;
    reply.command = Command::DeviceInfo;
    reply.invoke_id = 78;
    reply.flags = kFlagCountUnset;
    reply.result = -1;
    reply.version = 3;
    reply.build = 4024;
    reply.name = "PLC-A";
    reply.data = {1, 2, 3};
    Reply back;
    ASSERT_TRUE(decode(encode(reply), back));
    EXPECT_EQ(back.result, -1);
    EXPECT_EQ(back.flags, kFlagCountUnset);
    EXPECT_EQ(back.name, "PLC-A");
    EXPECT_EQ(back.build, 4024);
    EXPECT_EQ(back.data, reply.data);
}

TEST(PyxFrames, broken_frames_are_refused) {
    Request request;
    request.command = Command::Write;
    request.data = {1, 2, 3, 4};
    std::vector<uint8_t> const frame = encode(request);
    Request out;

    // One byte missing or one too many breaks the match with the length in the header.
    std::vector<uint8_t> shorter(frame.begin(), frame.end() - 1);
    EXPECT_FALSE(decode(shorter, out));
    std::vector<uint8_t> longer = frame;
    longer.push_back(0);
    EXPECT_FALSE(decode(longer, out));
    std::vector<uint8_t> unknown = frame;
    // Byte 8 is the low byte of the command, after the two four-byte numbers.
    unknown[8] = 42;
    EXPECT_FALSE(decode(unknown, out));
    // A data length beyond the body.
    std::vector<uint8_t> overlong = frame;
    // The data length sits in the four bytes before the 4 data bytes, so its low byte is at 44 - 8
    // = 36. It turns from 4 into 255 while the header still matches, which leaves the refusal to
    // the reader's bounds check.
    overlong[frame.size() - 8] = 0xFF;
    EXPECT_FALSE(decode(overlong, out));

    EXPECT_EQ(frame_size(std::span<uint8_t const>(frame.data(), 3)), std::nullopt);
    EXPECT_EQ(frame_size(frame), frame.size());
    uint8_t const huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(frame_size(huge), 0u);
}

}  // namespace
}  // namespace ZtPyx::Wire
