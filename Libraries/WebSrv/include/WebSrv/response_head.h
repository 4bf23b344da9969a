#pragma once

// The head of an answer that an extension's HTTP listener supplies as a status line and a list of header
// fields, and its installation into the outgoing message. A line break in the status line or in any field
// replaces the whole head by a fixed "521 Syntax Error" head that closes the connection, so nothing of the
// offending text reaches the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Value.h"

namespace OrvixWebSrv {

class HttpRequest;

// The head that stands for any head with a line break in it.
inline constexpr char kSyntaxErrorHead[] =
    "HTTP/1.1 521 Syntax Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// What an extension's HTTP listener answers.
struct RawResponse {
    std::vector<uint8_t> body;
    // Without its line end, such as "HTTP/1.1 200 OK"; may be empty.
    std::string status_line;
    // A vector of objects, each of whose first member is a header name with a string value.
    std::optional<OrvixSrv::Value> headers;
};

struct ResponseHead {
    OrvixSrv::ErrorValue result = OrvixSrv::ErrorValue::SUCCESS;
    // Ends with the empty line; empty when there is no head or on error.
    std::string text;
    bool syntax_error = false;
};

// TYPE_MISMATCH when the headers are not a vector of objects whose first member holds a string, KEY_MISSING
// for an empty object; the text is then empty.
ResponseHead render_response_head(std::string_view status_line, OrvixSrv::Value const* headers);

// Puts the body in front of the request's data buffer and the head in front of its header buffer, and sets
// the state that sends them. A head with a line break empties the body and makes this part the last one;
// when the head has gone out already, only that empty last part follows. `syntax_error` tells the caller to
// close the connection after it.
OrvixSrv::ErrorValue apply_raw_response(HttpRequest& request, RawResponse const& response, bool& syntax_error);

}  // namespace OrvixWebSrv
