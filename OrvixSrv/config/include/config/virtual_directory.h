#pragma once

// Where a request path lies on disk: the member of the server's VIRTUALDIRECTORIES that maps it.

#include <string>

namespace OrvixSrv {

struct VirtualDirectoryMatch {
    // The member name (a path beginning with "/"); empty when nothing matched.
    std::string name;
    // The member's folder with its "@{NAME}" references expanded; empty when nothing matched or a reference
    // could not be expanded.
    std::string physical_path;
    // The folder joined with the part of the request path below the member name; empty with the folder.
    std::string target_path;
    // The request path is the member name itself.
    bool is_directory_itself = false;

    bool resolved() const noexcept { return !physical_path.empty(); }
};

}  // namespace OrvixSrv
