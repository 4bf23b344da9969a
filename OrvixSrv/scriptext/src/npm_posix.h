#pragma once

// npm on Linux: the program found along the server's PATH and started with an argument vector (the design's
// command texts went through the command interpreter as one line), and the folder of the maker's local API
// packages, "/var/lib/Larkwell/NodePackages" (the machine-wide data folder of a Linux install) unless
// ORVIX_NODE_PACKAGES names another.

#include <string>
#include <vector>

namespace OrvixSrv::Npm {

// The full path of npm along PATH; "npm" when none is found, so that its start fails with the system's text.
std::string program();

// The folder of the local API packages.
std::string local_packages_directory();

// The command as the log shows it: the program and its words, a word with a blank or a double quote in
// double quotes (a double quote inside doubled).
std::string display_text(std::string const& program, std::vector<std::string> const& arguments);

}  // namespace OrvixSrv::Npm
