#pragma once

// One answer message of the extension-process protocol. Its fields come with the .NET extension processes.

namespace OrvixSrv::sep {

struct ProcessResponse {};

}  // namespace OrvixSrv::sep
