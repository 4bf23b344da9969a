// The manager's records, the supervision pass, the service configuration and the web interface with its pipes.
// The instance processes and the child runs on instances are in service_instances.cpp.

#include "system_service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/host_facts.h"
#include "Helper/json_text.h"
#include "Helper/path_text.h"
#include "Helper/threading.h"
#include "OrvixSrv/Views.h"
#include "event_log.h"
#include "instance_storage.h"
#include "process/process_launcher.h"
#include "pyx/pyx_server_provider.h"
#include "service_pipes.h"
#include "service_web_server.h"
#include "tray_pipes.h"

namespace OrvixSrv {

namespace {

// Keeps one record per instance directory on disk and repeatedly brings each instance's process
// into line with its record. `supervision_loop` calls `supervise`, which walks the directories,
// reads each storage database, starts or shuts down processes, and at the end drops records and
// configuration members whose directory has gone. The enable, disable and remove operations change
// the flags in the same records under `mutex_` and write them to the configuration file, and a
// later pass acts on them. The web interface has its own lock, `web_mutex_`, and its own thread
// pool. Slow work such as waiting for a database runs on local values, after which the record is
// looked up again.
constexpr char kEnabled[] = "enabled";
constexpr char kPendingRemoval[] = "pendingRemoval";
// Closes the quote that `kInstanceQuote` opens: for "web1" the two give "Instance 'web1' is being
// removed".
constexpr char kBeingRemoved[] = "' is being removed";
constexpr char kInstanceQuote[] = "Instance '";
constexpr char kNoDatabase[] = "Storage database does not exist at '";
constexpr char kNoEndpoints[] = "The storage database does not contain any webserver endpoints.";
constexpr char kCannotStore[] = "Unable to store service config.";
constexpr char kCannotWrite[] = "Unable to write service config.";
constexpr char kCannotShutDown[] = "Unable to shutdown server";
// Opens a quote that `remove_instance` closes after the path, followed by " (error N";
// `kRetriedInBackground` begins with the matching bracket. Changing one fragment means checking
// the other.
constexpr char kCannotDelete[] = "Unable to delete working directory '";
constexpr char kRetriedInBackground[] = "). Removing the instance is retried in the background.";
constexpr char kWebInterfaceFailed[] = "Failed to start service web interface: ";
constexpr char kWebInterfaceAt[] = "Service web interface: http://";
constexpr char kLoopback[] = "127.0.0.1";
// Waiting for an instance's storage database and for endpoints in it.
constexpr int64_t kStorageWaitMs = 2000;
constexpr uint64_t kStoragePollMs = 100;
// Removing a directory: retries for files that cannot be deleted at once.
constexpr int32_t kRemoveRetries = 100;

Mutex g_active_mutex;
std::shared_ptr<ISystemService> g_active_service GUARDED_BY(g_active_mutex);

// What the manager's pipes ask of the process: the web interface's pool, and whether the manager still runs.
class ServicePipeHost final : public IPipeHost {
public:
    explicit ServicePipeHost(std::shared_ptr<Threading> pool) : pool_(std::move(pool)) {}

    Threading& threading() override { return *pool_; }
    // Tied to the pool alone, so the pipes see the manager as active until `SystemService::stop`
    // stops that pool.
    bool is_active() const override { return !pool_->is_stopped(); }
    std::string server_state_json() override { return {}; }
    // The manager is stopped through its own stop request, never through a pipe.
    void stop(int32_t) override {}
    void restart() override {}

private:
    std::shared_ptr<Threading> const pool_;
};

// Measured on the steady clock, so a change of the system time neither shortens nor stretches the
// wait. The comparison is strict: at exactly 2000 ms the wait still goes on, and the next poll
// about 100 ms later ends it.
bool storage_wait_over(int64_t started_ms) {
    return Timestamp::steady_now().milliseconds() - started_ms > kStorageWaitMs;
}

}  // namespace

std::shared_ptr<IPipeHost> make_pool_pipe_host(std::shared_ptr<Threading> pool) {
    return std::make_shared<ServicePipeHost>(std::move(pool));
}

std::shared_ptr<ISystemService> active_system_service() {
    MutexLock const lock(g_active_mutex);
    // The caller gets its own reference, so the manager stays alive while it is used even if
    // another thread replaces it meanwhile.
    return g_active_service;
}

void set_active_system_service(std::shared_ptr<ISystemService> service) {
    std::shared_ptr<ISystemService> previous;
    {
        MutexLock const lock(g_active_mutex);
        previous = std::exchange(g_active_service, std::move(service));
    }
    // The previous one goes outside the lock: its destructor may take time.
}

ResultPair instance_removed_error(std::string const& name) {
    return ResultPair(ErrorValue::ENTRY_NOT_FOUND, kInstanceQuote + name + kBeingRemoved);
}

// Compares against ASCII ranges rather than asking the locale, so accented letters and every
// separator are refused. "web-1.test" passes; "", "..", "a/b" and "my instance" do not.
bool is_valid_instance_name(std::string const& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

// ---- StopRequest

bool StopRequest::request() {
    // The exchange makes the first caller get false and later ones true, even when several threads
    // ask at once. The flag is not cleared again, so a request made before the loop starts still
    // counts.
    bool const before = requested_.exchange(true);
    {
        // Taken so that a waiter between its look at the flag and its wait cannot miss the wake-up.
        std::lock_guard const lock(mutex_);
    }
    woken_.notify_all();
    return before;
}

bool StopRequest::wait_for(int64_t milliseconds) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting and after every wake-up: a stop that is already
    // requested returns at once, and a spurious wake-up does not end the pause early. The return
    // value is the flag, not whether the time ran out.
    return woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return requested_.load(); });
}

// ---- ServiceInstance

ResultPair const& ServiceInstance::result() const {
    // Returns a reference into the record, so it is valid only as long as the record is, and for a
    // record of the manager only while `mutex_` is held.
    return last_error.result() != ErrorValue::SUCCESS ? last_error : storage_result;
}

ServiceInstanceState ServiceInstance::state() const {
    // The flags come before the results: a disabled instance whose last start failed reports
    // Disabled (3), not Failed (4). A failed result in turn hides a process that is still set.
    if (disabled || pending_removal) return ServiceInstanceState::Disabled;
    if (result().result() != ErrorValue::SUCCESS) return ServiceInstanceState::Failed;
    return process ? ServiceInstanceState::Running : ServiceInstanceState::Stopped;
}

ResultPair read_instance_directory(std::string const& working_dir, std::vector<std::string>& endpoints,
                                   std::string& project_name, bool& admin_password_set) {
    std::string const database = File::combine(working_dir, SystemService::kStorageFile);
    // One start time serves both loops, so the file and its endpoints share a single budget of
    // 2000 ms. If the database appears after 1500 ms, about 500 ms remain for endpoints to show up
    // in it.
    int64_t const started = Timestamp::steady_now().milliseconds();
    while (!File::is_file(database)) {
        if (storage_wait_over(started)) return ResultPair(ErrorValue::STORAGE, kNoDatabase + database + "'.");
        sleep_ms(kStoragePollMs);
    }
    for (;;) {
        std::vector<std::string> found;
        ResultPair const read = read_instance_storage(database, found, project_name, admin_password_set);
        // Only an empty endpoint list is waited out; a failed read ends the wait at once.
        if (read.result() != ErrorValue::SUCCESS) return read;
        if (!found.empty()) {
            // `endpoints` changes only on success, while the project name and the password flag
            // are handed straight to each read. A caller that must keep its old values on failure
            // passes locals, as `supervise_directory` does.
            endpoints = std::move(found);
            return ResultPair();
        }
        // A run that is still adding the instance writes its endpoints a moment later.
        if (storage_wait_over(started)) return ResultPair(ErrorValue::STORAGE, kNoEndpoints);
        sleep_ms(kStoragePollMs);
    }
}

ResultPair ServiceInstance::read_storage() {
    return read_instance_directory(working_dir, endpoints, project_name, admin_password_set);
}

// ---- SystemService: construction and settings

SystemService::SystemService(bool print_web_url)
    : program_dir_(File::without_trailing_separators(File::application_directory())), print_web_url_(print_web_url) {}

SystemService::~SystemService() {
    // Stopping twice does nothing: an implementation that stopped already leaves nothing here.
    SystemService::stop();
}

void SystemService::set_service_dir(std::string directory) {
    MutexLock const lock(mutex_);
    service_dir_ = std::move(directory);
}

std::string SystemService::service_dir() const {
    MutexLock const lock(mutex_);
    return service_dir_;
}

void SystemService::set_command_line(std::string command_line) {
    MutexLock const lock(mutex_);
    command_line_ = std::move(command_line);
}

std::string SystemService::command_line() const {
    MutexLock const lock(mutex_);
    return command_line_;
}

void SystemService::set_diagnostics(bool webserver, bool extension_process) noexcept {
    webserver_diagnostics_.store(webserver);
    extension_process_diagnostics_.store(extension_process);
}

void SystemService::set_program_dir(std::string directory) {
    MutexLock const lock(mutex_);
    program_dir_ = File::without_trailing_separators(directory);
}

std::string SystemService::program_dir() const {
    MutexLock const lock(mutex_);
    return program_dir_;
}

// Goes through `program_dir`, which takes `mutex_`, so it must not be called with that mutex held.
std::string SystemService::program_file() const { return File::combine(program_dir(), kProgramFile); }

// Runs with `mutex_` held and therefore reads the member; `service_dir` would take the same mutex
// a second time.
std::string SystemService::instances_dir() const { return File::combine(service_dir_, kInstancesFolder); }

// ---- The supervision pass

bool SystemService::supervise(std::string const& service_dir) {
    bool loaded = false;
    {
        MutexLock const lock(mutex_);
        // The configuration must be in place before the first records are made, since a new record
        // takes its flags from it; otherwise a disabled instance would be started on the first
        // pass. While there is no usable file, the load is tried again on each pass.
        loaded = service_config_.has_value();
    }
    if (!loaded) (void)load_config();

    // The instances are looked for below the argument, whereas the configuration file is found
    // through `service_dir_`. `supervision_loop` passes the same path for both.
    std::string const instances = File::combine(service_dir, kInstancesFolder);
    std::vector<std::string> entries;
    File::list_directory(entries, instances, File::kAnyExtension, File::kListDirectories, true);
    for (std::string const& entry : entries) {
        // The list is a snapshot, and handling the entries before this one can take seconds, so a
        // directory may have gone by now.
        if (!File::is_directory(entry)) continue;
        // A directory that no add could have made, or one that leads out of the instances folder, is never an
        // instance: removing it would delete what it names.
        if (!is_valid_instance_name(File::file_name(entry)) || !File::resolves_inside(entry, instances)) continue;
        supervise_directory(entry);
    }

    {
        MutexLock const lock(mutex_);
        // The iterator moves on only when the record stays; `erase` invalidates it and returns the
        // next one.
        for (auto record = instances_.begin(); record != instances_.end();) {
            if (File::is_directory(record->second.working_dir)) {
                ++record;
                continue;
            }
            // A directory deleted by hand: its process must not run on unwatched.
            (void)record->second.shutdown();
            record = instances_.erase(record);
        }
    }
    // Runs after the records of vanished directories are erased, because a member is dropped
    // exactly when its name has no record. It takes `mutex_` itself, so the block above has to end
    // first.
    prune_config();
    return true;
}

void SystemService::supervise_directory(std::string const& directory) {
    std::string const name = File::file_name(directory);
    {
        MutexLock const lock(mutex_);
        // A known name keeps its record with process, failure count and flags; only a new one is
        // default-constructed.
        auto const [found, inserted] = instances_.try_emplace(name);
        ServiceInstance& record = found->second;
        // The configuration is consulted once, when the record is created. From then on the
        // record's flags decide and the configuration is rebuilt from them, so editing the file by
        // hand does not affect an instance that has a record.
        if (inserted && service_config_) {
            ConstValueRef const member = ConstValueRef(*service_config_)[name];
            if (member.bound()) {
                ConstValueRef const enabled = member[kEnabled];
                ConstValueRef const removal = member[kPendingRemoval];
                // A missing member means enabled: {"enabled": false} disables the instance, while
                // an entry holding only "pendingRemoval" leaves `disabled` false.
                record.disabled = enabled.bound() && !enabled.get_bool();
                record.pending_removal = removal.bound() && removal.get_bool();
            }
        }
        record.working_dir = directory;
        record.service_name = name;
        // Refreshed on each pass, so a directory given to `set_program_dir` reaches existing
        // records too.
        record.program_dir = program_dir_;
        // The mark may come from the configuration, so a removal that failed before the manager
        // was restarted is taken up again here. Returning keeps the instance from being started.
        if (record.pending_removal) {
            // Retried every pass; the record goes with its directory at the end of the pass.
            if (File::is_directory(directory)) (void)File::remove_directory(directory, 0);
            return;
        }
        // Without its database a running instance is shut down first; reading waits for a later
        // pass, so this one does not spend 2 s on a file known to be gone.
        if (record.process && !File::is_file(File::combine(directory, kStorageFile))) {
            (void)record.shutdown();
            return;
        }
    }

    // Read without the lock: waiting for a database that an add run still writes takes up to 2 s.
    std::vector<std::string> endpoints;
    std::string project_name;
    bool admin_password_set = false;
    ResultPair const read = read_instance_directory(directory, endpoints, project_name, admin_password_set);
    {
        MutexLock const lock(mutex_);
        auto const found = instances_.find(name);
        // While the lock was free, `remove_instance` may have erased the record or marked it, so
        // references from the block above are no longer usable.
        if (found == instances_.end() || found->second.pending_removal) return;
        ServiceInstance& record = found->second;
        // Stored for failures as well, which makes `state` report Failed. The endpoints and
        // project name of the last good read stay in the record.
        record.storage_result = read;
        if (read.result() == ErrorValue::SUCCESS) {
            record.endpoints = std::move(endpoints);
            record.project_name = std::move(project_name);
            record.admin_password_set = admin_password_set;
        } else {
            return;
        }
        // Checked after the read, so that the state lists show the endpoints of a disabled
        // instance too, and with the current flag, which may have changed during the read.
        if (record.disabled) {
            (void)record.shutdown();
            return;
        }
    }

    ResultPair const started = start_instance(name);
    if (started.result() == ErrorValue::SUCCESS) {
        MutexLock const lock(mutex_);
        // Storing the success clears an earlier start error; otherwise `state` would go on
        // reporting Failed for an instance that runs again.
        if (auto const found = instances_.find(name); found != instances_.end()) found->second.last_error = started;
        return;
    }
    // The validation is a child run on the instance. As an argument it is finished before
    // `record_start_failure` takes the lock, so the web interface is not held up by it.
    record_start_failure(name, started, validate_instance_storage(name));
}

void SystemService::record_start_failure(std::string const& name, ResultPair const& started,
                                         ResultPair const& validated) {
    MutexLock const lock(mutex_);
    auto const found = instances_.find(name);
    if (found == instances_.end() || found->second.pending_removal) return;
    ServiceInstance& record = found->second;
    bool const validation_failed = validated.result() != ErrorValue::SUCCESS;
    // A copy as `std::string`, so that the comparisons below look at the characters and not at
    // pointers, and the old text outlives the assignment to `last_error`.
    std::string const last_text = record.last_error.text();
    bool const changed = record.last_error.result() != started.result() || last_text != started.text() ||
                         (validation_failed && last_text != validated.text());
    // Logged once per change, not once per pass.
    if (!changed) return;
    // The error code stays that of the start, while the text comes from the validation when that
    // failed too.
    record.last_error = validation_failed ? ResultPair(started.result(), validated.text()) : started;
    // 0 stands for no process. With an empty error text the brackets are left out as well:
    // "Starting service instance web1 [pid 0] failed with error N".
    pid_t const pid = record.process ? record.process->process_id() : 0;
    std::string text = "Starting service instance " + name + " [pid " + std::to_string(pid) + "] failed with error " +
                       std::to_string(static_cast<uint32_t>(record.last_error.result()));
    if (*record.last_error.text() != '\0') text.append(" (").append(record.last_error.text()).append(")");
    write_event_log(text, 3);
}

std::vector<Value> SystemService::instance_states() const {
    std::string const architecture = Net::platform_name();
    MutexLock const lock(mutex_);
    std::vector<Value> states;
    states.reserve(instances_.size());
    for (auto const& [name, record] : instances_) {
        Value state;
        ObjectView const members = state.ensure_object();
        members.insert("state", Value(static_cast<int32_t>(record.state())));
        // Left out rather than set to 0 when there is no process, so readers must expect the
        // member to be missing.
        if (record.process) members.insert("pid", Value(static_cast<int32_t>(record.process->process_id())));
        members.insert("serviceName", Value(std::string_view(record.service_name)));
        members.insert("projectName", Value(std::string_view(record.project_name)));
        Value endpoints;
        VectorView const list = endpoints.ensure_vector();
        for (std::string const& endpoint : record.endpoints) list << Value(std::string_view(endpoint));
        // Moved in only after the loop, since `list` writes into this value.
        members.insert("endpoints", std::move(endpoints));
        members.insert("architecture", Value(std::string_view(architecture)));
        members.insert("serviceMode", Value(true));
        members.insert("serverTime", Value(Timestamp::now()));
        states.push_back(std::move(state));
    }
    return states;
}

std::map<std::string, ServiceInstance> SystemService::copy_instances() const {
    MutexLock const lock(mutex_);
    // A snapshot: changing a copied flag does not reach the manager, but the `process` pointers
    // are shared, so a copy can keep a process object alive after the manager has dropped it.
    return instances_;
}

// ---- Enable, disable, remove

ResultPair SystemService::disable_instance(std::string const& name) {
    {
        MutexLock const lock(mutex_);
        auto const found = instances_.find(name);
        if (found == instances_.end()) return ResultPair(ErrorValue::ENTRY_NOT_FOUND);
        if (found->second.pending_removal) return instance_removed_error(name);
        // Set before the configuration is written and not taken back if writing fails: the caller
        // then sees the error, yet the next pass still stops the instance.
        found->second.disabled = true;
    }
    return store_config();
}

ResultPair SystemService::enable_instance(std::string const& name) {
    {
        MutexLock const lock(mutex_);
        auto const found = instances_.find(name);
        if (found == instances_.end()) return ResultPair(ErrorValue::ENTRY_NOT_FOUND);
        if (found->second.pending_removal) return instance_removed_error(name);
        found->second.disabled = false;
        // An instance disabled for ending more than 5 times in a row would otherwise come back
        // with its count already above the limit.
        found->second.failures = 0;
    }
    return store_config();
}

ResultPair SystemService::remove_instance(std::string const& name) {
    ResultPair result;
    {
        MutexLock const lock(mutex_);
        auto const found = instances_.find(name);
        if (found == instances_.end()) return ResultPair();
        ServiceInstance& record = found->second;
        // The process has to be gone before its files are deleted. If it cannot be ended, the
        // record is left unmarked, and the instance stays under normal supervision.
        if (!record.shutdown()) return ResultPair(ErrorValue::UNEXPECTED, kCannotShutDown);
        record.pending_removal = true;
        int error = 0;
        // A directory that is already gone counts as removed. `error` is only reported when the
        // deletion was tried and failed.
        bool const removed = !File::is_directory(record.working_dir) ||
                             File::remove_directory(record.working_dir, kRemoveRetries, error);
        if (removed) {
            // `config_from_records` keeps members whose name has no record, so without this the
            // flags of the erased instance would be written back by the store below.
            if (service_config_ && service_config_->type() == ValueType::Struct) {
                (void)service_config_->ensure_object().remove(name);
            }
            // Ends the life of `record`; nothing after this may use the reference.
            instances_.erase(found);
        } else {
            result = ResultPair(ErrorValue::UNEXPECTED, kCannotDelete + record.working_dir + "' (error " +
                                                            std::to_string(error) + kRetriedInBackground);
        }
    }
    (void)store_config();
    return result;
}

// ---- The service configuration

ResultPair SystemService::load_config() {
    std::string const path = File::combine(service_dir(), kServiceConfigFile);
    std::string text;
    // Reading and parsing need no lock on the records; only the finished value is moved in under
    // `mutex_`. On each early return the configuration in memory stays as it was.
    if (!File::read_text_file(text, path)) return ResultPair();
    Value parsed;
    // A broken file counts as none: every instance enabled, none being removed.
    if (Json::parse_into(text, ValueRef(parsed), path).result() != ErrorValue::SUCCESS) return ResultPair();
    if (parsed.type() != ValueType::Struct && parsed.type() != ValueType::Map) return ResultPair();
    MutexLock const lock(mutex_);
    service_config_ = std::move(parsed);
    return ResultPair();
}

Value SystemService::config_from_records() const {
    Value config;
    ObjectView const members = config.ensure_object();
    if (service_config_) {
        for (auto const& [name, member] : ConstValueRef(*service_config_).get_object().entries()) {
            // Keeps the flags of instances not yet seen. If the first pass has made a record for
            // "a" but not for "b", disabling "a" stores the file, and without this "b" would lose
            // its own flag and be started.
            if (!instances_.contains(std::string(name))) members.insert(std::string(name), Value(member));
        }
    }
    for (auto const& [name, record] : instances_) {
        // An enabled instance needs no entry, since a missing one means enabled. Enabling an
        // instance thus simply makes its member disappear from the file.
        if (!record.disabled && !record.pending_removal) continue;
        Value entry;
        ObjectView const flags = entry.ensure_object();
        if (record.disabled) flags.insert(kEnabled, Value(false));
        if (record.pending_removal) flags.insert(kPendingRemoval, Value(true));
        members.insert_or_update(name, std::move(entry));
    }
    return config;
}

ResultPair SystemService::store_config() {
    MutexLock const lock(mutex_);
    // The copy in memory is replaced before the file is written and stays replaced if writing
    // fails. The mutex is held across both steps, so two concurrent stores cannot leave the older
    // state in the file.
    service_config_ = config_from_records();
    std::string const text = Json::to_string(*service_config_);
    if (text.empty()) return ResultPair(ErrorValue::STORAGE_STORE, kCannotStore);
    if (!File::write_file(text, File::combine(service_dir_, kServiceConfigFile), File::kModeWrite)) {
        return ResultPair(ErrorValue::STORAGE_STORE, kCannotWrite);
    }
    return ResultPair();
}

void SystemService::prune_config() {
    bool pruned = false;
    {
        MutexLock const lock(mutex_);
        if (!service_config_ || service_config_->type() == ValueType::Null) return;
        ObjectView const members = service_config_->ensure_object();
        for (auto member = members.begin(); member != members.end();) {
            if (instances_.contains(std::string(member.name()))) {
                ++member;
                continue;
            }
            // Removing hands back the next position, so the loop must not advance as well.
            member = members.remove(member);
            pruned = true;
        }
    }
    // `store_config` takes `mutex_` itself and can only be called once the block above has ended.
    // The file is left alone when nothing was dropped, which spares a write on each pass.
    if (pruned) (void)store_config();
}

std::optional<Value> SystemService::service_config() const {
    MutexLock const lock(mutex_);
    return service_config_;
}

// ---- The web interface

bool SystemService::start_web_interface() {
    try {
        // The pool comes first because the host, both pipes and the server are built on it. The
        // server comes last, since it is given the token pipe.
        auto pool = std::make_shared<Threading>(kWebThreads);
        std::shared_ptr<IPipeHost> host = make_pool_pipe_host(pool);
        auto token_pipe = std::make_shared<ServiceNamedPipe>(host, pool);
        (void)token_pipe->start();
        auto state_pipe = std::make_shared<SysTrayServiceStatePipe>(host, pool, web_port());
        (void)state_pipe->start();
        // The server receives a plain pointer to this manager, so it must be stopped before the
        // manager goes; the destructor sees to that.
        auto server = SystemServiceHttpServer::create(kLoopback, web_port(), pool->io_context(), token_pipe, this,
                                                      print_web_url_);
        server->start();
        {
            // Published only after the server has started: until then `web_server` and
            // `token_pipe` return empty pointers.
            MutexLock const lock(web_mutex_);
            web_pool_ = std::move(pool);
            pipe_host_ = std::move(host);
            token_pipe_ = std::move(token_pipe);
            state_pipe_ = std::move(state_pipe);
            // Copied, not moved, because the lines below still ask `server` for its port and
            // token.
            web_server_ = server;
        }
        if (print_web_url_) {
            std::string line =
                kWebInterfaceAt + std::string(kLoopback) + ":" + std::to_string(server->bound_port()) + "/";
            // The token opens the interface to whoever reads it: only a person at a terminal gets it, never a
            // log that standard output is written to.
            if (::isatty(STDOUT_FILENO) == 1) line += "?token=" + server->console_token();
            std::cout << line << std::endl;
        }
        return true;
    } catch (std::exception const& error) {
        write_event_log(kWebInterfaceFailed + std::string(error.what()), 3);
        stop();
        return false;
    }
}

void SystemService::stop() {
    std::shared_ptr<Threading> pool;
    std::shared_ptr<SystemServiceHttpServer> server;
    {
        // The members are only emptied under the lock. Stopping can take up to 5000 ms, and
        // holding the lock that long would block the accessors, including calls from pool threads
        // that the stop is waiting for. A second call finds empty pointers and does nothing.
        MutexLock const lock(web_mutex_);
        server = std::move(web_server_);
        token_pipe_.reset();
        state_pipe_.reset();
        pipe_host_.reset();
        pool = std::move(web_pool_);
    }
    // The server runs on the pool's `io_context`, so it is stopped and released while the pool
    // still works.
    if (server) server->stop();
    server.reset();
    if (pool) (void)pool->stop(kPoolStopMs, false);
}

std::shared_ptr<SystemServiceHttpServer> SystemService::web_server() const {
    MutexLock const lock(web_mutex_);
    return web_server_;
}

std::shared_ptr<ServiceNamedPipe> SystemService::token_pipe() const {
    MutexLock const lock(web_mutex_);
    return token_pipe_;
}

void SystemService::supervision_loop(StopRequest& stop, PyxServerProvider* provider) {
    // Read once, so a later `set_service_dir` does not move a loop that is already running.
    std::string const directory = service_dir();
    // A stop is noticed between passes, not within one, and it cuts the pause short. The 500 ms
    // are added to the time the pass itself takes.
    while (!stop.requested()) {
        (void)supervise(directory);
        if (provider != nullptr) provider->update_status(instance_states());
        (void)stop.wait_for(kSupervisionPauseMs);
    }
}

void SystemService::terminate_instances() {
    // Meant for after the supervision loop has ended, as another pass would start the instances
    // again. The records stay with an empty `process`, and the mutex is held until the last
    // process has been dealt with.
    MutexLock const lock(mutex_);
    for (auto& [name, record] : instances_) {
        if (!record.process) continue;
        (void)record.process->terminate();
        record.process.reset();
    }
}

}  // namespace OrvixSrv
