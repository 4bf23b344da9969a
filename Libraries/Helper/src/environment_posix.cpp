// The process environment through the C library. Names and values are passed on as bytes: the system keeps
// them as bytes too, so no conversion is needed for the UTF-8 texts of the interface.

#include <cstdlib>

#include "Helper/environment.h"

namespace OrvixSrv::Environment {

std::string get_unlocked(std::string const& name) {
    char const* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

bool set_unlocked(std::string const& name, std::string const& value, bool overwrite) {
    // A variable that exists with an empty value (possible when inherited) counts as existing.
    if (!overwrite && std::getenv(name.c_str()) != nullptr) {
        return true;
    }
    if (value.empty()) {
        return ::unsetenv(name.c_str()) == 0;
    }
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace OrvixSrv::Environment
