#pragma once

#include <cstddef>
#include <cstdint>

#include "OrvixSrv/Export.h"

namespace OrvixSrv {

// A point in time: signed nanoseconds since 1970-01-01T00:00:00 UTC. 0 (the epoch) is the default and
// reads as "not set" in records.
class ORVIX_SDK_API Timestamp {
public:
    static constexpr std::size_t kTimestampStorageSize = 8;
    static constexpr std::size_t kTimestampStorageAlign = 8;

    Timestamp() noexcept;
    explicit Timestamp(int64_t nanoseconds) noexcept;
    Timestamp(Timestamp const& other) noexcept;
    Timestamp(Timestamp&& other) noexcept;
    Timestamp& operator=(Timestamp const& other) noexcept;
    Timestamp& operator=(Timestamp&& other) noexcept;
    virtual ~Timestamp();

    // 100-ns ticks since 1601-01-01 UTC; a time at or before 1970 gives 0.
    static Timestamp from_file_time(int64_t file_time) noexcept;
    static Timestamp from_milliseconds(int64_t milliseconds) noexcept;
    static Timestamp from_unix_time(int32_t seconds) noexcept;
    // The system clock; a clock set before 1970 gives 0.
    static Timestamp now() noexcept;
    // A monotonic clock with no calendar meaning, for measuring intervals.
    static Timestamp steady_now() noexcept;

    int64_t nanoseconds() const noexcept;
    int64_t milliseconds() const noexcept;
    int64_t seconds() const noexcept;

    bool operator==(Timestamp const& other) const noexcept;
    bool operator!=(Timestamp const& other) const noexcept;
    bool operator<(Timestamp const& other) const noexcept;
    bool operator<=(Timestamp const& other) const noexcept;
    bool operator>(Timestamp const& other) const noexcept;
    bool operator>=(Timestamp const& other) const noexcept;

private:
    int64_t* impl_;
    alignas(kTimestampStorageAlign) unsigned char storage_[kTimestampStorageSize];
};

// A duration in signed nanoseconds; negative durations are allowed.
class ORVIX_SDK_API Timespan {
public:
    static constexpr std::size_t kTimespanStorageSize = 8;
    static constexpr std::size_t kTimespanStorageAlign = 8;

    Timespan() noexcept;
    explicit Timespan(int64_t nanoseconds) noexcept;
    Timespan(Timespan const& other) noexcept;
    Timespan(Timespan&& other) noexcept;
    Timespan& operator=(Timespan const& other) noexcept;
    Timespan& operator=(Timespan&& other) noexcept;
    virtual ~Timespan();

    int64_t nanoseconds() const noexcept;
    int64_t milliseconds() const noexcept;
    int64_t seconds() const noexcept;

    bool operator==(Timespan const& other) const noexcept;
    bool operator!=(Timespan const& other) const noexcept;
    bool operator<(Timespan const& other) const noexcept;
    bool operator<=(Timespan const& other) const noexcept;
    bool operator>(Timespan const& other) const noexcept;
    bool operator>=(Timespan const& other) const noexcept;

private:
    int64_t* impl_;
    alignas(kTimespanStorageAlign) unsigned char storage_[kTimespanStorageSize];
};

}  // namespace OrvixSrv
