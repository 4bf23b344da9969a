/*
 * Gives the tray's start and probe empty forms: nothing starts, none runs.
 */
#include "sys_tray.h"

namespace OrvixSrv {

void start_tray_process() {}

bool is_tray_running(int) { return false; }

}  // namespace OrvixSrv
