#pragma once

// The configurations of a caller's user groups as the access checks read them: looked up once and kept for
// as long as the caller wants (one command's check, or the check of every command of one group). It
// belongs to that caller alone.

#include <map>
#include <string>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

struct GroupEntry {
    // USERGROUPS::<name> of the server configuration, with the members the checks read filled in where
    // they are missing.
    Value configuration;
    std::string name;
};

using GroupAccessCache = std::map<std::string, GroupEntry>;

}  // namespace OrvixSrv
