#pragma once

namespace OrvixWebSrv {

// The blanks that may stand around the parts of a header value.
inline bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace OrvixWebSrv
