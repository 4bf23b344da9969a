#pragma once

// The recorded command line of the server: written by the command-line handling, read when the server
// starts its successor on a restart; and the start of that successor.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace OrvixSrv {

// The options of the server program whose values are secrets. A recorded command line outlives the parse,
// and any account may read a process's command line, so neither the record nor a successor carries them.
inline std::vector<std::string> const& secret_option_names() {
    static std::vector<std::string> const names = {"initializeAdminPassword", "password"};
    return names;
}

// Starts `program` with the argument text split into its words (CommandLine::split), in this process's
// working directory and with its environment, but with none of its open files other than the standard
// input, output and error: a successor must not hold its predecessor's listening sockets or its lock of
// the working directory. The new process's id; 0 when it could not be started. The caller does not wait
// for it.
uint32_t start_server_process(std::string const& program, std::string const& arguments);
// The same with the words themselves.
uint32_t start_server_process(std::string const& program, std::vector<std::string> words);
// Starts this program's own file again with the argument text, without the words of --initializeAdminPassword
// and --password: the successor's command line is readable by every account.
uint32_t restart_server_process(std::string const& arguments);

class RestartableHost {
public:
    using ProcessStarter = std::function<uint32_t(std::string const& arguments)>;

    // The program's own argument text in UTF-8, without the program name.
    std::string const& recorded_command_line() const noexcept { return command_line_; }
    void set_recorded_command_line(std::string command_line) { command_line_ = std::move(command_line); }

    // Starts the successor with the recorded command line: its process id, 0 when it did not start.
    uint32_t start_successor() const { return starter_(command_line_); }
    // What start_successor runs: restart_server_process unless a test sets another. Before the host runs.
    void set_successor_starter(ProcessStarter starter) { starter_ = std::move(starter); }

private:
    std::string command_line_;
    ProcessStarter starter_ = &restart_server_process;
};

}  // namespace OrvixSrv
