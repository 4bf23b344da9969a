/*
 * Reads an ISO 8601 text as nanoseconds and turns a refusal by the parser into an exception with
 * one fixed message.
 */
#include <stdexcept>

#include "Helper/iso8601.h"
#include "Helper/time_text.h"

namespace OrvixSrv::Time {

namespace {

constexpr char kInvalidTimeText[] = "invalid argument";

}  // namespace

int64_t parse_time_or_throw(char const* text) {
    int64_t nanoseconds = 0;
    if (!parse_iso8601(text, nanoseconds)) {
        throw std::runtime_error(kInvalidTimeText);
    }
    return nanoseconds;
}

// Passed on as a C string, so nothing behind an embedded zero byte is read.
int64_t parse_time_or_throw(std::string const& text) { return parse_time_or_throw(text.c_str()); }

}  // namespace OrvixSrv::Time
