/*
 * Runs the service manager in the foreground for one user, with a lock file deciding which process
 * may be the manager. Nothing is started before the lock is held. A restart starts the successor
 * first and then asks this manager to stop, so the two overlap and the successor's lock attempts
 * bridge the gap.
 */
#include "system_service_user.h"

#include <utility>

#include "Helper/data_directories.h"
#include "Helper/path_text.h"
#include "host/restartable_host.h"
#include "pyx/pyx_server_provider.h"

namespace OrvixSrv {

namespace {

constexpr char kManagerRunning[] = "System service already running";
constexpr char kNoUserDirectory[] = "Unable to obtain the per-user data directory";
constexpr char kUserWebDown[] = "The service web interface did not start.";
constexpr char kNotRestarted[] = "Unable to start the service manager again";

// An empty result stands for a missing user directory; run() tests for it before it tries the
// lock.
std::string user_lock_path() {
    std::string const directory = File::user_data_directory();
    return directory.empty() ? std::string() : File::combine(directory, SystemServiceImpl::kLockFile);
}

}  // namespace

// The lock path is settled here, at construction, while the lock itself is taken only in run().
SystemServiceImpl::SystemServiceImpl()
    : SystemService(true), status_provider_(std::make_shared<PyxServerProvider>()), lock_(user_lock_path(), true) {}

SystemServiceImpl::~SystemServiceImpl() { SystemServiceImpl::stop(); }

void SystemServiceImpl::set_product_version(std::string version) { product_version_ = std::move(version); }

// Has an effect only before run() takes the lock; 3 tries at 10 ms, for example, give up after
// about 30 ms.
void SystemServiceImpl::set_lock_tries(int tries, int interval_ms) noexcept {
    lock_tries_ = tries;
    lock_interval_ms_ = interval_ms;
}

ResultPair SystemServiceImpl::run() {
    if (lock_.path().empty()) return ResultPair(ErrorValue::UNEXPECTED, kNoUserDirectory);
    if (!lock_.acquire(lock_tries_, lock_interval_ms_)) {
        return ResultPair(ErrorValue::SERVER_ALREADY_RUNNING, kManagerRunning);
    }
    // Set only once the lock is held, so running() stays false after both early returns.
    running_.store(true);
    if (status_provider_) status_provider_->start(product_version_);
    bool const serving = start_web_interface();
    if (serving) supervision_loop(stop_, status_provider_.get());
    terminate_instances();
    stop();
    // Without its web interface the manager did nothing: that is no success.
    return serving ? ResultPair() : ResultPair(ErrorValue::UNEXPECTED, kUserWebDown);
}

ResultPair SystemServiceImpl::restart() {
    // The instances end before the successor exists, so it does not meet those of this manager.
    terminate_instances();
    uint32_t const successor = start_server_process(program_file(), command_line());
    // No stop is requested on this path: the present manager stays in charge and its supervision
    // goes on.
    if (successor == 0) return ResultPair(ErrorValue::UNEXPECTED, kNotRestarted);
    // This manager makes way: left running, it would start the instances again and keep the lock the successor
    // waits for.
    (void)request_stop();
    return ResultPair();
}

void SystemServiceImpl::stop() {
    status_provider_.reset();
    SystemService::stop();
}

}  // namespace OrvixSrv
