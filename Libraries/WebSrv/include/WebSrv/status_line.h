#pragma once

// The first line of every HTTP answer the server writes.

#include <cstdint>
#include <string>

namespace OrvixWebSrv {

// The status code of an answer: an HTTP status code.
using HttpResult = int32_t;

// The HTTP/1.1 status line of a code, without its line end. Codes with a text of the server's own get that text,
// other codes from 100 to 599 get " OK"; a code outside 100..599 gives the line of 200.
std::string status_line(HttpResult code);

}  // namespace OrvixWebSrv
