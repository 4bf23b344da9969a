// Feeds arbitrary text to the ISO 8601 date-time and duration readers, as settings and client requests
// would, and checks what the server relies on besides not crashing: whatever reads writes back to a text
// that reads to the same value (date-times to the 100-ns tick that the writer keeps), and every count the
// writers are given reads back from their text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Helper/iso8601.h"
#include "Helper/time_text.h"

namespace {

constexpr int64_t kNanosecondsPerTick = 100;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The value a date-time text written for `nanoseconds` reads back as: the writer keeps whole ticks (cut
// toward zero) and writes the clamp bounds of the reader for anything beyond them.
int64_t written_timestamp(int64_t nanoseconds) {
    constexpr int64_t kBound = 9223372036854775800;
    int64_t const clamped = nanoseconds > kBound ? kBound : nanoseconds < -kBound ? -kBound : nanoseconds;
    return clamped / kNanosecondsPerTick * kNanosecondsPerTick;
}

void check_timestamp_writes_back(int64_t nanoseconds) {
    using namespace OrvixSrv::Time;
    std::string const text = timestamp_to_iso8601(nanoseconds);
    int64_t again = 0;
    require(parse_iso8601(text.c_str(), again));
    require(again == written_timestamp(nanoseconds));
    require(timestamp_to_iso8601(again) == text);
}

void check_timespan_writes_back(int64_t nanoseconds) {
    using namespace OrvixSrv::Time;
    std::string const text = timespan_to_iso8601(nanoseconds);
    int64_t again = 0;
    require(parse_iso8601_duration(text, again));
    require(again == nanoseconds);
    // The date-time reader hands a duration text to the duration reader.
    int64_t through_date_reader = 0;
    require(parse_iso8601(text.c_str(), through_date_reader));
    require(through_date_reader == nanoseconds);
}

bool is_duration_text(std::string_view text) { return text.starts_with("P") || text.starts_with("-P"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    using namespace OrvixSrv::Time;
    std::string const text(reinterpret_cast<char const*>(data), size);

    // The reader takes a C text, so it sees the bytes up to the first NUL.
    int64_t nanoseconds = 0;
    int64_t const untouched = 0x5eed;
    int64_t value = untouched;
    if (parse_iso8601(text.c_str(), value)) {
        if (is_duration_text(text.c_str())) {
            check_timespan_writes_back(value);
        } else {
            check_timestamp_writes_back(value);
        }
    } else {
        require(value == untouched);
    }

    value = untouched;
    if (parse_iso8601_duration(text, value)) {
        check_timespan_writes_back(value);
        // Without a NUL inside, both readers agree on a duration text.
        if (text.find('\0') == std::string::npos) {
            require(parse_iso8601(text.c_str(), nanoseconds) && nanoseconds == value);
        }
    } else {
        require(value == untouched);
    }

    // The first eight bytes as a count: every count the writers are given must read back.
    if (size >= sizeof(int64_t)) {
        int64_t count = 0;
        std::memcpy(&count, data, sizeof count);
        check_timestamp_writes_back(count);
        check_timespan_writes_back(count);
    }
    return 0;
}
