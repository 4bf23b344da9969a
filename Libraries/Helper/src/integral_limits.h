#pragma once

// Where the doubles that an int64_t holds end: every double in [-2^63, 2^63) converts exactly.

namespace OrvixSrv {

inline constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace OrvixSrv
