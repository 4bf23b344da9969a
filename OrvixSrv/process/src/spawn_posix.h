#pragma once

// How this library starts a program on Linux: posix_spawn from an argument vector, never through a shell, in
// a process group of its own (so that ending it ends what it started), with the signal mask and dispositions
// reset, no descriptor of the server's but the three standard ones it is given, and its own environment block.
// A process started here is reaped only by the object that started it: there is no process-wide SIGCHLD
// handler.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OrvixSrv::ProcessSpawn {

struct Request {
    // A path, or a name looked up along PATH.
    std::string program;
    // What follows the program name in the argument vector.
    std::vector<std::string> arguments;
    // Empty: the server's current directory.
    std::string working_directory;
    // "NAME=value" texts; none: a copy of the server's environment.
    std::optional<std::vector<std::string>> environment;
    // -1: the server's own descriptor.
    int standard_input = -1;
    int standard_output = -1;
    int standard_error = -1;
    // Hold the process-wide environment lock while the environment is read and the program starts; false
    // when the caller holds it.
    bool lock_environment = true;
};

// The process id of the started program. Throws std::system_error (ENOENT for a program that is not found).
pid_t start(Request const& request);

// The exit code a wait status stands for: the program's own code, or 128 and the signal that ended it.
int32_t exit_code_of(int wait_status);

// Every process of the group ends now (SIGKILL); a group that has no process any more is no failure.
void kill_group(pid_t group);

// The file that a name stands for along the ':'-separated `path`: a regular, executable file. Empty pieces
// (which would mean the current directory) are skipped. Empty when none is found.
std::string search_path(std::string const& name, std::string const& path);

// A descriptor open on /dev/null for reading and writing, closed on exec; -1 when it cannot be opened.
int open_null_device();

}  // namespace OrvixSrv::ProcessSpawn
