#pragma once

// The recorded command line of the server: written by the command-line handling, read when the server
// starts its successor on a restart.

#include <string>
#include <utility>

namespace OrvixSrv {

class RestartableHost {
public:
    // The program's own argument text in UTF-8, without the program name.
    std::string const& recorded_command_line() const noexcept { return command_line_; }
    void set_recorded_command_line(std::string command_line) { command_line_ = std::move(command_line); }

private:
    std::string command_line_;
};

}  // namespace OrvixSrv
