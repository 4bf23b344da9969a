/*
 * Gives the host's lifecycle its two ways up into the server: a factory for the command listener
 * and the function that starts the tray pipes.
 */
#include "server_services.h"

#include <memory>

#include "ext_host_pipes.h"
#include "request_engine/command_handler.h"

namespace OrvixSrv {

void install_server_services(ExtHost& host) {
    Lifecycle::StartupServices services;
    services.make_command_listener = [](ExtHost& owner) {
        auto handler = std::make_shared<CommandHandler>(owner);
        // One handler fills all three parts, so they share its state.
        return Lifecycle::CommandListenerParts{handler, handler, handler};
    };
    services.start_tray_pipes = &start_server_tray_pipes;
    host.lifecycle().set_startup_services(std::move(services));
}

}  // namespace OrvixSrv
