/*
 * Supplies random numbers from one process-wide generator that is seeded once from the system's
 * random device. The public draws take draw_mutex_ and then go through draw_locked(), which
 * expects its caller to hold that mutex. The shuffle engine is separate: it has its own seed and
 * state and takes no lock.
 */
#include "Helper/random_source.h"

#include <boost/random/random_device.hpp>

#include <limits>

namespace OrvixSrv {

namespace {

uint32_t seed_from_device() {
    boost::random::random_device device;
    return device();
}

}  // namespace

RandomSource& RandomSource::instance() {
    // Heap-allocated and never freed, so the generator outlives every static destructor that might draw.
    static RandomSource* const source = new RandomSource();
    return *source;
}

// engine_ is built from seed_, so the class has to declare seed_ first.
RandomSource::RandomSource()
    : seed_(seed_from_device()), engine_(seed_), distribution_(0, std::numeric_limits<uint32_t>::max()) {}

uint32_t RandomSource::draw_locked() {
    ++draw_count_;
    return distribution_(engine_);
}

uint32_t RandomSource::next_uint32() {
    std::lock_guard lock(draw_mutex_);
    return draw_locked();
}

uint64_t RandomSource::next_uint64() {
    std::lock_guard lock(draw_mutex_);
    // Drawn in its own statement, since the two operands of '|' have no fixed order of evaluation.
    uint64_t const high = draw_locked();
    return high << 32 | draw_locked();
}

std::vector<uint32_t> RandomSource::next_uint32s(std::size_t count) {
    std::vector<uint32_t> values;
    values.reserve(count);
    std::lock_guard lock(draw_mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(draw_locked());
    }
    return values;
}

std::vector<uint8_t> RandomSource::bytes(std::size_t count) {
    // Rounds up to whole 32-bit values: 10 bytes take 3 values, and the last 2 bytes are dropped.
    std::vector<uint32_t> const values = next_uint32s(count / 4 + (count % 4 != 0 ? 1 : 0));
    std::vector<uint8_t> result;
    result.reserve(count);
    for (uint32_t value : values) {
        for (int byte = 0; byte < 4 && result.size() < count; ++byte) {
            result.push_back(static_cast<uint8_t>(value >> (8 * byte)));
        }
    }
    return result;
}

uint64_t RandomSource::in_range(uint64_t a, uint64_t b) {
    // The range excludes b, so (5, 8) gives 5 to 7; an empty range returns a and avoids a modulo
    // by zero.
    if (a >= b) {
        return a;
    }
    return a + next_uint64() % (b - a);
}

namespace detail {

ShuffleEngine::ShuffleEngine() : engine_(seed_from_device()) {}

std::size_t ShuffleEngine::up_to(std::size_t upper) {
    return boost::random::uniform_int_distribution<std::size_t>(0, upper)(engine_);
}

}  // namespace detail

}  // namespace OrvixSrv
