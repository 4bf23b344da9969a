#pragma once

// The service manager as an ordinary process of the logged-on user (--serviceRun --serviceUsermode): it runs in
// the foreground until SIGTERM or SIGINT, guarded by a lock in the per-user data directory
// (ORVIX_USER_DATA_DIR moves it) so that one user runs one manager.

#include <memory>

#include "system_service.h"
#include "working_directory_lock.h"

namespace OrvixSrv {

class SystemServiceImpl final : public SystemService {
public:
    static constexpr char kLockFile[] = "OrvixSrv.lock";
    // About 12 s for a manager that is still stopping to let go.
    static constexpr int kLockTries = 120;
    static constexpr int kLockIntervalMs = 100;

    // Makes its status provider; the lock lies in the per-user data directory.
    SystemServiceImpl();
    // Releases the lock and the status provider.
    ~SystemServiceImpl() override;

    // Takes the lock (SERVER_ALREADY_RUNNING "System service already running" when another manager holds it),
    // starts the status provider with the product version and the web interface, supervises the instances
    // until a stop is requested, then ends every instance process and stops.
    ResultPair run() override;
    // Nothing to install for a user.
    ResultPair install() override { return ResultPair(); }
    // Ends every instance process, starts the manager again with its command line, without waiting, and stops
    // this one; the successor takes the lock once this one has let it go.
    ResultPair restart() override;
    void stop() override;
    bool request_stop() override { return stop_.request(); }

    bool running() const noexcept { return running_.load(); }
    void set_product_version(std::string version);
    // The lock's attempts (tests shorten the wait).
    void set_lock_tries(int tries, int interval_ms) noexcept;

private:
    StopRequest stop_;
    std::atomic<bool> running_{false};
    std::shared_ptr<PyxServerProvider> status_provider_;
    WorkingDirectoryLock lock_;
    std::string product_version_;
    int lock_tries_ = kLockTries;
    int lock_interval_ms_ = kLockIntervalMs;
};

}  // namespace OrvixSrv
