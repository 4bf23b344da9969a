#include "OrvixSrv/ConnectionHost.h"

// Out of line, so that both interfaces have one vtable and one type_info in the process: the host casts
// between them across modules.

namespace OrvixSrv {

IOrvixSrvHost::~IOrvixSrvHost() = default;
IOrvixSrvSyncHost::~IOrvixSrvSyncHost() = default;

}  // namespace OrvixSrv
