#pragma once

// The response headers of a file or page answer. The answer object itself belongs to the web server, which
// adds the payload side (whether it holds data, the data and its size); the helper library keeps only the
// headers, which every answer builder touches.

#include <optional>

#include <OrvixSrv/Value.h>

namespace OrvixSrv {

class BinaryData {
public:
    // Adds one response header ("ETag", "Location", "Set-Cookie", ...). The headers are a map created on
    // first use; a name that is already there keeps its first value.
    void add_header(char const* name, char const* value);
    // Replaces all response headers by a copy of `headers` (the page templates set their whole header
    // object this way).
    void set_headers(Value const& headers);

    // Absent until the first header is set.
    std::optional<Value> const& headers() const noexcept { return headers_; }

private:
    std::optional<Value> headers_;
};

}  // namespace OrvixSrv
