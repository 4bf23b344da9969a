#include "OrvixSrvExt.h"
#include "process_objects.h"

int main() {
    OrvixSrv::ExtHost& host = OrvixSrv::process_host();
    // Every extension reaches the server through this pointer.
    OrvixSrv::initialize_api(&host);
    return host.stop_status();
}
