#pragma once

// The components of a path normalised as text, shared by the containment test and the full-path builder.

#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

namespace OrvixSrv::File::detail {

struct PathComponents {
    bool absolute = false;
    // No empty component, no "." and, in an absolute path, no ".."; a relative path keeps the ".." that
    // climb above its start, and only at its front. The file host splits two paths of every request it
    // serves, so the usual depth is held without a heap block.
    boost::container::small_vector<std::string_view, 16> names;
};

// Splits at the separators of `separators_of`; the views point into `path`.
PathComponents normal_components(std::string_view path);

// Whether a '/'-separated segment of the path is "." or "..": a dot elsewhere (the one before nearly every
// file's extension) changes nothing.
bool has_dot_segment(std::string_view path);

// The working directory, "" when it cannot be read (errno tells why).
std::string working_directory();

}  // namespace OrvixSrv::File::detail
