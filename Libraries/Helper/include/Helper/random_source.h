#pragma once

// Randomness for things that need only be unique or unpredictable enough for scheduling: identifiers,
// control ids, discovery delays, random orderings. Nothing that protects anything may come from here; that
// is the cryptographic generator's (secure_random.h).

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

namespace OrvixSrv {

// The one process-wide generator, seeded once from the operating system's random device.
class RandomSource {
public:
    // Built on the first call; when the random device fails, its error leaves here and the next call tries
    // again. Never destroyed before the process ends.
    static RandomSource& instance();

    RandomSource(RandomSource const&) = delete;
    RandomSource& operator=(RandomSource const&) = delete;

    uint32_t next_uint32();
    // The first draw is the high half.
    uint64_t next_uint64();
    // All n values under one holding of the lock.
    std::vector<uint32_t> next_uint32s(std::size_t count);
    // ceil(n / 4) draws, each split lowest byte first.
    std::vector<uint8_t> bytes(std::size_t count);
    // A value in [a, b); a when b is not above a, without drawing.
    uint64_t in_range(uint64_t a, uint64_t b);

private:
    RandomSource();

    uint32_t draw_locked();

    std::mutex draw_mutex_;  // guards every member below
    uint32_t seed_;
    uint32_t draw_count_ = 0;
    boost::random::mt19937 engine_;
    boost::random::uniform_int_distribution<uint32_t> distribution_;
};

namespace detail {

// The shuffle's own engine, seeded from the operating system's random device, so that shuffling never
// takes values from the shared generator.
class ShuffleEngine {
public:
    ShuffleEngine();
    // Uniform in [0, upper].
    std::size_t up_to(std::size_t upper);

private:
    boost::random::mt19937 engine_;
};

}  // namespace detail

// Puts the elements of [first, end) in a random order (Fisher-Yates, from the second element on).
template <typename Iterator>
void shuffle_values(Iterator first, Iterator end) {
    auto const count = static_cast<std::size_t>(std::distance(first, end));
    if (count < 2) {
        return;
    }
    detail::ShuffleEngine engine;
    for (std::size_t i = 1; i < count; ++i) {
        std::size_t const j = engine.up_to(i);
        if (j != i) {
            std::iter_swap(std::next(first, static_cast<std::ptrdiff_t>(i)),
                           std::next(first, static_cast<std::ptrdiff_t>(j)));
        }
    }
}

}  // namespace OrvixSrv
