// The instance processes and the child runs on instances. Every run is the program itself, started from an
// argument vector (never a shell), so that no instance name, directory or password is ever read as anything
// but one word; a password travels on the child's standard input, never on its command line.

#include <unistd.h>

#include <utility>

#include "Helper/error_values.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"
#include "Helper/threading.h"
#include "event_log.h"
#include "process/process_launcher.h"
#include "system_service.h"

namespace OrvixSrv {

namespace {

// The window-title prefix every child is made with; Linux ends processes by signal, so it only names them.
constexpr char kChildTitle[] = "Orvix";
constexpr char kExitedWithoutError[] = "Instance exited without error";
constexpr char kInvalidName[] = "Invalid name.";
constexpr char kNameInUse[] = "Name in use.";
constexpr char kResetNoEndpoints[] = "Unable to get endpoints";
constexpr char kStartingInstance[] = "Starting service instance '";
constexpr char kShutdownEntry[] = "Shutting down ";
constexpr char kAddingInstance[] = "Adding service instance '";
// The option whose value the child reads from its standard input.
constexpr char kFromInput[] = "-";
constexpr char kWildcardHttp[] = "http://0.0.0.0:";
constexpr char kWildcardHttp6[] = "http://[::]:";
constexpr char kLoopbackHttp[] = "--endpoint=http://127.0.0.1:";
constexpr char kLoopbackHttp6[] = "--endpoint=http://[::1]:";
constexpr char kEndpointOption[] = "--endpoint=";

// A child run that is waited for: its result, its output when captured, and its process id.
struct ChildRun {
    ResultPair result;
    std::string output;
    pid_t pid = 0;
};

ChildRun run_child(std::string const& program, std::vector<std::string> arguments, std::string const& working_dir,
                   uint8_t flags, int32_t timeout_ms, std::optional<std::string> input = std::nullopt) {
    Process process(program, std::move(arguments), working_dir, kChildTitle);
    if (input) process.set_standard_input(std::move(*input));
    ChildRun run;
    run.result = process.run(flags, timeout_ms);
    run.output = process.output();
    run.pid = process.process_id();
    return run;
}

bool has_argument_starting(std::vector<std::string> const& arguments, std::string const& prefix) {
    for (std::string const& argument : arguments) {
        if (Strings::starts_with(argument, prefix)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> SystemService::instance_arguments(ServiceInstance const& record) const {
    std::vector<std::string> arguments{"--silent"};
    if (webserver_diagnostics()) arguments.emplace_back("--webserverDiagnostics");
    if (extension_process_diagnostics()) arguments.emplace_back("--extensionProcessDiagnostics");
    arguments.push_back("--storageDir=" + record.working_dir);
    arguments.push_back("--extensionDir=all=" + record.program_dir);
    return arguments;
}

ResultPair SystemService::start_instance(std::string const& name) {
    std::shared_ptr<Process> process;
    ResultPair prior;
    {
        MutexLock const lock(mutex_);
        auto const found = instances_.find(name);
        if (found == instances_.end() || found->second.pending_removal) return instance_removed_error(name);
        ServiceInstance& record = found->second;
        if (record.process) {
            if (record.process->is_running()) {
                record.failures = 0;
                return ResultPair();
            }
            // Ended: counted, and started again by the next pass.
            ++record.failures;
            ErrorValue const ended = exit_code_to_error_value(static_cast<int32_t>(record.process->exit_code()));
            record.process.reset();
            if (ended == ErrorValue::SUCCESS) return ResultPair(ErrorValue::UNEXPECTED, kExitedWithoutError);
            return ResultPair(ended);
        }
        if (record.failures > kFailuresTolerated) {
            write_event_log(kStartingInstance + name + "' failed 5 times. Disabling.", 3);
            record.disabled = true;
            prior = record.last_error;
        } else {
            // A restart waits a moment, with the lock held, so that an instance that ends at once does not spin.
            if (record.failures >= 1) sleep_ms(kRestartPauseMs);
            write_event_log(kStartingInstance + name + "'", 1);
            std::vector<std::string> arguments{"--asService"};
            for (std::string& argument : instance_arguments(record)) arguments.push_back(std::move(argument));
            record.process = std::make_shared<Process>(File::combine(program_dir_, kProgramFile), std::move(arguments),
                                                       record.working_dir, kChildTitle);
            process = record.process;
            prior = record.result();
        }
    }
    if (!process) {
        (void)store_config();
        return prior;
    }
    ResultPair const started = process->start(0, 0);
    return started.result() == ErrorValue::SUCCESS ? prior : started;
}

ResultPair SystemService::validate_instance_storage(std::string const& name) {
    std::vector<std::string> arguments{"--validateStorage"};
    std::string working_dir;
    {
        MutexLock const lock(mutex_);
        auto const found = instances_.find(name);
        if (found == instances_.end() || found->second.pending_removal) return instance_removed_error(name);
        for (std::string& argument : instance_arguments(found->second)) arguments.push_back(std::move(argument));
        working_dir = found->second.working_dir;
    }
    ChildRun const run =
        run_child(program_file(), std::move(arguments), working_dir, ProcessFlags::Capture, kValidateTimeoutMs);
    // The output says what is wrong with the storage; it becomes the instance's error text.
    return ResultPair(run.result.result(), run.output);
}

bool ServiceInstance::shutdown() {
    if (!process) return true;
    write_event_log(kShutdownEntry + service_name, 1);
    (void)process->terminate();
    if (process->is_running()) {
        write_event_log(kShutdownEntry + service_name + " failed", 3);
        last_error = ResultPair(ErrorValue::UNEXPECTED, "Unable to shut down '" + service_name + "'");
        return false;
    }
    process.reset();
    return true;
}

ResultPair SystemService::add_instance(std::string const& name, uint16_t port, uint16_t tls_port, bool ipv4, bool ipv6,
                                       std::string const& password) {
    if (!is_valid_instance_name(name)) return ResultPair(ErrorValue::INVALID_PARAMETER, kInvalidName);
    std::string directory;
    {
        MutexLock const lock(mutex_);
        // A directory the supervision has not come to yet is taken as well: the add would reinitialise it.
        if (instances_.contains(name) || File::is_directory(File::combine(instances_dir(), name))) {
            return ResultPair(ErrorValue::INVALID_PARAMETER, kNameInUse);
        }
        directory = service_dir_;
    }
    std::vector<std::string> arguments{"--silent", "--serviceAddInstance=" + name};
    std::string const http = std::to_string(port);
    std::string const https = std::to_string(tls_port);
    if (ipv4) {
        arguments.push_back(kLoopbackHttp + http);
        if (tls_port != 0) arguments.push_back("--endpoint=https://0.0.0.0:" + https);
    }
    if (ipv6) {
        arguments.push_back(kLoopbackHttp6 + http);
        if (tls_port != 0) arguments.push_back("--endpoint=https://[::]:" + https);
    }
    std::optional<std::string> input;
    if (!password.empty()) {
        arguments.push_back(std::string("--initializeAdminPassword=") + kFromInput);
        input = password;
    }
    arguments.push_back("--serviceDir=" + directory);
    ChildRun const run = run_child(program_file(), std::move(arguments), directory, ProcessFlags::Capture,
                                   kAddTimeoutMs, std::move(input));
    std::string const lead = kAddingInstance + name + "' [pid " + std::to_string(run.pid) + "] ";
    if (run.result.result() != ErrorValue::SUCCESS) {
        write_event_log(lead + "failed with error: " + std::to_string(static_cast<uint32_t>(run.result.result())), 1);
        if (*run.result.text() != '\0') write_event_log(run.result.text(), 1);
        if (!run.output.empty()) write_event_log(run.output, 1);
    } else {
        write_event_log(lead + "succeeded", 1);
    }
    return run.result;
}

ResultPair ServiceInstance::factory_reset(std::vector<std::string> const& arguments) {
    if (!shutdown()) return last_error;
    std::vector<std::string> words{"--silent", "--factoryReset"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_child(File::combine(program_dir, SystemService::kProgramFile), std::move(words), working_dir, 0,
                     SystemService::kResetTimeoutMs)
        .result;
}

ResultPair SystemService::factory_reset_instance(std::string const& name) {
    // The whole reset holds the lock: the supervision must not start the instance between its steps.
    MutexLock const lock(mutex_);
    auto const found = instances_.find(name);
    if (found == instances_.end()) return ResultPair(ErrorValue::ENTRY_NOT_FOUND);
    ServiceInstance& record = found->second;
    if (record.pending_removal) return instance_removed_error(name);

    std::vector<std::string> arguments;
    std::string wildcard_port;
    std::string wildcard6_port;
    for (std::string const& endpoint : record.endpoints) {
        if (Strings::starts_with(endpoint, kWildcardHttp)) {
            wildcard_port = endpoint.substr(sizeof kWildcardHttp - 1);
        } else if (Strings::starts_with(endpoint, kWildcardHttp6)) {
            wildcard6_port = endpoint.substr(sizeof kWildcardHttp6 - 1);
        } else {
            arguments.push_back(kEndpointOption + endpoint);
        }
    }
    // A plain HTTP endpoint on every interface comes back on the loopback address alone, on the same port.
    if (!wildcard_port.empty() && !has_argument_starting(arguments, kLoopbackHttp)) {
        arguments.push_back(kLoopbackHttp + wildcard_port);
    }
    if (!wildcard6_port.empty() && !has_argument_starting(arguments, kLoopbackHttp6)) {
        arguments.push_back(kLoopbackHttp6 + wildcard6_port);
    }
    if (arguments.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER, kResetNoEndpoints);

    ResultPair const reset = record.factory_reset(instance_arguments(record));
    // Added again even when the reset failed, so that the instance keeps its endpoints.
    arguments.push_back("--serviceAddInstance=" + name);
    arguments.push_back("--serviceDir=" + service_dir_);
    ResultPair const added =
        run_child(File::combine(program_dir_, kProgramFile), std::move(arguments), service_dir_, 0, kResetTimeoutMs)
            .result;
    return reset.result() != ErrorValue::SUCCESS ? reset : added;
}

}  // namespace OrvixSrv
