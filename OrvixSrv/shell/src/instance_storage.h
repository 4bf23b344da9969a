#pragma once

// What a server instance's storage database tells about the instance without the storage extension: the
// server's endpoints, its project name and whether the built-in administrator has a password. The factory
// reset reads it to tell how an instance is initialised again; the service manager reads its instances so.

#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

// Opens the database read-only and appends its ENDPOINTS entries of the server domain to `endpoints`, in the
// order they are stored. STORAGE with the path when the database cannot be opened or closed.
ResultPair read_instance_storage(std::string const& database_path, std::vector<std::string>& endpoints,
                                 std::string& project_name, bool& admin_password_set);

}  // namespace OrvixSrv
