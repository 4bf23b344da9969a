/*
 * Keeps points in time and durations as signed 64-bit nanosecond counts and converts to them from
 * file times, Unix seconds, milliseconds and the platform counter. Both classes store the count in
 * their own storage_ and reach it through impl_, so copies and moves transfer the number, never
 * the pointer. Wall-clock and steady readings share the Timestamp type but count from different
 * origins.
 */
#include "OrvixSrv/Time.h"

#include "time/system_clock.h"

namespace OrvixSrv {

namespace {

// Ticks of 100 ns become nanoseconds since 1970, so 10 ticks past the epoch give 1000. Earlier
// file times are clamped to 0 rather than made negative.
int64_t file_time_to_count(int64_t file_time) noexcept {
    if (file_time <= Detail::kFileTimeOf1970) return 0;
    // Beyond 2262 the count no longer fits; the product wraps like the unsigned arithmetic it stands for.
    return static_cast<int64_t>(static_cast<uint64_t>(file_time - Detail::kFileTimeOf1970) * 100u);
}

// Scales c counts at f counts per second, where f must not be zero. The first two branches are
// exact shortcuts for common frequencies. At 24 MHz a count lasts 41 2/3 ns, so 24 counts give 984
// + 16 = 1000.
int64_t counter_to_nanoseconds(int64_t c, int64_t f) noexcept {
    if (f == 10000000) return c * 100;
    if (f == 24000000) return c * 41 + (2 * c) / 3;
    // Whole seconds and the remainder are scaled apart, because c * 1000000000 would soon
    // overflow. With f = 10^9 and c = 2500000000 this is 2000000000 + 500000000.
    return (c / f) * 1000000000 + ((c % f) * 1000000000) / f;
}

}  // namespace

// ---- Timestamp

Timestamp::Timestamp() noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) { *impl_ = 0; }
Timestamp::Timestamp(int64_t nanoseconds) noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) {
    *impl_ = nanoseconds;
}
Timestamp::Timestamp(Timestamp const& other) noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) {
    *impl_ = *other.impl_;
}
Timestamp::Timestamp(Timestamp&& other) noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) {
    *impl_ = *other.impl_;
}
Timestamp& Timestamp::operator=(Timestamp const& other) noexcept {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
Timestamp& Timestamp::operator=(Timestamp&& other) noexcept {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
Timestamp::~Timestamp() { impl_ = nullptr; }

Timestamp Timestamp::from_file_time(int64_t file_time) noexcept { return Timestamp(file_time_to_count(file_time)); }
Timestamp Timestamp::from_milliseconds(int64_t milliseconds) noexcept {
    // Multiplied as unsigned, so a value too large for the count wraps instead of being a signed
    // overflow.
    return Timestamp(static_cast<int64_t>(static_cast<uint64_t>(milliseconds) * 1000000u));
}
Timestamp Timestamp::from_unix_time(int32_t seconds) noexcept {
    // Widened before the multiplication; every 32-bit second count then fits. Negative seconds
    // give times before 1970, which from_file_time cannot produce.
    return Timestamp(static_cast<int64_t>(seconds) * 1000000000);
}
Timestamp Timestamp::now() noexcept { return Timestamp(file_time_to_count(Detail::system_file_time())); }
// Meant for measuring intervals: the difference of two steady readings is meaningful, a comparison
// with now() is not.
Timestamp Timestamp::steady_now() noexcept {
    return Timestamp(counter_to_nanoseconds(Detail::performance_counter(), Detail::performance_frequency()));
}

int64_t Timestamp::nanoseconds() const noexcept { return *impl_; }
// Division truncates toward zero, so -1500000 ns reads as -1 ms, not -2.
int64_t Timestamp::milliseconds() const noexcept { return *impl_ / 1000000; }
int64_t Timestamp::seconds() const noexcept { return *impl_ / 1000000000; }

bool Timestamp::operator==(Timestamp const& other) const noexcept { return *impl_ == *other.impl_; }
bool Timestamp::operator!=(Timestamp const& other) const noexcept { return *impl_ != *other.impl_; }
bool Timestamp::operator<(Timestamp const& other) const noexcept { return *impl_ < *other.impl_; }
bool Timestamp::operator>(Timestamp const& other) const noexcept { return other < *this; }
bool Timestamp::operator<=(Timestamp const& other) const noexcept { return !(*this > other); }
bool Timestamp::operator>=(Timestamp const& other) const noexcept { return !(*this < other); }

// ---- Timespan

Timespan::Timespan() noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) { *impl_ = 0; }
Timespan::Timespan(int64_t nanoseconds) noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) { *impl_ = nanoseconds; }
Timespan::Timespan(Timespan const& other) noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) {
    *impl_ = *other.impl_;
}
Timespan::Timespan(Timespan&& other) noexcept : impl_(reinterpret_cast<int64_t*>(storage_)) { *impl_ = *other.impl_; }
Timespan& Timespan::operator=(Timespan const& other) noexcept {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
Timespan& Timespan::operator=(Timespan&& other) noexcept {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
Timespan::~Timespan() { impl_ = nullptr; }

int64_t Timespan::nanoseconds() const noexcept { return *impl_; }
// Truncates toward zero as Timestamp does, so a span shorter than one millisecond reads as 0 in
// either direction.
int64_t Timespan::milliseconds() const noexcept { return *impl_ / 1000000; }
int64_t Timespan::seconds() const noexcept { return *impl_ / 1000000000; }

bool Timespan::operator==(Timespan const& other) const noexcept { return *impl_ == *other.impl_; }
bool Timespan::operator!=(Timespan const& other) const noexcept { return *impl_ != *other.impl_; }
bool Timespan::operator<(Timespan const& other) const noexcept { return *impl_ < *other.impl_; }
bool Timespan::operator>(Timespan const& other) const noexcept { return other < *this; }
bool Timespan::operator<=(Timespan const& other) const noexcept { return !(*this > other); }
bool Timespan::operator>=(Timespan const& other) const noexcept { return !(*this < other); }

}  // namespace OrvixSrv
