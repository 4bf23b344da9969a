#pragma once

namespace OrvixSrv {

// Makes standard output and standard error reach the console that started the program, before a
// command-line action prints to it. Called by the main thread only.
void attach_console();

}  // namespace OrvixSrv
