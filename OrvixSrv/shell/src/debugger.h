#pragma once

namespace OrvixSrv {

// A debugger (a tracer) is attached to this process.
bool is_debugger_present();
// Stops in the attached debugger.
void break_into_debugger();

}  // namespace OrvixSrv
