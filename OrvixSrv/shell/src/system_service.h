#pragma once

// The service manager: instead of serving a project itself, the program keeps several server instances running,
// each a child run of the program with its own working directory "service/<name>" below the service directory.
//
// `SystemService` is the part both ways of running the manager share (user mode, system_service_user.h; under
// systemd, system_service_systemd.h): one `ServiceInstance` record per instance directory found on disk, each
// instance's endpoints and project name read from its storage database, the supervision pass that starts,
// watches, restarts and disables instance processes, the service configuration "OrvixSrv.Service.Config.json"
// (which instances are disabled or being removed), the one-shot child runs that add, validate and reset
// instances, and the local web interface with its pipes (the token pipe and the state pipe the tray reads).
//
// Layout on disk: D/service/<name>/ is an instance's working directory, D/service/<name>/storage.db its storage
// database, D/OrvixSrv.Service.Config.json the service configuration.
//
// Threads: the supervision pass runs on the run loop's thread; the web interface calls the instance operations
// from its pool. `mutex` guards the records and the configuration; it is let go before an instance process is
// started, a storage database is read or a child run validates or adds an instance, and the record is looked up
// again afterwards. It stays held through the 500 ms pause before a restart and through a whole factory reset.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class Process;
class PyxServerProvider;
class ServiceNamedPipe;
class SysTrayServiceStatePipe;
class SystemServiceHttpServer;
class Threading;
class IPipeHost;

// A service manager as the start-up drives it.
class ISystemService {
public:
    ISystemService() = default;
    ISystemService(ISystemService const&) = delete;
    ISystemService& operator=(ISystemService const&) = delete;
    virtual ~ISystemService() = default;

    // Runs the manager until it is asked to stop.
    virtual ResultPair run() = 0;
    // Installs the manager as the system's service (user mode: nothing to do, SUCCESS).
    virtual ResultPair install() = 0;
    // Restarts the manager.
    virtual ResultPair restart() = 0;
    // Stops the web interface and lets go of its pipes and pool.
    virtual void stop() = 0;
    // Asks a running `run` to end; whether a stop had been asked for before. Any thread.
    virtual bool request_stop() = 0;
};

// The process-wide manager of a --serviceInstall or --serviceRun run, for the signal handler; empty in every
// other mode. Any thread.
std::shared_ptr<ISystemService> active_system_service();
void set_active_system_service(std::shared_ptr<ISystemService> service);

// A stop request that wakes a waiting run loop. Any thread.
class StopRequest {
public:
    // Whether a stop had been requested before.
    bool request();
    bool requested() const noexcept { return requested_.load(); }
    // Waits until the time is over or a stop is requested; whether one is.
    bool wait_for(int64_t milliseconds);

private:
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

// What pipes that run on a pool of their own ask of the process: that pool, and whether it still runs.
std::shared_ptr<IPipeHost> make_pool_pipe_host(std::shared_ptr<Threading> pool);

// The state of an instance as the web interface, the tray and the status provider report it.
enum class ServiceInstanceState : int32_t {
    Stopped = 0,
    Running = 1,
    Disabled = 3,
    Failed = 4,
};

// ENTRY_NOT_FOUND "Instance '<name>' is being removed".
ResultPair instance_removed_error(std::string const& name);

// One instance of the manager.
struct ServiceInstance {
    // The instance's server process; empty when none was started or after it ended.
    std::shared_ptr<Process> process;
    // The instance's web-server endpoints, from its storage database.
    std::vector<std::string> endpoints;
    std::string service_name;
    std::string project_name;
    // Full path of the instance directory, the process's working directory.
    std::string working_dir;
    // The directory of the program that runs the instance.
    std::string program_dir;
    // The storage database holds a password for the built-in administrator.
    bool admin_password_set = false;
    bool disabled = false;
    bool pending_removal = false;
    // Ends of the process in a row that the supervision noticed.
    uint64_t failures = 0;
    Timestamp created = Timestamp::now();
    // The result of the last start check.
    ResultPair last_error;
    // The result of the last read of the storage database.
    ResultPair storage_result;

    // `last_error` when it failed, else `storage_result`.
    ResultPair const& result() const;
    ServiceInstanceState state() const;
    // Reads the endpoints, project name and password flag from "storage.db" in `working_dir`, waiting up to
    // 2000 ms for the file and for endpoints in it (a run that is still adding the instance writes them).
    ResultPair read_storage();
    // Ends the process (SIGTERM to its group, then SIGKILL after the grace time) and drops it; false, with
    // `last_error` set, when it still runs.
    bool shutdown();
    // Shuts the instance down and runs the factory reset on its directory (--silent --factoryReset and the
    // instance's `arguments`) with the program of `program_dir`; a failed shutdown gives `last_error`.
    ResultPair factory_reset(std::vector<std::string> const& arguments);
};

// What `ServiceInstance::read_storage` does, on values of its own, so that the supervision can read outside the
// manager's lock: STORAGE when there is no database or it holds no endpoints after 2000 ms.
ResultPair read_instance_directory(std::string const& working_dir, std::vector<std::string>& endpoints,
                                   std::string& project_name, bool& admin_password_set);

// An instance name is one path component of letters, digits, '_', '.' and '-', not "." or "..": it becomes
// a directory that removing the instance deletes, so nothing else may name one.
bool is_valid_instance_name(std::string const& name);

class SystemService : public ISystemService {
public:
    // The manager's files.
    static constexpr char kInstancesFolder[] = "service";
    static constexpr char kServiceConfigFile[] = "OrvixSrv.Service.Config.json";
    static constexpr char kStorageFile[] = "storage.db";
    static constexpr char kProgramFile[] = "OrvixSrv";
    static constexpr uint16_t kDefaultWebPort = 19800;
    static constexpr unsigned kWebThreads = 8;
    // The supervision: an instance that ended more often than this in a row is disabled.
    static constexpr uint64_t kFailuresTolerated = 5;
    static constexpr int kRestartPauseMs = 500;
    // The child runs on instances.
    static constexpr int32_t kAddTimeoutMs = 14000;
    static constexpr int32_t kValidateTimeoutMs = 5000;
    static constexpr int32_t kResetTimeoutMs = 10000;
    // How long stop waits for the web interface's pool.
    static constexpr int64_t kPoolStopMs = 5000;
    static constexpr int64_t kSupervisionPauseMs = 500;

    // `print_web_url`: starting the web interface prints its address (with the console token on a terminal).
    explicit SystemService(bool print_web_url);
    ~SystemService() override;

    // ---- Set before `run`

    void set_service_dir(std::string directory) EXCLUDES(mutex_);
    std::string service_dir() const EXCLUDES(mutex_);
    void set_command_line(std::string command_line) EXCLUDES(mutex_);
    std::string command_line() const EXCLUDES(mutex_);
    // The manager's own diagnostics flags, which every instance run takes over.
    void set_diagnostics(bool webserver, bool extension_process) noexcept;
    // The directory of the program the instances are runs of; the running program's by default.
    void set_program_dir(std::string directory) EXCLUDES(mutex_);
    std::string program_dir() const EXCLUDES(mutex_);
    std::string program_file() const;
    uint16_t web_port() const noexcept { return web_port_.load(); }
    void set_web_port(uint16_t port) noexcept { web_port_.store(port); }

    // ---- The supervision and the state lists

    // One supervision pass over the instance directories of `service_dir`: new directories become records, a
    // removal is retried, instances without storage or disabled are shut down, the others are started or
    // checked. Always true (the run loop goes on).
    bool supervise(std::string const& service_dir) EXCLUDES(mutex_);
    // One object per instance, in name order: "state", "pid" (while a process is set), "serviceName",
    // "projectName", "endpoints", "architecture", "serviceMode" (true), "serverTime" (now).
    std::vector<Value> instance_states() const EXCLUDES(mutex_);
    std::map<std::string, ServiceInstance> copy_instances() const EXCLUDES(mutex_);

    // ---- Operations of the web interface (and the supervision); each takes the mutex itself

    // ENTRY_NOT_FOUND without a record, `instance_removed_error` while it is being removed; then the flag is set
    // and the configuration stored (its result returned). The next pass stops or starts the process.
    ResultPair disable_instance(std::string const& name) EXCLUDES(mutex_);
    // Also resets the failure count.
    ResultPair enable_instance(std::string const& name) EXCLUDES(mutex_);
    // SUCCESS without a record. Shuts the instance down, marks it as being removed and deletes its directory;
    // UNEXPECTED when the directory cannot go, and later passes retry.
    ResultPair remove_instance(std::string const& name) EXCLUDES(mutex_);
    // Creates an instance through a child run of the program: HTTP on the port at 127.0.0.1 (`ipv4`) and [::1]
    // (`ipv6`), HTTPS on the TLS port at 0.0.0.0 and [::] when it is not 0; the password reaches the child on
    // its standard input.
    ResultPair add_instance(std::string const& name, uint16_t port, uint16_t tls_port, bool ipv4, bool ipv6,
                            std::string const& password) EXCLUDES(mutex_);
    // Resets the instance to its delivered state and adds it again with its endpoints (wildcard HTTP endpoints
    // come back as loopback ones); holds the mutex throughout.
    ResultPair factory_reset_instance(std::string const& name) EXCLUDES(mutex_);

    // Checks the instance's process or starts it (the supervision's step).
    ResultPair start_instance(std::string const& name) EXCLUDES(mutex_);
    // A --validateStorage run on the instance, its output as the result's text.
    ResultPair validate_instance_storage(std::string const& name) EXCLUDES(mutex_);
    // The arguments every run on an instance carries: --silent, the manager's diagnostics flags, the instance's
    // storage directory and the extension directory of all extensions.
    std::vector<std::string> instance_arguments(ServiceInstance const& record) const;

    // ---- The service configuration

    // Reads the file when it can be read; a missing or broken file leaves the configuration absent. SUCCESS.
    ResultPair load_config() EXCLUDES(mutex_);
    // Writes one member per disabled or removed instance (and keeps those of names without a record): SUCCESS,
    // or STORAGE_STORE "Unable to store service config." / "Unable to write service config.".
    ResultPair store_config() EXCLUDES(mutex_);
    // Drops the members whose name has no record and stores the file when any went.
    void prune_config() EXCLUDES(mutex_);
    std::optional<Value> service_config() const EXCLUDES(mutex_);

    // ---- The web interface

    // The pool of 8 threads, the token pipe, the state pipe and the web interface on 127.0.0.1 at the web port;
    // false, with a system-log entry, when the interface cannot start.
    bool start_web_interface();
    // Stops the web interface, lets go of its pipes and stops its pool (up to 5000 ms).
    void stop() override;
    std::shared_ptr<SystemServiceHttpServer> web_server() const;
    std::shared_ptr<ServiceNamedPipe> token_pipe() const;

    // ---- The processes at the end of a run

    // Ends every instance process (SIGTERM, then SIGKILL after the grace time) and drops it, in name order.
    void terminate_instances() EXCLUDES(mutex_);

protected:
    // Every 500 ms until a stop is requested: a supervision pass, and the instances' states to the status
    // provider (when there is one).
    void supervision_loop(StopRequest& stop, PyxServerProvider* provider);

    Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }
    std::map<std::string, ServiceInstance>& instances() REQUIRES(mutex_) { return instances_; }
    bool webserver_diagnostics() const noexcept { return webserver_diagnostics_.load(); }
    bool extension_process_diagnostics() const noexcept { return extension_process_diagnostics_.load(); }

private:
    // The pass's steps for one instance directory.
    void supervise_directory(std::string const& directory) EXCLUDES(mutex_);
    // The service configuration rebuilt from the records.
    Value config_from_records() const REQUIRES(mutex_);
    std::string instances_dir() const REQUIRES(mutex_);
    void record_start_failure(std::string const& name, ResultPair const& started, ResultPair const& validated)
        EXCLUDES(mutex_);

    mutable Mutex mutex_;
    std::string service_dir_ GUARDED_BY(mutex_);
    std::string command_line_ GUARDED_BY(mutex_);
    std::string program_dir_ GUARDED_BY(mutex_);
    std::map<std::string, ServiceInstance> instances_ GUARDED_BY(mutex_);
    std::optional<Value> service_config_ GUARDED_BY(mutex_);

    std::atomic<uint16_t> web_port_{kDefaultWebPort};
    std::atomic<bool> webserver_diagnostics_{false};
    std::atomic<bool> extension_process_diagnostics_{false};
    bool const print_web_url_;

    // The web interface and its pipes; made by start_web_interface and dropped by stop, on the run loop's
    // thread, read by the accessors.
    mutable Mutex web_mutex_;
    std::shared_ptr<Threading> web_pool_ GUARDED_BY(web_mutex_);
    std::shared_ptr<IPipeHost> pipe_host_ GUARDED_BY(web_mutex_);
    std::shared_ptr<ServiceNamedPipe> token_pipe_ GUARDED_BY(web_mutex_);
    std::shared_ptr<SysTrayServiceStatePipe> state_pipe_ GUARDED_BY(web_mutex_);
    std::shared_ptr<SystemServiceHttpServer> web_server_ GUARDED_BY(web_mutex_);
};

}  // namespace OrvixSrv
