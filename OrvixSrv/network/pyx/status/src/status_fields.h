#pragma once

// The byte forms in which the status server answers the fields of a service instance's status record. All
// numbers are little-endian; nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// A version text of four decimal numbers joined by points; all four 0 unless there are exactly four pieces.
// Each piece reads as an unsigned 16-bit number (0 when it does not); a major or minor above 255 is 0.
struct StatusVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t revision = 0;

    bool operator==(StatusVersion const&) const = default;
};
StatusVersion parse_status_version(std::string_view text);

// Byte forms, appended to `out`.
void append_status_version(std::string& out, StatusVersion const& version);  // 16 bytes
void append_int32(std::string& out, int32_t value);
void append_int64(std::string& out, int64_t value);
// A 32-bit count of the String elements, then each one's bytes and a NUL, in order; other elements are
// skipped and not counted; a value that is no vector gives the count 0 alone.
void encode_string_list(std::string& out, ConstValueRef list);

// Members of a status record, read by type: absent or of another type gives the default.
std::string record_text(ConstValueRef record, char const* name);
bool record_bool(ConstValueRef record, char const* name);
int32_t record_int(ConstValueRef record, char const* name);

// "serverTime" as text: a String unchanged, a DateTime in ISO 8601, otherwise empty.
std::string server_time_text(ConstValueRef record);
// "serverTime" as nanoseconds since 1970: a DateTime's count, a String read as an ISO 8601 date-time,
// otherwise (a duration text or no date-time at all) 0.
int64_t server_time_nanoseconds(ConstValueRef record);

}  // namespace OrvixSrv
