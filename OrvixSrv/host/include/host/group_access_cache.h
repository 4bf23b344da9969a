#pragma once

// The configurations of a caller's user groups as the access checks read them: looked up once and kept for
// as long as the caller wants (one command's check, or the check of every command of one group). It
// belongs to that caller alone.

#include <map>
#include <string>

#include "config/user_group_access.h"

namespace OrvixSrv {

using GroupAccessCache = UserGroupEntries;

}  // namespace OrvixSrv
