#pragma once

// The components of a path normalised as text, shared by the containment test and the full-path builder.

#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv::File::detail {

struct PathComponents {
    bool absolute = false;
    // No empty component, no "." and, in an absolute path, no ".."; a relative path keeps the ".." that
    // climb above its start, and only at its front.
    std::vector<std::string_view> names;
};

// Splits at the separators of `separators_of`; the views point into `path`.
PathComponents normal_components(std::string_view path);

// The working directory, "" when it cannot be read (errno tells why).
std::string working_directory();

}  // namespace OrvixSrv::File::detail
