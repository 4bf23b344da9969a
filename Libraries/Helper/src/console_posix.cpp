#include "Helper/console.h"

namespace OrvixSrv {

// A program started from a terminal already writes to it through its inherited descriptors, and one started
// without a terminal has none to attach to.
void attach_console() {}

}  // namespace OrvixSrv
