#include "Helper/start_mutex.h"

namespace OrvixSrv {

namespace {
// Constant-initialised, so it exists before any static initialiser can start a pool.
constinit std::mutex g_start_mutex;
}  // namespace

std::mutex& start_mutex() { return g_start_mutex; }

}  // namespace OrvixSrv
