#pragma once

// The service manager as the systemd service "OrvixSrv" (--serviceRun without --serviceUsermode): --serviceInstall
// writes and starts the unit (systemd_unit.h); --serviceRun runs only when systemd started it, says "READY=1" once
// the web interface serves and "STOPPING=1" when SIGTERM asks it to stop, and then stops the instances one after
// the other: "Shutdown" on each instance's command pipe, up to 5 s for it to end, then SIGTERM and after the
// grace time SIGKILL. Each stop that was not orderly, and each instance that ended with an error, leaves a
// system-log entry.

#include <memory>
#include <string>

#include "system_service.h"

namespace OrvixSrv {

class SystemServiceSystemdImpl final : public SystemService {
public:
    // Attempts to hand an instance "Shutdown", and how long it then has to end.
    static constexpr uint32_t kShutdownAttempts = 4;
    static constexpr int kShutdownWaitMs = 5000;
    // The exit code of a process that still runs.
    static constexpr uint32_t kStillActive = 259;

    SystemServiceSystemdImpl();
    ~SystemServiceSystemdImpl() override;

    // UNEXPECTED, with a system-log entry, when systemd did not start the process (NOTIFY_SOCKET or INVOCATION_ID
    // is missing).
    ResultPair run() override;
    // Writes the unit for this program and the service directory, and has systemd load, enable and start it.
    ResultPair install() override;
    // "systemctl restart OrvixSrv", not waited for.
    ResultPair restart() override;
    void stop() override;
    bool request_stop() override { return stop_.request(); }

    void set_product_version(std::string version);

private:
    // Every instance with a process, in name order, stopped as described above.
    void stop_instances_in_order();

    StopRequest stop_;
    std::shared_ptr<PyxServerProvider> status_provider_;
    std::string product_version_;
};

}  // namespace OrvixSrv
