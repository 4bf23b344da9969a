#include "server_services.h"

#include <memory>
#include <string>

#include "Helper/directory.h"
#include "command_handler.h"
#include "directory_file_host.h"

namespace OrvixSrv {

void install_server_services(ExtHost& host) {
    ExtHost::StartupServices services;
    services.make_command_listener = [](ExtHost& owner) {
        auto handler = std::make_shared<CommandHandler>(owner);
        return ExtHost::CommandListenerParts{handler, handler, handler};
    };
    services.make_file_listener = [](ExtHost&) {
        std::string const root = File::current_directory() + "/" + kProjectDirectory;
        return ExtHost::FileListenerParts{std::make_shared<DirectoryFileHost>(root, kProjectChunkSize), nullptr};
    };
    host.set_startup_services(std::move(services));
}

}  // namespace OrvixSrv
