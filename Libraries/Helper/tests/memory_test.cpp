/*
 * Checks which calls the raw buffer helpers refuse, what is left in the target after a refusal,
 * and what null pointers and zero sizes do. The tests run on one fixture that gtest builds anew
 * for each of them, so the destination starts as zeros every time. Within a test the calls share
 * that buffer, so later expectations rest on what earlier calls wrote.
 */
#include "Helper/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace OrvixSrv::Memory {
namespace {

// With only the top bit set, this is one more than the largest signed 64-bit value, far beyond any
// real buffer. The shift needs a 64-bit size_t.
constexpr std::size_t kHuge = std::size_t{1} << 63;

class MemoryBuffers : public testing::Test {
protected:
    std::array<uint8_t, 8> destination_{};
    std::array<uint8_t, 8> const source_{1, 2, 3, 4, 5, 6, 7, 8};

    // Works as a "nothing was copied" test because source_ holds no zero byte: a single copied
    // byte would show.
    bool destination_untouched() const {
        for (uint8_t byte : destination_) {
            if (byte != 0) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(MemoryBuffers, copy_refuses_without_writing) {
    EXPECT_FALSE(copy(destination_.data(), 4, source_.data(), 5));
    EXPECT_FALSE(copy(nullptr, 8, source_.data(), 1));
    EXPECT_FALSE(copy(destination_.data(), 8, nullptr, 1));
    // An absurd capacity is refused even though the one byte asked for would fit.
    EXPECT_FALSE(copy(destination_.data(), kHuge, source_.data(), 1));
    EXPECT_FALSE(copy(destination_.data(), 8, source_.data(), kHuge));
    EXPECT_TRUE(destination_untouched());

    EXPECT_TRUE(copy(destination_.data(), 8, source_.data(), 0));
    EXPECT_TRUE(destination_untouched());
    EXPECT_TRUE(copy(destination_.data(), 8, source_.data(), 8));
    EXPECT_EQ(destination_, source_);
}

TEST_F(MemoryBuffers, copy_refuses_overlapping_ranges) {
    std::array<uint8_t, 8> buffer{1, 2, 3, 4, 5, 6, 7, 8};
    auto const before = buffer;
    // The source is bytes 0 to 2 and the target starts at byte 2, so they share byte 2.
    EXPECT_FALSE(copy(buffer.data() + 2, 6, buffer.data(), 3));
    EXPECT_FALSE(copy(buffer.data(), 8, buffer.data() + 2, 3));
    EXPECT_FALSE(copy(buffer.data(), 8, buffer.data(), 1));
    EXPECT_EQ(buffer, before);
    // Adjacent ranges do not overlap.
    EXPECT_TRUE(copy(buffer.data() + 4, 4, buffer.data(), 4));
    EXPECT_EQ(buffer, (std::array<uint8_t, 8>{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST_F(MemoryBuffers, fill_writes_what_fits_and_reports_the_overflow) {
    EXPECT_TRUE(fill(destination_.data(), 8, 0xAB, 3));
    EXPECT_EQ(destination_, (std::array<uint8_t, 8>{0xAB, 0xAB, 0xAB, 0, 0, 0, 0, 0}));
    // Unlike copy, fill writes up to the capacity before it returns false: nine bytes asked, eight
    // written.
    EXPECT_FALSE(fill(destination_.data(), 8, 0xCD, 9));
    for (uint8_t byte : destination_) {
        EXPECT_EQ(byte, 0xCD);
    }
    EXPECT_FALSE(fill(nullptr, 8, 1, 1));
    EXPECT_FALSE(fill(destination_.data(), kHuge, 1, 1));
    EXPECT_EQ(destination_[0], 0xCD);
}

TEST_F(MemoryBuffers, secure_zero_clears_the_buffer) {
    destination_ = source_;
    secure_zero(destination_.data(), 5);
    EXPECT_EQ(destination_, (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 6, 7, 8}));
    // The buffer of an empty vector, as secrets that were never read are wiped; the sanitizer stops here
    // when the null pointer reaches the C call.
    std::vector<uint8_t> empty;
    secure_zero(empty.data(), empty.size());
    secure_zero(nullptr, 0);
}

}  // namespace
}  // namespace OrvixSrv::Memory
