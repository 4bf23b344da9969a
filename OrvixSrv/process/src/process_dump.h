#pragma once

// The dump of a process that did not end in time, for finding out why: a core file written by gdb when gdb
// is on PATH ("gdb --batch -p PID -ex 'gcore FILE'"), else none. The file is
// "logs/<name>-YYYYMMDD-HHMMSS.dmp" below the working directory, readable by the server's user alone (0600),
// and a name keeps at most five of them: the oldest go first. Nothing is reported when no dump can be made.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace OrvixSrv {

// At most this many dumps of one name stay in the logs directory.
inline constexpr std::size_t kDumpsPerName = 5;

// The dump's file name for `name` at the local time `when`: "<name>-YYYYMMDD-HHMMSS.dmp", the name's '/'
// turned into '_', the whole cut to 259 bytes before the extension, as the dump's name buffer holds.
std::string dump_file_name(std::string const& name, std::chrono::system_clock::time_point when);

// Writes the dump of the running process `pid` and waits for gdb (at most `limit`).
void write_process_dump(std::string const& name, pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace OrvixSrv
