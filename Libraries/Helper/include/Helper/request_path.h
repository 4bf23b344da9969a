#pragma once

// Request paths as file serving maps them onto the file system, and the names of virtual directories. Pure
// text operations; any thread.

#include <string>
#include <string_view>

namespace OrvixSrv::File {

// The request path with '\' read as '/', doubled separators, "." and ".." resolved ("/a/./b/../c/" gives
// "/a/c/"); an absolute path never climbs above its root ("/../x" gives "/x"), a relative one keeps the
// ".." it cannot resolve ("a/../../b" gives "../b"). Percent escapes of '.', '/' and '\' (%2e, %2f, %5c,
// either case) are decoded first, so an encoded "../" is resolved like a plain one and no later decoding
// of the result can bring one back; other escapes stay as they are. Callers still test the joined file
// path for containment (is_inside), which relative results need.
std::string sanitize_request_path(std::string_view path);

// Non-empty, begins with '/', no trailing '/' unless it is "/", no '\', no "//".
bool is_valid_virtual_directory(std::string_view name);

}  // namespace OrvixSrv::File
