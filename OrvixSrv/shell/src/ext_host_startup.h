#pragma once

#include <memory>

#include "startup_host.h"

namespace OrvixSrv {

class ExtHost;

// The start-up's view of the program's one host object.
std::unique_ptr<IStartupHost> make_ext_host_startup(ExtHost& host);

}  // namespace OrvixSrv
