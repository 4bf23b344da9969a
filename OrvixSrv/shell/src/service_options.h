#pragma once

// The service options of the command line: --serviceInstall and --serviceRun make the process-wide service
// manager (--serviceUsermode: the user's own, else the systemd service) and install or run it;
// --serviceAddInstance and --initialize create an instance directory and continue the start-up there as a
// one-shot run that stores the instance's endpoints and password; --serviceRemoveInstance deletes one;
// --serviceHandshake hands a web-interface token on to the tray; --asService marks a service instance.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "startup_options.h"

namespace OrvixSrv {

class ServerStartup;
class SystemService;
enum class StartupPhase : uint8_t;

// The callbacks of the start-up table: the service options at Parsed and Committed, the run at Parsed and
// HostReady.
void on_service_options(ServerStartup& startup, StartupPhase phase);
void on_service_run(ServerStartup& startup, StartupPhase phase);

// The service directory of the options, absolute: --serviceDir (made when missing; INVALID_PARAMETER "Invalid
// value for serviceDir" when it cannot be), else the program's directory; "" when no option needs one.
std::string resolve_service_dir(StartupOptions const& options);

// Makes "service/<name>" in the service directory, the extension directory of all extensions the program's, and
// the new directory the working directory, so that the start-up creates the instance's storage there.
void create_instance_directory(ServerStartup& startup, std::string const& service_dir, std::string const& name);

// The web-interface port of the manager's start parameters: the last "--endpoint=http://127.0.0.1:PORT" in
// the text with PORT from 1 to 65535; 0 when there is none.
uint16_t web_port_parameter(std::string const& parameters);

// A password of "-": the first line of standard input (without its line end). runtime_error when there is none.
std::string read_password_from_input(std::istream& in, std::string const& option);

// The managers the options make; the start-up environment may give others (tests).
std::shared_ptr<SystemService> make_system_service(bool user_mode, std::string const& product_version);

}  // namespace OrvixSrv
