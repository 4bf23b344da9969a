// The start of a .NET extension's container: the checks, the search for the container program, its start
// with an argument vector and the one-time token in its own environment only, the wait for the address it
// writes into its output file, and the connection to it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/encoding.h"
#include "Helper/file.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/secure_random.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/command_host.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "dotnet/assembly_checks.h"
#include "dotnet/extension_process_dotnet.h"
#include "process/child_process.h"
#include "scriptext/extension_container_base.h"

namespace OrvixSrv {

namespace {

constexpr char kTokenVariable[] = "ORVIX_EXT_WS_TOKEN";
constexpr char kExternalProcess[] = "ExternalProcess";
constexpr char kLogAdopted[] = "WARNING_EXTENSION_CONTAINER_PROCESSID";

// These short texts go with EXTENSION_CONNECT and tell the caller which step of prepare failed.
constexpr char kTokenGeneration[] = "token_generation";
constexpr char kChildProcess[] = "child_process";
constexpr char kWebsocketConnection[] = "websocket_connection";
constexpr char kNotConnected[] = "not_connected";
constexpr char kExitCode[] = "Exit code ";
// The server's own INITTIMEOUT default, for a host that does not run requests.
constexpr int64_t kDefaultInitTimeoutMs = 60000;

// A descriptor on the null device for the child's standard handles, closed with this object.
class NullDevice {
public:
    // O_CLOEXEC keeps the descriptor out of programs that other threads start meanwhile. When the
    // constructor throws, the destructor does not run, so close never sees a negative descriptor.
    NullDevice(int flags) : descriptor_(::open("/dev/null", flags | O_CLOEXEC)) {
        if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
    }
    ~NullDevice() { ::close(descriptor_); }
    // A copy would close the same descriptor number twice, and by then the number could belong to
    // another open file.
    NullDevice(NullDevice const&) = delete;
    NullDevice& operator=(NullDevice const&) = delete;
    int get() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

// The token travels to whoever holds the address, so only the loopback interface is taken.
bool is_loopback_websocket(Http::Url const& url) {
    // The host is compared as text without a name lookup, so "localhost" is refused just as a
    // remote host is, and so is the scheme "wss".
    return url.valid && url.scheme == "ws" && (url.host == "127.0.0.1" || (url.is_ipv6 && url.host == "::1"));
}

// The text of a system error that ends a start.
std::string system_error_text(std::system_error const& error) {
    std::string const text = Encoding::utf8_or_cp1252(error.what());
    // An empty or generic text says nothing, so the message is then built from the code: on Linux,
    // code 2 gives "Error code: 2 (No such file or directory)".
    if (!text.empty() && text != "Unknown exception") return text;
    std::string message = "Error code: " + std::to_string(error.code().value());
    std::string const meaning = error.code().message();
    if (!meaning.empty()) message += " (" + meaning + ")";
    return message;
}

// The command line as it would be typed, for the diagnostic step log only: the program gets the words.
std::string command_text(std::string const& program, std::vector<std::string> const& arguments) {
    // Only the program is quoted. An argument with spaces, such as the process title, runs into
    // its neighbours, so this text cannot be split back into words.
    std::string text = "\"" + program + "\"";
    for (std::string const& argument : arguments) text += " " + argument;
    return text;
}

}  // namespace

// Tries the directories in order and takes the first that holds the file, so earlier entries win.
// An absolute name ignores the directories but still needs at least one entry to be tested. On
// false, path is left as it was.
bool ExtensionProcessDotnet::find_container_executable(std::vector<std::string> const& directories,
                                                       std::string const& name, std::string& path) {
    for (std::string const& directory : directories) {
        std::string const candidate = File::is_relative(name) ? File::combine(directory, name) : name;
        if (File::is_file(candidate)) {
            path = candidate;
            return true;
        }
    }
    return false;
}

// Wraps prepare so that its result is logged in one place, whichever of its many returns was
// taken.
ResultPair ExtensionProcessDotnet::prepare_and_report() {
    ResultPair const result = prepare();
    log_diagnostics("ExtensionProcessDotnet::prepared", result);
    return result;
}

// Brings the container from nothing to a connected WebSocket: reads the extension's record, adopts
// or starts a process, opens its output file, waits there for the address and connects. A failing
// step ends the start with a ResultPair, and standard exceptions are turned into one at the
// bottom.
ResultPair ExtensionProcessDotnet::prepare() {
    log_diagnostics("ExtensionProcessDotnet::prepare");
    // Held for the whole start, waits included. A second caller blocks here and then finds the
    // child already running, so it does not start another.
    MutexLock const start_lock(start_mutex_);
    try {
        if (std::shared_ptr<ChildProcess> const running = process(); running != nullptr && running->running()) {
            return {};
        }

        std::string entry_name;
        int32_t process_id = 0;
        std::string target_framework;
        std::string target_version;
        std::string assembly;
        if (domain_ != nullptr) {
            GuardedDomainData& record = domain_->domain_data();
            std::string const directory = extension_directory_;
            // The lookup asks this resolver for a directory and gets the extension's own, whatever
            // the three arguments say. The captured copy keeps it independent of the member.
            ExtensionDirectoryResolver const resolve = [directory](std::string const&, std::string const&,
                                                                   std::string const&) { return directory; };
            // The lock ends with this block: everything needed is copied into locals, so the slow
            // start below does not hold up other users of the record.
            MutexLock const lock(record.mutex);
            entry_name = extension_entry_name(record.data.entry);
            process_id = extension_process_id(record.data.entry);
            ConstValueRef const manifest(record.data.manifest);
            if (manifest.type() == ValueType::Struct || manifest.type() == ValueType::Map) {
                // A missing entry or one that is not a string leaves the text empty, and an empty
                // version later means that no container is started.
                if (manifest["dotNetTargetFramework"].type() == ValueType::String)
                    target_framework = manifest["dotNetTargetFramework"].get_string();
                if (manifest["dotNetTargetFrameworkVersion"].type() == ValueType::String)
                    target_version = manifest["dotNetTargetFrameworkVersion"].get_string();
            }
            assembly = extension_binary_path(record.data, "", "", ".dll", resolve);
        }
        if (domain_name_.empty() && entry_name.empty()) return ResultPair(ErrorValue::INVALID_PARAMETER);
        // Read once and used both as the child's working directory and as the folder of its output
        // file, so the two agree.
        std::string const working_directory = File::current_directory();

        if (process_id > 0) {
            // A container somebody else started, under a debugger say: adopted, never checked or started.
            log_diagnostics("ExtensionProcessDotnet::prepare with process ID");
            Log(Severity::Warning, kLogAdopted, kServerDomain) << domain_name_ << process_id;
            auto adopted = std::make_shared<ChildProcess>(kExternalProcess, static_cast<pid_t>(process_id));
            set_process(adopted);
            if (adopted->running()) {
                if (!target_framework.empty()) {
                    std::string name = container_name_;
                    ResultPair const checked = Dotnet::check_target_framework(target_framework, name);
                    if (checked.result() != ErrorValue::SUCCESS) return checked;
                    // An adopted process needs the name too, because the path of its output file
                    // is built from it.
                    set_container_name(name);
                }
            } else {
                // Without a live process the check after this branch reports child_process, just
                // as it does for a failed start.
                set_process(nullptr);
            }
        } else if (!target_version.empty()) {
            // The check works on a copy, so the member changes only when the framework was
            // accepted.
            std::string name = container_name_;
            ResultPair const checked = Dotnet::check_target_framework(target_framework, name);
            log_diagnostics("ExtensionProcessDotnet::check .NET target framework", checked);
            if (checked.result() != ErrorValue::SUCCESS) return checked;
            set_container_name(name);

            check_minimum_runtimes();

            log_diagnostics("ExtensionProcessDotnet::DLL path: " + assembly);
            bool x86 = false;
            ResultPair const image = Dotnet::check_assembly_image(assembly, target_framework.empty(), x86);
            log_diagnostics("ExtensionProcessDotnet::check image", image);
            if (image.result() != ErrorValue::SUCCESS) return image;
            // The suffix belongs to the program's file name only; container_name_ stays without it
            // and is what the output file is named after.
            std::string const executable_name = container_name_ + (x86 ? Dotnet::kX86Suffix : "");

            std::vector<std::string> directories;
            std::string const program_directory = File::without_trailing_separators(File::application_directory());
            if (program_directory.empty()) {
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "The program's location cannot be read");
            }
            // The search order for a program in /opt/orvix/bin is /opt/orvix/bin,
            // /opt/orvix/ExtensionContainer, then /opt/win/native. The comparisons of a directory
            // with its parent stop the climb at the root.
            directories.push_back(program_directory);
            std::string const parent = File::parent_path(program_directory);
            if (!parent.empty() && parent != program_directory) {
                directories.push_back(File::combine(parent, "ExtensionContainer"));
                std::string const grandparent = File::parent_path(parent);
                if (!grandparent.empty() && grandparent != parent) {
                    directories.push_back(File::combine(grandparent, "win", "native"));
                }
            }
            std::string executable;
            if (!find_container_executable(directories, executable_name, executable)) {
                // The error names each path that was tried, joined with "; ", so an administrator
                // can see where the program was expected.
                std::string candidates;
                for (std::string const& directory : directories) {
                    if (!candidates.empty()) candidates += "; ";
                    candidates += File::combine(directory, executable_name);
                }
                return ResultPair(ErrorValue::FILE_NOT_FOUND, candidates);
            }
            log_diagnostics("ExtensionProcessDotnet::executable path: " + executable);

            std::string const server_id = std::to_string(::getpid());
            // Each element reaches the program as one word, so spaces in the path or the domain
            // name need no quoting.
            std::vector<std::string> arguments{"--redirect", "--assembly-path=" + assembly,
                                               "--process-title=OrvixSrv (PID " + server_id + "): " + domain_name_,
                                               "--parent-process-id=" + server_id};
            if (host_ != nullptr) {
                Context const server = command_host_ != nullptr ? command_host_->server_context() : Context();
                Value const int64_string = host_->get_config_value(server, "USEINT64STRING");
                // The option is passed only for a Bool that is true; a missing setting or one of
                // another type leaves it out.
                if (int64_string.type() == ValueType::Bool && int64_string.get_bool())
                    arguments.emplace_back("--use-int64-string");
            }
            if (!runtime_configuration_.empty())
                arguments.push_back("--runtime-configuration=" + runtime_configuration_);

            std::string token;
            if (SSL::generate_random_hex(token) != ErrorValue::SUCCESS) {
                return ResultPair(ErrorValue::EXTENSION_CONNECT, kTokenGeneration);
            }
            // Stored before the start because the same token is appended to the address further
            // down. It is not among the arguments, so the command line logged next does not show
            // it.
            set_token(token);
            log_diagnostics("ExtensionProcessDotnet::create child process: " + command_text(executable, arguments));

            // The token goes into the child's own environment only: set in the server's, every child started
            // meanwhile by any thread would inherit it.
            std::vector<std::string> environment = ExtensionContainerBase::environment_without_token();
            environment.push_back(std::string(kTokenVariable) + "=" + token);
            // Both objects live to the end of this branch, past the ChildProcess constructor, so
            // the descriptors are still open when they are handed over. Standard output and
            // standard error share one of them.
            NullDevice const input(O_RDONLY);
            NullDevice const output(O_WRONLY);
            set_process(std::make_shared<ChildProcess>(container_name_, executable, arguments, working_directory,
                                                       environment,
                                                       StandardHandles{input.get(), output.get(), output.get()}));
        }

        // All ways meet here: a started child, an adopted one, or neither when the record gave no
        // process id and no framework version. The last case fails on this check.
        std::shared_ptr<ChildProcess> const child = process();
        if (child == nullptr || !child->running()) {
            report_missing_framework();
            return ResultPair(ErrorValue::EXTENSION_CONNECT, kChildProcess);
        }
        log_diagnostics("ExtensionProcessDotnet::created child process with PID: " + std::to_string(child->id()));
        // The name contains the child's process id and so can only be built after the start.
        // Container "Host" with PID 4711 and assembly /ext/Demo.dll gives Host.4711.Demo.dat.
        std::string const output_path =
            File::combine(working_directory,
                          container_name_ + "." + std::to_string(child->id()) + "." + File::stem(assembly) + ".dat");
        log_diagnostics("ExtensionProcessDotnet::create file data: " + output_path);

        ResultPair result;
        std::shared_ptr<ExtensionProcessFileLog> log;
        ExtensionProcessFileLog::create(result, output_path, domain_name_, pool_, child, log);
        if (result.result() != ErrorValue::SUCCESS) {
            // A file that never appeared suggests a container that could not run at all, so the
            // missing-framework report is made here too.
            if (result.result() == ErrorValue::FILE_NOT_FOUND) report_missing_framework();
            return result;
        }
        set_file_log(log);

        log_diagnostics("ExtensionProcessDotnet::retrieve WebSocket URI");
        int64_t const init_timeout_ms =
            command_host_ != nullptr ? command_host_->init_timeout().count() : kDefaultInitTimeoutMs;
        std::string address;
        // Other output may come before the address, so lines that do not parse as one are skipped.
        // The timeout applies to each wait and not to the loop as a whole: every line read starts
        // it anew.
        while (child->running()) {
            std::string line;
            if (!log->wait_line(line, init_timeout_ms)) break;
            Http::Url const url = Http::parse_url(line);
            // The end of the output is handed out as an empty text, which is no address.
            if (!url.valid || url.scheme.empty() || url.host.empty()) continue;
            // An address elsewhere would receive the token: the start ends as if none had come.
            if (!is_loopback_websocket(url)) return ResultPair(ErrorValue::EXTENSION_CONNECT, kWebsocketConnection);
            address = line;
            break;
        }
        if (address.empty()) {
            // The first error the container wrote explains more than the general reason, so it is
            // preferred when there is one.
            std::string const error = log->first_error();
            return ResultPair(ErrorValue::EXTENSION_CONNECT, error.empty() ? kWebsocketConnection : error);
        }
        log->stop_error_capture();

        Strings::replace_first(address, "ws", "http");
        if (!token_.empty())
            address += std::string(address.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;

        log_diagnostics("ExtensionProcessDotnet::wait for WebSocket upgrade");
        ResultPair const connected = connect(address, init_timeout_ms);
        if (connected.result() == ErrorValue::SUCCESS) return connected;

        log_diagnostics("ExtensionProcessDotnet::terminate child process");
        // Read before the end: a child ended here has the exit code of that end, not one of its own.
        bool const ended_by_itself = !child->running();
        uint32_t const exit_code = child->exit_code();
        child->terminate();
        cleanup(0, false);
        // Only a child that ended on its own with a code other than 0 is reported by it, as in
        // "Exit code 3". One that ended with 0, or was still running and had to be terminated,
        // gives not_connected.
        if (ended_by_itself && exit_code >= 1) {
            return ResultPair(ErrorValue::EXTENSION_CONNECT, kExitCode + std::to_string(exit_code));
        }
        return ResultPair(ErrorValue::EXTENSION_CONNECT, kNotConnected);
    } catch (std::system_error const& error) {
        return ResultPair(ErrorValue::EXTENSION_CONNECT, system_error_text(error));
    } catch (std::exception const& error) {
        return ResultPair(ErrorValue::EXTENSION_CONNECT, Encoding::utf8_or_cp1252(error.what()));
    }
}

}  // namespace OrvixSrv
