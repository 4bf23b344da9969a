#include "server_services.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/directory.h"
#include "ext_host_pipes.h"
#include "files/directory_file_host.h"
#include "files/file_handler.h"
#include "host/http_listener_request.h"
#include "request_engine/command_handler.h"

namespace OrvixSrv {

void install_server_services(ExtHost& host) {
    Lifecycle::StartupServices services;
    services.make_command_listener = [](ExtHost& owner) {
        auto handler = std::make_shared<CommandHandler>(owner);
        return Lifecycle::CommandListenerParts{handler, handler, handler};
    };
    services.make_file_listener = [](ExtHost& owner) {
        std::string const root = File::current_directory() + "/" + kProjectDirectory;
        // The file handler's table of script listeners fills as the extensions register theirs, so a claim
        // holds from the moment its listener is registered until its extension is unloaded.
        std::shared_ptr<FileHandler> const files = owner.file_handler();
        auto is_script_extension = [files](std::string_view extension) {
            return files != nullptr && files->has_script_extension(extension);
        };
        // The extension-data route reaches the extensions' HTTP listeners through the host's bridge.
        auto make_bridge = [files](std::shared_ptr<IOrvixSrvSyncHost> connection,
                                   std::shared_ptr<OrvixWebSrv::HttpRequest> request) {
            return make_http_listener_request(std::move(connection), std::move(request), files);
        };
        return Lifecycle::FileListenerParts{std::make_shared<DirectoryFileHost>(root, kProjectChunkSize,
                                                                                std::move(is_script_extension),
                                                                                std::move(make_bridge)),
                                            nullptr};
    };
    services.start_tray_pipes = &start_server_tray_pipes;
    host.lifecycle().set_startup_services(std::move(services));
}

}  // namespace OrvixSrv
