/*
 * Runs the service manager under systemd and brings it down one instance at a time. The run goes
 * through provider, web interface and supervision loop, and a failed web start takes the same way
 * down as a normal stop. The loop gets the status provider as a bare pointer, so the provider has
 * to outlive it and is dropped only in the final stop. Progress goes to systemd as notifications,
 * whose results are ignored because a lost message must not halt the shutdown.
 */
#include "system_service_systemd.h"

#include <iostream>
#include <utility>

#include "Helper/threading.h"
#include "event_log.h"
#include "local_pipe.h"
#include "named_pipes.h"
#include "process/process_launcher.h"
#include "pyx/pyx_server_provider.h"
#include "systemd_notify.h"
#include "systemd_unit.h"
#include "tray_pipes.h"

namespace OrvixSrv {

namespace {

constexpr char kNotUnderSystemd[] =
    "The service manager runs as a systemd service only (NOTIFY_SOCKET or INVOCATION_ID is not set): start it with "
    "systemctl, or run it as a user with --serviceUsermode.";
constexpr char kStartUnderSystemd[] = "Starting the service manager under systemd";
constexpr char kSystemdWebDown[] = "The service web interface did not start.";
constexpr char kOrderlyStop[] = "Shutting down ";
constexpr char kReturnedError[] = "Service returned error ";
constexpr int kEndLookMs = 50;
constexpr int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

SystemServiceSystemdImpl::SystemServiceSystemdImpl()
    : SystemService(false), status_provider_(std::make_shared<PyxServerProvider>()) {}

// The qualified call settles at compile time which stop() runs. After a finished run() this is the
// second call, so the base class's stop() has to bear being repeated.
SystemServiceSystemdImpl::~SystemServiceSystemdImpl() { SystemServiceSystemdImpl::stop(); }

// Call it before run(), which hands the version to the status provider once, at its start.
void SystemServiceSystemdImpl::set_product_version(std::string version) { product_version_ = std::move(version); }

ResultPair SystemServiceSystemdImpl::install() {
    return install_unit(UnitInstallation::for_this_program(service_dir()), std::cout);
}

ResultPair SystemServiceSystemdImpl::run() {
    if (!started_by_systemd()) {
        report_service_error(kStartUnderSystemd, static_cast<uint32_t>(ErrorValue::UNEXPECTED));
        return ResultPair(ErrorValue::UNEXPECTED, kNotUnderSystemd);
    }
    if (status_provider_) status_provider_->start(product_version_);
    // Without the web interface READY=1 is never sent, so systemd does not count the unit as
    // started.
    bool const serving = start_web_interface();
    if (serving) {
        (void)notify_systemd("READY=1");
        supervision_loop(stop_, status_provider_.get());
    }
    (void)notify_systemd("STOPPING=1");
    stop_instances_in_order();
    stop();
    return serving ? ResultPair() : ResultPair(ErrorValue::UNEXPECTED, kSystemdWebDown);
}

void SystemServiceSystemdImpl::stop_instances_in_order() {
    // Held through the waits below, so other users of this mutex may be kept waiting for many
    // seconds.
    MutexLock const lock(mutex());
    for (auto& [name, record] : instances()) {
        if (!record.process) continue;
        Process& process = *record.process;
        if (process.is_running()) {
            // Each instance may take its whole orderly stop; systemd is told so before each one.
            (void)notify_systemd("EXTEND_TIMEOUT_USEC=" +
                                 std::to_string(int64_t{kInstanceStopSeconds} * kMicrosecondsPerSecond));
            std::string const pipe = LocalPipe::full_name(kTrayPipeName + std::to_string(process.process_id()), true);
            ResultPair const sent = Pipe::send_message(pipe, SysTrayCommandPipe::kShutdown, kShutdownAttempts);
            bool ended = false;
            if (sent.result() == ErrorValue::SUCCESS) {
                // Looks every 50 ms, at most 5000 / 50 = 100 times, and leaves early once the
                // process has ended. If the message could not be sent, the wait is skipped and the
                // process is terminated at once.
                for (int waited = 0; waited < kShutdownWaitMs && process.is_running(); waited += kEndLookMs) {
                    sleep_ms(kEndLookMs);
                }
                ended = !process.is_running();
            }
            if (!ended) {
                // SESSION_TIMEOUT means the instance got the message but did not end in time;
                // otherwise the entry carries the sending error.
                ErrorValue const code =
                    sent.result() == ErrorValue::SUCCESS ? ErrorValue::SESSION_TIMEOUT : sent.result();
                report_service_error(kOrderlyStop + name, static_cast<uint32_t>(code));
                (void)process.terminate();
            }
        }
        // Also reached by an instance that ended by itself earlier. One that was terminated above
        // can leave a second entry here if its exit code is not 0.
        if (!process.is_running() && process.exit_code() != 0) {
            report_service_error(kReturnedError + name, process.exit_code());
            if (process.exit_code() == kStillActive) (void)process.terminate();
        }
        record.process.reset();
    }
}

// Success says only that systemctl was started. The restart needs this very process to end, so
// waiting here for systemctl would hold up what it waits for.
ResultPair SystemServiceSystemdImpl::restart() {
    Process process("systemctl", std::vector<std::string>{"restart", kUnitName}, "", "Orvix");
    return process.start(0, 0);
}

void SystemServiceSystemdImpl::stop() {
    status_provider_.reset();
    SystemService::stop();
}

}  // namespace OrvixSrv
