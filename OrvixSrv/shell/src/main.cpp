#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "ext_host_startup.h"
#include "process_objects.h"
#include "server_services.h"
#include "server_startup.h"

int main(int argc, char** argv) {
    OrvixSrv::ExtHost& host = OrvixSrv::process_host();
    // Every extension reaches the server through this pointer.
    OrvixSrv::initialize_api(&host);
    OrvixSrv::install_server_services(host);
    std::vector<std::string> const words(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::unique_ptr<OrvixSrv::IStartupHost> const startup_host = OrvixSrv::make_ext_host_startup(host);
    return OrvixSrv::run_program(*startup_host, words);
}
