// The Python container's start: the environment's interpreter running main.py with its arguments, working
// directory and token, the settings that need a new start, and the container's log entries.

#include <stdexcept>
#include <string>
#include <utility>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "process/child_process.h"
#include "python_posix.h"
#include "scriptext/extension_container_python.h"

namespace OrvixSrv {

namespace {

constexpr char kPythonScript[] = "main.py";
constexpr char kCustomEnvironmentKey[] = "extensionHostCustomPythonEnvPath";
// The environment is left a moment between its preparation and the child's start.
constexpr std::chrono::milliseconds kPythonSettle{300};

constexpr char kInvalidPythonEnvironment[] = "Invalid pythonenv";
constexpr char kNoWorkingDirectory[] = "Failed to create working directory: ";
constexpr char kPythonNotStarted[] = "Unable to run python script";
constexpr char kPythonEndedAtOnce[] = "Unable to run python script: ";

constexpr char const* kPythonIgnorePatterns[] = {"__pycache__", "*.pyc", "*.pyo", ".git", "pythonenv", "venv", "*.log"};
// Each of these values goes into the child's command line or picks its interpreter, so a running
// child cannot take over a change.
constexpr char const* kPythonRestartKeys[] = {ExtensionContainerBase::kDebugPortKey, kCustomEnvironmentKey,
                                              ExtensionContainerBase::kStartupArgumentsKey,
                                              ExtensionContainerBase::kLogLevelKey};

}  // namespace

ExtensionContainerPython::ExtensionContainerPython(GuardedDomainData const& data, IOrvixSrvExtHost* host)
    : ExtensionContainerBase(data, host, ContainerNames{kInterpreter, kOutputLog, kLoadErrorLog}) {}

// The base's teardown ends the child and the endpoint without an EXTENSION_SHUTDOWN call.
ExtensionContainerPython::~ExtensionContainerPython() { wait_for_ending_child(); }

std::vector<std::string> ExtensionContainerPython::ignore_patterns() const {
    return std::vector<std::string>(std::begin(kPythonIgnorePatterns), std::end(kPythonIgnorePatterns));
}

// The entry is filed under the server's domain, so the name passed in goes in front of the text to
// tell the extensions apart.
void ExtensionContainerPython::log_output(std::string const& name, std::string const& text) {
    Log(Severity::Info, kOutputLog, kServerDomain) << name << text;
}

void ExtensionContainerPython::log_error(std::string const& name, std::string const& text) {
    Log(Severity::Error, kLoadErrorLog, kServerDomain) << name << text;
}

// The comparison is exact and case-sensitive; a key outside the list returns false.
bool ExtensionContainerPython::requires_restart(std::string const& key) const {
    for (char const* restart : kPythonRestartKeys) {
        if (key == restart) return true;
    }
    return false;
}

std::string ExtensionContainerPython::environment_interpreter(std::string const& environment_directory) {
    return PythonPaths::environment_interpreter(environment_directory);
}

// Builds the words after the interpreter. With port 5678, an empty level, domain "ext" and startup
// text "--a", the result is: -m debugpy --listen 5678, the script, the url, --logLevel with the
// default level, --domain ext, --a.
std::vector<std::string> ExtensionContainerPython::process_arguments(std::string const& script, std::string const& url,
                                                                     std::string const& level,
                                                                     std::string const& domain, int32_t debug_port,
                                                                     std::string const& startup) {
    std::vector<std::string> arguments;
    // The debugger's words have to stand before the script: Python takes -m as its own option only
    // there, and debugpy then runs the script that follows.
    if (debug_port > 0) arguments.insert(arguments.end(), {"-m", "debugpy", "--listen", std::to_string(debug_port)});
    arguments.insert(arguments.end(), {script, url, "--logLevel", level.empty() ? std::string(kDefaultLogLevel) : level,
                                       "--domain", domain});
    // The startup words come last, behind the fixed options, so the positions of script and url do
    // not depend on what is configured.
    for (std::string& word : split_arguments(startup)) arguments.push_back(std::move(word));
    return arguments;
}

ResultPair ExtensionContainerPython::launch() { return launch_child(kCustomEnvironmentKey, kPythonSettle); }

// Every failure leaves as a std::runtime_error with its own text. The interpreter is checked
// first, before any setting is read or a directory is made.
void ExtensionContainerPython::start_process(std::string const& interpreter, Context const& context,
                                             std::string const& directory, std::string const& url) {
    if (!File::is_file(interpreter)) throw std::runtime_error(kInvalidPythonEnvironment);
    std::string const domain = context.domain();
    // The child starts in another working directory, where a relative script path would point
    // elsewhere; it is therefore made absolute against the server's current directory first.
    std::string const absolute =
        File::is_relative(directory) ? File::combine(File::current_directory(), directory) : directory;
    std::string const script = File::combine(absolute, kPythonScript);

    std::string const level = host()->get_config_value(context, kLogLevelKey).get_string();
    std::string const startup = host()->get_config_value(context, kStartupArgumentsKey).get_string();
    int32_t const debug_port = host()->get_config_value(context, kDebugPortKey).get_int32();
    std::vector<std::string> const arguments = process_arguments(script, url, level, domain, debug_port, startup);

    // The child works in a folder named after its domain below the server's current directory, not
    // in the extension's own directory. The default pythonenv of setup_environment lies in the
    // same folder.
    std::string const working = File::combine(File::current_directory(), domain);
    if (!File::is_directory(working) && !File::create_directories(working)) {
        throw std::runtime_error(kNoWorkingDirectory + working);
    }

    std::shared_ptr<AsyncChildProcess> const child = spawn_child(domain, interpreter, arguments, working);
    // Two checks in this order: the first fails when the child does not get going within the time
    // limit, the second when it got going but has already ended, and then its exit code goes into
    // the message.
    if (!child->wait_until_running(timeouts().process_start)) throw std::runtime_error(kPythonNotStarted);
    if (!child->running()) throw std::runtime_error(kPythonEndedAtOnce + std::to_string(child->exit_code()));
    // A port of zero or below means no debugging, by the same test as in process_arguments.
    if (debug_port > 0) log_output(domain, "Listening to debug port " + std::to_string(debug_port));
}

}  // namespace OrvixSrv
