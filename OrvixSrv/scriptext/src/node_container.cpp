// The Node.js container's start: the endpoint, the prepared directory, the node child with its arguments,
// working directory and token, and the wait until it is ready; the startup arguments' splitting and the
// container's log entries.

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "WebSrv/command_host.h"
#include "process/child_process.h"
#include "process/process_launcher.h"
#include "scriptext/extension_container_node.h"
#include "scriptext/websocket_server.h"

namespace OrvixSrv {

namespace {

// Brings up the node child for a container and supplies the small answers the base class needs:
// log entries, patterns to ignore, keys that demand a restart. start_process checks everything
// that can be checked without a child, then reads the settings, builds the command line, spawns
// the child and waits until it runs. Each failed check is written to the load error log and thrown
// as a std::runtime_error with one of the short texts below, so the log holds the path or code and
// the exception the general reason.
constexpr char kMainScript[] = "dist/main.js";

constexpr char kNoNodeForStart[] = "Unable to find node installation";
constexpr char kInvalidNodeEnvironment[] = "Invalid nodeenv";
constexpr char kMissingScript[] = "Missing main.js script";
constexpr char kNotStarted[] = "Unable to run node";
constexpr char kEndedAtOnce[] = "Unable to run node script: ";

// Covers what the preparation itself writes into the extension's directory, node_modules and
// package-lock.md5, besides build results, so that whoever applies the list does not take the
// container's own work for an edit of the extension.
constexpr char const* kIgnorePatterns[] = {
    "node_modules", "dist", "*.log", "*.js", "*.js.map", "*.d.ts", "package-lock.json", "package-lock.md5", ".git"};
// start_process reads these three settings once and turns them into arguments of the child, so a
// running child cannot pick up a new value. A further setting that ends up on the command line
// belongs here too.
constexpr char const* kRestartKeys[] = {ExtensionContainerBase::kDebugPortKey,
                                        ExtensionContainerBase::kStartupArgumentsKey,
                                        ExtensionContainerBase::kLogLevelKey};

Log output_entry() { return Log(Severity::Verbose, ExtensionContainerNode::kOutputLog, kServerDomain); }
Log load_error_entry() { return Log(Severity::Error, ExtensionContainerNode::kLoadErrorLog, kServerDomain); }

}  // namespace

ExtensionContainerNode::ExtensionContainerNode(GuardedDomainData const& data, IOrvixSrvExtHost* host)
    : ExtensionContainerBase(data, host, ContainerNames{kInterpreter, kOutputLog, kLoadErrorLog}) {}

// The child is stopped in this body, while the Node part of the object still exists: once the base
// destructor runs, virtual calls no longer reach this class.
ExtensionContainerNode::~ExtensionContainerNode() {
    // A child that is already ending may finish first.
    wait_for_ending_child();
    stop_process_and_server();
    shutdown_container();
}

std::vector<std::string> ExtensionContainerNode::ignore_patterns() const {
    return std::vector<std::string>(std::begin(kIgnorePatterns), std::end(kIgnorePatterns));
}

void ExtensionContainerNode::log_output(std::string const& name, std::string const& text) {
    Log(Severity::Info, kOutputLog, kServerDomain) << name << text;
}

void ExtensionContainerNode::log_error(std::string const& name, std::string const& text) {
    Log(Severity::Error, kLoadErrorLog, kServerDomain) << name << text;
}

// The comparison is exact and case-sensitive; a key that is not in the list yields false.
bool ExtensionContainerNode::requires_restart(std::string const& key) const {
    for (char const* restart : kRestartKeys) {
        if (key == restart) return true;
    }
    return false;
}

// Returns only a path that is a file at this moment, otherwise throws. The caller passes the
// exception's text, so the same lookup can report a failure in the caller's own words.
std::string ExtensionContainerNode::find_node(char const* found_prefix, char const* missing) {
    std::string const node = find_executable(kInterpreter, true);
    output_entry() << found_prefix << node;
    if (!File::is_file(node)) {
        load_error_entry() << "Node.js binary not found at: " << node;
        throw std::runtime_error(missing);
    }
    return node;
}

ResultPair ExtensionContainerNode::launch() { return launch_child(nullptr, std::chrono::milliseconds(0)); }

void ExtensionContainerNode::start_process(std::string const& prepared, Context const& context,
                                           std::string const& directory, std::string const& url) {
    std::string const domain = context.domain();
    output_entry() << "=== NODE START PROCESS ===";
    std::string const node = find_node("Node.js path: ", kNoNodeForStart);
    if (!File::is_directory(prepared)) {
        load_error_entry() << "node_modules directory not found at: " << prepared;
        throw std::runtime_error(kInvalidNodeEnvironment);
    }
    // The script's path has to be absolute because the child runs in another directory than the
    // server. With the server in /srv and directory "ext/app", the script is
    // /srv/ext/app/dist/main.js; left relative, node would look for it below the child's working
    // directory.
    std::string absolute = directory;
    if (File::is_relative(absolute)) {
        absolute = File::combine(File::current_directory(), directory);
        output_entry() << "Converted relative path to absolute: " << absolute;
    }
    std::string const script = File::combine(absolute, kMainScript);
    output_entry() << "Looking for main script at: " << script;
    if (!File::is_file(script)) {
        load_error_entry() << "main.js not found at: " << script;
        throw std::runtime_error(kMissingScript);
    }

    std::string level = host()->get_config_value(context, kLogLevelKey).get_string();
    // An empty setting takes the default, so that --logLevel is always followed by a value and
    // does not swallow the next argument.
    if (level.empty()) level = kDefaultLogLevel;
    std::string const startup = host()->get_config_value(context, kStartupArgumentsKey).get_string();
    output_entry() << "Startup args: " << startup;
    int32_t const debug_port = host()->get_config_value(context, kDebugPortKey).get_int32();
    if (debug_port > 0) output_entry() << "Debug port enabled: " << debug_port;

    std::vector<std::string> arguments;
    // The inspector option must stand before the script, since node hands whatever follows the
    // script to the script itself. Port 9229 gives "--inspect=9229"; zero or a negative number
    // gives no option at all.
    if (debug_port > 0) arguments.push_back("--inspect=" + std::to_string(debug_port));
    arguments.insert(arguments.end(), {script, url, "--logLevel", level, "--domain", domain});
    // Each word becomes an argument of its own, placed after the fixed ones so that their
    // positions do not depend on the setting. The joined text in the log is for reading only; the
    // child gets the vector.
    for (std::string& word : split_arguments(startup)) arguments.push_back(std::move(word));
    output_entry() << "Node.js command line: " << node << " " << Strings::join(arguments, " ");

    std::string const working = File::combine(File::current_directory(), domain);
    output_entry() << "Working directory: " << working;
    // The directory is named after the domain and lies below the server's current one. It is
    // created before the spawn, which is handed it as the child's working directory.
    if (!File::is_directory(working)) {
        output_entry() << "Creating working directory: " << working;
        File::create_directories(working);
    }
    output_entry() << "Starting Node.js process...";

    std::shared_ptr<AsyncChildProcess> const child = spawn_child(domain, node, arguments, working);

    output_entry() << "Waiting for Node.js process to start (5 second timeout)...";
    if (!child->wait_until_running(timeouts().process_start)) {
        load_error_entry() << "Node.js process failed to start within timeout";
        throw std::runtime_error(kNotStarted);
    }
    output_entry() << "Node.js process started successfully";
    // Having started does not mean still running: a script that fails while loading can end before
    // this line. This check turns such an early end into an error that carries the exit code, for
    // example "Unable to run node script: 1".
    if (!child->running()) {
        load_error_entry() << "Node.js process exited immediately with code: "
                           << static_cast<int32_t>(child->exit_code());
        throw std::runtime_error(kEndedAtOnce + std::to_string(child->exit_code()));
    }
    output_entry() << "Node.js process is running and active";
    if (debug_port > 0) output_entry() << "Listening to debug port " + std::to_string(debug_port);
}

}  // namespace OrvixSrv
