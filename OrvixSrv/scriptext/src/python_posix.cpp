/*
 * Holds the Linux-specific names and paths that the Python container uses to find interpreters and
 * packages.
 */
#include "python_posix.h"

#include "Helper/environment.h"
#include "Helper/path_text.h"

namespace OrvixSrv::PythonPaths {

namespace {

constexpr char kPythonPackagesVariable[] = "ORVIX_PYTHON_PACKAGES";
constexpr char kPythonPackagesDirectory[] = "/var/lib/Larkwell/PythonPackages";
constexpr char kEnvironmentProgram[] = "bin/python3";

}  // namespace

std::vector<std::string> const& interpreter_names() {
    static std::vector<std::string> const names = {"python3", "python"};
    return names;
}

std::string environment_interpreter(std::string const& environment_directory) {
    // Only joins the path, so "/x/pythonenv" gives "/x/pythonenv/bin/python3"; callers check that
    // the file exists.
    return File::combine(environment_directory, kEnvironmentProgram);
}

std::string local_packages_directory() {
    // Empty text in the variable counts as not set.
    std::string const configured = Environment::get(kPythonPackagesVariable);
    return configured.empty() ? std::string(kPythonPackagesDirectory) : configured;
}

}  // namespace OrvixSrv::PythonPaths
