/*
 * Turns the parsed command-line options into service actions, phase by phase of the start-up. At
 * Parsed, option combinations that do not fit are rejected before the service directory is
 * resolved, since resolving may create it. After that a run either does its one job and ends by
 * exception, or moves into a new instance directory and lets the start-up go on there. The
 * manager's run spans both handlers: the option handler leaves the manager and its directory in
 * the shared start-up object, and the run handler configures and runs that manager at HostReady.
 */
#include "service_options.h"

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <utility>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/json_text.h"
#include "Helper/numbers.h"
#include "Helper/path_text.h"
#include "Helper/threading.h"
#include "OrvixSrv/Views.h"
#include "local_pipe.h"
#include "named_pipes.h"
#include "server_startup.h"
#include "service_pipes.h"
#include "system_service.h"
#include "system_service_systemd.h"
#include "system_service_user.h"

namespace OrvixSrv {

namespace {

constexpr char kDefaultInstanceName[] = "OrvixProject";
constexpr char kNoPasswordForInitialize[] = "Unable to install service instance: --password not provided.";
constexpr char kInitializeAndAdd[] = "--initialize and --serviceAddInstance cannot be used together.";
constexpr char kNameWithoutInitialize[] = "--name requires --initialize.";
constexpr char kPasswordWithoutInitialize[] = "--password requires --initialize.";
constexpr char kEndpointRequired[] = "Endpoint parameter must be set for new instances.";
constexpr char kNoStorageDir[] = "StorageDir parameter must not be set for new instances.";
constexpr char kNoExtensionDir[] = "ExtensionDir parameter must not be set for new instances.";
constexpr char kInvalidInstanceName[] = "Unable to install new service instance: Invalid name.";
constexpr char kInstanceAccess[] = "Unable to install new service instance: Invalid access.";
constexpr char kInvalidRemovalName[] = "Unable to remove service instance: Invalid name.";
constexpr char kCannotRemove[] = "Unable to delete service instance directory.";
constexpr char kInvalidServiceDir[] = "Invalid value for serviceDir";
constexpr char kNoServiceDir[] = "Unable to obtain service dir";
constexpr char kInstallingAt[] = "Installing service at ";
constexpr char kAdding[] = "Adding service instance ";
constexpr char kRemovedInstance[] = "Removed service instance ";
constexpr char kNoPasswordOnInput[] = "No password on standard input for --";
// The handshake: how long it asks the manager for a token, and the accounts that start it elevated.
constexpr int kTokenRetryMs = 10000;
// Asked in this order, so PKEXEC_UID wins when both are set and usable.
constexpr char const* kElevatingAccounts[] = {"PKEXEC_UID", "SUDO_UID"};

constexpr char kWebEndpoint[] = "--endpoint=http://127.0.0.1:";

// The account that started this run through an elevation tool, which may read the token it forwards.
std::optional<uint32_t> elevating_account() {
    for (char const* variable : kElevatingAccounts) {
        std::string const value = Environment::get(variable);
        if (value.empty()) continue;
        std::optional<uint64_t> const uid = Strings::parse_uint64(value);
        // A value that does not parse or exceeds 32 bits is passed over rather than ending the
        // search, so an unusable PKEXEC_UID still leaves SUDO_UID to be tried.
        if (uid && *uid <= UINT32_MAX) return static_cast<uint32_t>(*uid);
    }
    return std::nullopt;
}

// Independent of the locale, and defined for negative char values, which std::isspace is not.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Ends the run by unwinding the stack, so destructors still run and nothing after the call is
// executed.
[[noreturn]] void end_run() { throw optionparser::CancelRunException(); }

// Asks the manager's token pipe for a token and serves it, or the error, once to the tray.
void service_handshake() {
    PipeReadResult const read =
        Pipe::read_message_with_retry(LocalPipe::full_name(kServicePipeName, false), true, kTokenRetryMs);
    Value reply;
    ObjectView const members = reply.ensure_object();
    if (read.error == 0 && !read.text.empty()) {
        members.insert("token", Value(std::string_view(read.text)));
    } else {
        // A read that reports no error but brings no text counts as kPipeUnidentified, so the
        // reply holds either a token or a non-zero error code, never neither.
        members.insert("error",
                       Value(std::string_view(std::to_string(read.error == 0 ? kPipeUnidentified : read.error))));
    }
    auto const pool = std::make_shared<Threading>(0);
    auto const forward = std::make_shared<ServiceForwardPipe>(make_pool_pipe_host(pool), pool, Json::to_string(reply),
                                                              elevating_account());
    (void)forward->serve_once();
    (void)pool->stop(SystemService::kPoolStopMs, false);
}

void remove_instance_directory(ServerStartup& s, std::string const& service_dir, std::string const& name) {
    // The name becomes part of a path that is deleted, so it is checked before that path is built,
    // whatever the caller has checked already.
    if (!is_valid_instance_name(name)) throw std::runtime_error(kInvalidRemovalName);
    // A directory that does not exist is a failure too: nothing was removed.
    std::string const directory = File::combine(service_dir, SystemService::kInstancesFolder, name);
    if (!File::is_directory(directory) || !File::remove_directory(directory, 0)) {
        throw std::runtime_error(kCannotRemove);
    }
    s.out() << kRemovedInstance << name << ".\n";
    s.out().flush();
}

}  // namespace

std::string resolve_service_dir(StartupOptions const& o) {
    // Without one of these options the result is empty and nothing is created on disk; a run with
    // --serviceHandshake alone ends up here.
    if (o.serviceRemoveInstance.empty() && o.serviceAddInstance.empty() && !o.initialize && !o.serviceInstall &&
        !o.serviceRun) {
        return {};
    }
    std::string directory;
    if (!o.serviceDir.empty()) {
        // Absolute now: the manager's run changes the working directory before it uses the directory.
        directory = File::without_trailing_separators(File::make_absolute(o.serviceDir));
        if (directory.empty() || !File::create_directories(directory)) {
            throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kInvalidServiceDir);
        }
    } else {
        directory = File::without_trailing_separators(File::application_directory());
    }
    // Reached with an empty directory only when --serviceDir is absent and the program's own
    // directory is unknown. Only --initialize may then fall back to the machine's data directory;
    // the other options fail with UNEXPECTED below.
    if (directory.empty() && o.initialize) directory = File::machine_data_directory();
    if (directory.empty()) throw HmiSrvException(ErrorValue::UNEXPECTED, kNoServiceDir);
    return directory;
}

void create_instance_directory(ServerStartup& s, std::string const& service_dir, std::string const& name) {
    if (!is_valid_instance_name(name)) throw std::runtime_error(kInvalidInstanceName);
    std::string const instances = File::combine(service_dir, SystemService::kInstancesFolder);
    std::string const directory = File::combine(instances, name);
    // The directory has to exist before the check below, which looks at where the path really
    // leads.
    if (!File::create_directories(directory)) throw std::runtime_error(kInstanceAccess);
    // A link put in place of the directory would take the instance, and a later removal, elsewhere.
    if (!File::resolves_inside(directory, instances)) throw std::runtime_error(kInvalidInstanceName);
    s.host().set_extension_directory("all", File::without_trailing_separators(File::application_directory()));
    File::set_current_directory(directory);
    s.out() << kAdding << directory << ".\n";
    s.out().flush();
}

uint16_t web_port_parameter(std::string const& parameters) {
    // The last "--endpoint=http://127.0.0.1:" followed by digits and then a blank or the end, whatever stands
    // before it; a scan rather than a backtracking pattern, which a long command line could take deep.
    std::string digits;
    // Each usable match overwrites the one before, so the last one wins: with ports 80 and then
    // 8080 on the line the result is 8080. The search resumes one character after the start of the
    // match, so it always moves forward and ends.
    for (std::size_t at = parameters.find(kWebEndpoint); at != std::string::npos;
         at = parameters.find(kWebEndpoint, at + 1)) {
        // sizeof counts the terminating zero of the array, hence the 1 taken off to land on the
        // first digit.
        std::size_t const begin = at + sizeof kWebEndpoint - 1;
        std::size_t end = begin;
        while (end < parameters.size() && parameters[end] >= '0' && parameters[end] <= '9') ++end;
        // A match without digits, or with something other than a blank after them, is skipped and
        // leaves an earlier find in place: "8080/x" does not count, "8080" at the end of the text
        // does.
        if (end == begin || (end < parameters.size() && !is_blank(parameters[end]))) continue;
        digits = parameters.substr(begin, end - begin);
    }
    // Beyond 65535 it is no port; a number that long is not looked at further.
    if (digits.empty() || digits.size() > 5) return 0;
    // At most five digits get here, so the value is 99999 at the highest and std::stoul cannot
    // throw. Leading zeros count towards the five: "00080" gives 80, while "000080" was already
    // turned away.
    unsigned long const port = std::stoul(digits);
    // Filters what five digits still allow: 0 and 65536 to 99999 both become 0, which the caller
    // reads as no port given.
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

std::string read_password_from_input(std::istream& in, std::string const& option) {
    std::string line;
    // std::getline also succeeds on a last line that has no line end, so input closed right after
    // the password is accepted; it fails when there was nothing left to read.
    if (!std::getline(in, line) && line.empty()) throw std::runtime_error(kNoPasswordOnInput + option + ".");
    // Input with CR LF line ends leaves the CR behind, which would otherwise become part of the
    // password. One CR is removed, and other blanks stay.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Catches an empty first line, which reads successfully, and one that held just the CR removed
    // above.
    if (line.empty()) throw std::runtime_error(kNoPasswordOnInput + option + ".");
    return line;
}

std::shared_ptr<SystemService> make_system_service(bool user_mode, std::string const& product_version) {
    if (user_mode) {
        auto service = std::make_shared<SystemServiceImpl>();
        service->set_product_version(product_version);
        return service;
    }
    auto service = std::make_shared<SystemServiceSystemdImpl>();
    service->set_product_version(product_version);
    return service;
}

void on_service_options(ServerStartup& s, StartupPhase phase) {
    StartupOptions const& o = s.options;
    // Second visit, for the one-shot runs prepared at Parsed. The password was checked there to be
    // non-empty. An added instance's run ends here, while an --initialize run returns and is not
    // ended by this handler.
    if (phase == StartupPhase::Committed) {
        if (o.initialize) s.host().initialize_admin_password(o.password);
        if (!o.serviceAddInstance.empty()) end_run();
        return;
    }
    if (phase != StartupPhase::Parsed) return;

    if (o.initialize) {
        if (o.password.empty()) throw std::runtime_error(kNoPasswordForInitialize);
        if (!o.serviceAddInstance.empty()) throw std::runtime_error(kInitializeAndAdd);
    } else {
        if (!o.name.empty()) throw std::runtime_error(kNameWithoutInitialize);
        if (!o.password.empty()) throw std::runtime_error(kPasswordWithoutInitialize);
    }
    // Before anything is made on disk, the service directory included.
    if (!o.serviceAddInstance.empty()) {
        if (o.endpoint.empty()) throw std::runtime_error(kEndpointRequired);
        if (!o.storageDir.empty()) throw std::runtime_error(kNoStorageDir);
        if (!o.extensionDir.empty()) throw std::runtime_error(kNoExtensionDir);
        // create_instance_directory checks the name again, but only after resolve_service_dir may
        // have made the service directory; this check keeps a bad name from leaving anything
        // behind.
        if (!is_valid_instance_name(o.serviceAddInstance)) throw std::runtime_error(kInvalidInstanceName);
    } else if (o.initialize && !o.name.empty() && !is_valid_instance_name(o.name)) {
        throw std::runtime_error(kInvalidInstanceName);
    }
    if (!o.serviceRemoveInstance.empty() && !is_valid_instance_name(o.serviceRemoveInstance)) {
        throw std::runtime_error(kInvalidRemovalName);
    }
    // Other runs get no manager from here, which is why on_service_run tests the pointer before
    // using it.
    if (o.serviceInstall || o.serviceRun) {
        s.system_service = s.make_service(o.serviceUsermode, s.host().product_version());
        set_active_system_service(s.system_service);
    }
    s.service_dir = resolve_service_dir(o);

    if (o.serviceInstall) {
        s.out() << kInstallingAt << s.service_dir << "\n";
        s.out().flush();
        // The manager learns its directory before install(). With --serviceRun and no install,
        // on_service_run sets it instead.
        s.system_service->set_service_dir(s.service_dir);
        ResultPair const installed = s.system_service->install();
        if (installed.result() != ErrorValue::SUCCESS) throw HmiSrvException(installed);
        end_run();
    }
    if (o.serviceHandshake) {
        service_handshake();
        end_run();
    }
    // Returns instead of ending the run: the start-up continues with the new directory as its
    // working directory, and the Committed phase ends it.
    if (!o.serviceAddInstance.empty()) {
        create_instance_directory(s, s.service_dir, o.serviceAddInstance);
        s.one_shot = true;
        return;
    }
    if (o.initialize) {
        // Without --name the instance is called "OrvixProject"; the earlier name check skips an
        // empty name for that reason.
        create_instance_directory(s, s.service_dir, o.name.empty() ? kDefaultInstanceName : o.name);
        s.one_shot = true;
    }
    if (!o.serviceRemoveInstance.empty()) {
        remove_instance_directory(s, s.service_dir, o.serviceRemoveInstance);
        end_run();
    }
}

void on_service_run(ServerStartup& s, StartupPhase phase) {
    StartupOptions const& o = s.options;
    if (phase == StartupPhase::Parsed) {
        // Relative paths of the manager's run resolve against the program's directory from here
        // on, wherever it was started.
        if (o.serviceRun) File::set_current_directory(File::application_directory());
        return;
    }
    if (phase != StartupPhase::HostReady) return;
    if (o.serviceRun && s.system_service) {
        SystemService& service = *s.system_service;
        // Directory, command line, diagnostics and port are all handed over before run(), which
        // works with them.
        service.set_service_dir(s.service_dir);
        service.set_command_line(s.recorded_line);
        service.set_diagnostics(o.webserverDiagnostics, o.extensionProcessDiagnostics);
        // The start parameters are the arguments, for the systemd service as for a user's manager.
        if (uint16_t const port = web_port_parameter(s.recorded_line); port != 0) service.set_web_port(port);
        // Once run() returns, the process has nothing left to start: a failure is thrown with its
        // result, and success ends the run, so the line for --asService is not reached.
        ResultPair const ran = service.run();
        if (ran.result() != ErrorValue::SUCCESS) throw HmiSrvException(ran);
        end_run();
    }
    if (o.asService) s.host().set_service_instance(true);
}

}  // namespace OrvixSrv
