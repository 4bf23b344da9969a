#pragma once

#include <mutex>

namespace OrvixSrv {

// Held while a thread pool starts its threads and while a native library is loaded, so library
// initialisers never run while threads are being created. Process-wide, not recursive, never destroyed.
std::mutex& start_mutex();

}  // namespace OrvixSrv
