#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "ext_host_startup.h"
#include "process_objects.h"
#include "server_services.h"
#include "server_startup.h"

int main(int argc, char** argv) {
    // Everything the server creates (its databases with password hashes and the event log, stored
    // configurations, certificates, diagnostics) is for its own account alone; the places that create data
    // files give their modes as well, and this covers the rest.
    ::umask(077);
    // A client that goes away must not end the server: a write to its closed socket fails with EPIPE instead.
    // Sends pass MSG_NOSIGNAL already; sendfile has no such flag and would otherwise guard each call.
    ::signal(SIGPIPE, SIG_IGN);
    OrvixSrv::ExtHost& host = OrvixSrv::process_host();
    // Every extension reaches the server through this pointer.
    OrvixSrv::initialize_api(&host);
    OrvixSrv::install_server_services(host);
    std::vector<std::string> const words(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::unique_ptr<OrvixSrv::IStartupHost> const startup_host = OrvixSrv::make_ext_host_startup(host);
    return OrvixSrv::run_program(*startup_host, words);
}
