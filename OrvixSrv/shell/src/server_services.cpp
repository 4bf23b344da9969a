#include "server_services.h"

#include <memory>

#include "request_engine/command_handler.h"

namespace OrvixSrv {

void install_server_services(ExtHost& host) {
    Lifecycle::StartupServices services;
    services.make_command_listener = [](ExtHost& owner) {
        auto handler = std::make_shared<CommandHandler>(owner);
        return Lifecycle::CommandListenerParts{handler, handler, handler};
    };
    host.lifecycle().set_startup_services(std::move(services));
}

}  // namespace OrvixSrv
