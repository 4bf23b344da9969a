#pragma once

// Python on Linux: the interpreter names looked for along PATH ("python3" first: Debian has no "python"), an
// environment's interpreter "bin/python3", and the folder of the maker's local packages,
// "/var/lib/Larkwell/PythonPackages" (the machine-wide data folder of a Linux install) unless
// ORVIX_PYTHON_PACKAGES names another.

#include <string>
#include <vector>

namespace OrvixSrv::PythonPaths {

// The names looked for along PATH, in this order.
std::vector<std::string> const& interpreter_names();

// The interpreter inside an environment directory.
std::string environment_interpreter(std::string const& environment_directory);

// The folder of the local packages.
std::string local_packages_directory();

}  // namespace OrvixSrv::PythonPaths
