// The preparation of a Node.js extension's directory before each start: the `node_modules` tree kept while
// the lock file is unchanged, otherwise installed anew with npm (audit, clean install, local API packages,
// build), and the npm runs themselves.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "npm_posix.h"
#include "process/child_process.h"
#include "process/process_launcher.h"
#include "scriptext/extension_container_node.h"

namespace OrvixSrv {

namespace {

// Makes an extension's directory ready to run, reusing its node_modules while the digest of the
// lock file equals the stored one. Otherwise the old tree is removed and npm runs in a fixed
// order: audit, clean install, local archives, build; the new digest is written last. Every npm
// run goes through run_npm_command, which blocks until npm ends and throws NpmExit on failure, so
// the first failing step ends the preparation. The audit step alone translates that failure, using
// the report it collected from npm's output.
constexpr char kPackageJson[] = "package.json";
constexpr char kPackageLock[] = "package-lock.json";
constexpr char kNodeModules[] = "node_modules";
// Lies beside the lock file in the extension's directory and holds the digest of the lock file
// that the last completed installation saw.
constexpr char kStoredMd5[] = "package-lock.md5";
constexpr char kArchiveExtension[] = ".tgz";

constexpr char kAuditKey[] = "extensionHostNpmAudit";
constexpr int32_t kRemoveRetries = 10;

constexpr char kAuditDescription[] = "npm audit --audit-level=critical";
constexpr char kAuditFound[] = "npm audit found critical vulnerabilities";
constexpr char kAuditNotRun[] = "npm audit could not run (exit code ";
constexpr char kInstallDescription[] = "Install extension dependencies";
constexpr char kInstallFailed[] = "Unable to install Node.js packages";
constexpr char kLocalDescription[] = "Install local API packages";
constexpr char kLocalFailed[] = "Unable to install local Node.js API packages";
constexpr char kBuildDescription[] = "TypeScript build";
constexpr char kBuildFailed[] = "Unable to build TypeScript extension";
constexpr char kNoNode[] = "Unable to find Node.js installation";
constexpr char kDeleteFailed[] = "Unable to delete node_modules directory";

// A local archive counts as wanted when its package name is a key in at least one of these
// sections.
constexpr char const* kDependencySections[] = {"dependencies", "devDependencies", "peerDependencies",
                                               "optionalDependencies"};

bool is_object(ConstValueRef value) {
    // The binding is tested first, so type() is not asked of a reference to nothing. The callers
    // rely on this when they pass a default-made reference for a missing parent.
    return value.bound() && (value.type() == ValueType::Struct || value.type() == ValueType::Map);
}

// Whether the manifest has a "build" script.
bool has_build_script(Value const& manifest) {
    ConstValueRef const root(manifest);
    if (!is_object(root)) return false;
    ConstValueRef const scripts = root["scripts"];
    // Only the presence of the key counts; the script's text is not looked at.
    return is_object(scripts) && scripts.contains("build");
}

// The extension's "package.json", parsed; nothing when it is missing, unreadable or no JSON.
std::optional<Value> read_manifest(std::string const& directory, bool& read) {
    read = false;
    std::string const path = File::combine(directory, kPackageJson);
    if (!File::is_file(path)) return std::nullopt;
    std::string text;
    if (!File::read_text_file(text, path)) return std::nullopt;
    // Set before parsing, so the caller can tell a file that could not be read (false) from one
    // that was read but is no JSON (true, with no value returned).
    read = true;
    Value manifest;
    if (Json::parse_into(text, ValueRef(manifest), "").result() != ErrorValue::SUCCESS) return std::nullopt;
    return manifest;
}

// An audit that failed: its report names critical vulnerabilities, or it could not look (no lock file, no
// network, ...), which `npm audit --json` reports as an "error" object.
std::string audit_failure_text(std::string const& report, uint32_t exit_code) {
    Value parsed;
    // Only a report that parses, has no "error" member and counts at least one critical finding is
    // called a finding. {"metadata":{"vulnerabilities":{"critical":2}}} gives the text about
    // critical vulnerabilities; an empty report with exit code 1 gives "npm audit could not run
    // (exit code 1)".
    if (Json::parse_into(report, ValueRef(parsed), "").result() == ErrorValue::SUCCESS && is_object(parsed) &&
        !ConstValueRef(parsed).contains("error")) {
        ConstValueRef const metadata = ConstValueRef(parsed)["metadata"];
        // A missing or oddly shaped "metadata" becomes an unbound reference, which is_object turns
        // down, so a report of another shape falls through to the "could not run" text.
        ConstValueRef const counts = is_object(metadata) ? metadata["vulnerabilities"] : ConstValueRef();
        if (is_object(counts) && counts["critical"].get_double() > 0) return kAuditFound;
    }
    return kAuditNotRun + std::to_string(exit_code) + ")";
}

// Thrown by an npm run that failed, with the code it ended with (10060 when it did not end in time).
class NpmExit : public std::runtime_error {
public:
    // what() is the caller's general text; the code is kept apart so that run_audit can put it
    // into a message of its own.
    NpmExit(std::string const& text, uint32_t code) : std::runtime_error(text), code_(code) {}
    uint32_t code() const noexcept { return code_; }

private:
    uint32_t code_;
};

}  // namespace

// Derives the package name from an archive's file name without extension. "orvix-api-1.2.3" loses
// its version and becomes "orvix-api", then the first hyphen separates scope and name:
// "@orvix/api". "tool-1.0.0" becomes "tool" and, with no hyphen left, stays without a scope.
std::string ExtensionContainerNode::local_package_name(std::string_view stem) {
    std::string name(stem);
    // Walks from the end to index 1, so index - 1 is always valid, and cuts at the last hyphen
    // that is followed by a digit. In "orvix-api-1.2.3" that is the hyphen at index 9. An empty or
    // one-character stem does not enter the loop.
    for (std::size_t index = name.size(); index-- > 1;) {
        if (name[index - 1] == '-' && name[index] >= '0' && name[index] <= '9') {
            name.erase(index - 1);
            break;
        }
    }
    std::size_t const hyphen = name.find('-');
    if (hyphen == std::string::npos) return name;
    return "@" + name.substr(0, hyphen) + "/" + name.substr(hyphen + 1);
}

// Runs npm in the given directory and returns only when it ended with code 0; a failed wait or any
// other code throws NpmExit with error_text. If output is given, it collects npm's standard output
// as raw pieces, and it must live until the run is over.
void ExtensionContainerNode::run_npm_command(std::string const& extension_name,
                                             std::vector<std::string> const& arguments, std::string const& directory,
                                             std::string const& description, std::string const& error_text,
                                             std::string* output) {
    std::string const program = Npm::program();
    Log(Severity::Verbose, kOutputLog, kServerDomain)
        << "Running " << description << ": " << Npm::display_text(program, arguments);
    std::weak_ptr<ExtensionContainerBase> const weak = weak_from_this();
    // Building a shared_ptr from an expired weak_ptr throws std::bad_weak_ptr, so the container
    // must already be owned by a shared_ptr: this cannot be called from its constructor or
    // destructor. The callbacks hold the pointer and so keep the container alive while they exist.
    auto const self = std::static_pointer_cast<ExtensionContainerNode>(std::shared_ptr<ExtensionContainerBase>(weak));
    AsyncChildProcess::OutputCallback on_stdout = [self, extension_name, output](char const* data, std::size_t size) {
        // Only standard output is collected. Error output goes to the log alone, so npm's warnings
        // do not mix into the JSON report that run_audit parses.
        if (output != nullptr) output->append(data, size);
        self->on_stdout_line(extension_name, data, size);
    };
    AsyncChildProcess::OutputCallback on_stderr = [self, extension_name](char const* data, std::size_t size) {
        self->on_stderr_line(extension_name, false, data, size);
    };
    // The server's environment as it is: what npm is configured with (offline, its cache) reaches it.
    AsyncChildProcess child("npm", std::move(on_stdout), std::move(on_stderr), program, arguments, true, directory);
    std::error_code failure;
    child.wait_for_exit(init_timeout(), failure);
    // A failed wait, such as one that ran out of time, is handled before the exit code is read,
    // because there may be no exit code yet. The error's value takes the place of the code in the
    // exception.
    if (failure) {
        Log(Severity::Error, kLoadErrorLog, kServerDomain) << description << " wait error: " << failure.message();
        throw NpmExit(error_text, static_cast<uint32_t>(failure.value()));
    }
    uint32_t const code = child.exit_code();
    if (code != 0) {
        // The log shows the code as a signed number, so 4294967295 appears as -1; the exception
        // keeps it unsigned.
        Log(Severity::Error, kLoadErrorLog, kServerDomain)
            << description << " failed with exit code " << static_cast<int32_t>(code);
        throw NpmExit(error_text, code);
    }
    Log(Severity::Verbose, kOutputLog, kServerDomain) << description << " completed successfully";
}

// Returns the path of node_modules, which exists as a directory on both ways out; every failure is
// thrown. Node itself is looked up first, so that a machine without it fails before anything in
// the directory is removed.
std::string ExtensionContainerNode::setup_environment(std::string const& domain_name, std::string const& directory,
                                                      std::string const&) {
    Log(Severity::Verbose, kOutputLog, kServerDomain) << "=== NODE SETUP START ===";
    std::string const node = find_executable(kInterpreter, true);
    Log(Severity::Verbose, kOutputLog, kServerDomain) << "Node path found: " << node;
    if (!File::is_file(node)) {
        Log(Severity::Error, kLoadErrorLog, kServerDomain) << "Node.js binary not found at: " << node;
        throw std::runtime_error(kNoNode);
    }

    std::string const lock_file = File::combine(directory, kPackageLock);
    std::string const modules = File::combine(directory, kNodeModules);
    std::string const stored_file = File::combine(directory, kStoredMd5);
    std::optional<std::string> const current = SSL::file_md5_hex(lock_file);
    std::string stored;
    if (!File::read_text_file(stored, stored_file)) stored.clear();
    // White space around the stored digest, such as a final newline, must not make the lock file
    // look changed.
    Strings::trim(stored);
    // Without a digest of the lock file there is nothing to compare, and an existing tree is kept.
    // With one, a missing or empty stored digest counts as a change and leads to an installation.
    bool const changed = current.has_value() && stored != *current;

    if (File::is_directory(modules) && !changed) {
        Log(Severity::Verbose, kOutputLog, kServerDomain)
            << "Using existing node_modules, checking for build requirements";
        bool read = false;
        std::optional<Value> const manifest = read_manifest(directory, read);
        // The build runs even when the tree is reused, because the lock file says nothing about
        // the extension's own sources, which may have changed since the last start.
        if (manifest && has_build_script(*manifest)) {
            run_npm_command(domain_name, {"run", "build"}, directory, kBuildDescription, kBuildFailed);
        }
        Log(Severity::Verbose, kOutputLog, kServerDomain) << "Using existing node_modules at '" + modules + "'";
        Log(Severity::Verbose, kOutputLog, kServerDomain) << "=== NODE SETUP COMPLETE ===";
        return modules;
    }

    Log(Severity::Verbose, kOutputLog, kServerDomain) << "Installing Node.js environment in '" << directory << "'";
    // The old tree goes before the audit. If the audit or a later step before the installation
    // fails, no outdated tree is left that the next start could take for a usable one.
    if (File::is_directory(modules) && !File::remove_directory(modules, kRemoveRetries)) {
        throw std::runtime_error(kDeleteFailed);
    }
    Value const audit = host()->get_config_value(init_context(), kAuditKey);
    // Only an explicit boolean false turns the audit off. A value that is unset or of another
    // type, such as the text "false", leaves it on.
    if (!(audit.type() == ValueType::Bool && !audit.get_bool())) run_audit(domain_name, directory);

    try {
        // --ignore-scripts keeps the install scripts of the dependencies from running; the
        // extension's own build is started separately below.
        run_npm_command(domain_name, {"ci", "--ignore-scripts"}, directory, kInstallDescription, kInstallFailed);
    } catch (...) {
        // A half-filled tree would pass the directory check at the next start if the lock file
        // still matched the stored digest, and would be reused as if complete. The original
        // exception is passed on whether or not the removal succeeds.
        File::remove_directory(modules, kRemoveRetries);
        throw;
    }
    // npm makes no tree for an extension without dependencies; the start needs one all the same.
    if (!File::is_directory(modules)) File::create_directories(modules);

    bool read = false;
    std::optional<Value> const manifest = read_manifest(directory, read);
    Value const parsed = manifest ? *manifest : Value();
    // Comes after the clean install, which deletes an existing node_modules and would take these
    // packages with it, and before the build, which may need them. A manifest that was read but
    // did not parse is passed as an empty value and matches no archive.
    if (read && File::is_directory(Npm::local_packages_directory()))
        install_local_packages(domain_name, directory, parsed);
    if (has_build_script(parsed)) {
        run_npm_command(domain_name, {"run", "build"}, directory, kBuildDescription, kBuildFailed);
    }
    // Written last on purpose: if the local packages or the build fail after a change of the lock
    // file, the old digest stays and the next start installs again.
    File::write_file(current ? *current : std::string(), stored_file, File::kModeWrite);
    Log(Severity::Verbose, kOutputLog, kServerDomain) << "Node environment setup completed";
    Log(Severity::Verbose, kOutputLog, kServerDomain) << "=== NODE SETUP COMPLETE ===";
    return modules;
}

// Returns when npm ends with code 0. Any failure, including an audit that could not be carried
// out, is thrown and so stops the installation that would follow.
void ExtensionContainerNode::run_audit(std::string const& extension_name, std::string const& directory) {
    Log(Severity::Verbose, kOutputLog, kServerDomain)
        << "Running npm audit --audit-level=critical before installing dependencies";
    std::string report;
    try {
        run_npm_command(extension_name, {"audit", "--audit-level=critical", "--json"}, directory, kAuditDescription,
                        kAuditFound, &report);
    } catch (NpmExit const& failure) {
        // The text handed to run_npm_command speaks of vulnerabilities whatever the reason, so it
        // is replaced here by one drawn from the report and the exit code.
        std::string const text = audit_failure_text(report, failure.code());
        Log(Severity::Error, kLoadErrorLog, kServerDomain)
            << "npm audit failed for extension '" << extension_name << "': " << text;
        throw std::runtime_error(text);
    } catch (std::exception const& failure) {
        Log(Severity::Error, kLoadErrorLog, kServerDomain)
            << "npm audit failed for extension '" << extension_name << "': " << failure.what();
        // Other failures than npm's own end, such as an exception while the child is being
        // created, keep their type and text.
        throw;
    }
}

// Installs the archives from the shared package directory that the manifest refers to, all in one
// npm run. Versions are not compared: the name derived from the file name decides, so two archives
// of the same package are both passed on.
void ExtensionContainerNode::install_local_packages(std::string const& extension_name, std::string const& directory,
                                                    Value const& manifest) {
    std::string const packages = Npm::local_packages_directory();
    // Typed as peer dependencies for npm (nothing is saved): an archive the extension names as an optional peer
    // is installed too.
    std::vector<std::string> arguments = {"install", "--no-save", "--ignore-scripts", "--save-peer"};
    bool found = false;
    // In the order the file system gives; a failing walk throws its file-system error.
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(packages)) {
        if (!entry.is_regular_file()) continue;
        std::string const file = entry.path().filename().string();
        // The array's size counts the closing zero, so sizeof minus 1 is 4, the length of ".tgz".
        // A file named just ".tgz" has no stem and is skipped.
        if (!file.ends_with(kArchiveExtension) || file.size() == sizeof kArchiveExtension - 1) continue;
        // The 4 is the length of the extension: "orvix-api-1.2.3.tgz" has 19 characters, its stem
        // the first 15.
        std::string const name = local_package_name(std::string_view(file).substr(0, file.size() - 4));
        std::string const path = File::combine(packages, file);
        bool referenced = false;
        for (char const* section : kDependencySections) {
            // A manifest that is no object gives an unbound reference for each section, so no
            // archive is referenced and npm is not started.
            ConstValueRef const members =
                is_object(ConstValueRef(manifest)) ? ConstValueRef(manifest)[section] : ConstValueRef();
            if (is_object(members) && members.contains(name.c_str())) {
                referenced = true;
                break;
            }
        }
        if (referenced) {
            arguments.push_back(path);
            Log(Severity::Verbose, kOutputLog, kServerDomain) << "Found local Node package: " << path;
            found = true;
        } else {
            Log(Severity::Verbose, kOutputLog, kServerDomain)
                << "Skipping local Node package not referenced by extension: " << path;
        }
    }
    // Without this condition npm would get an install command that names no package, which
    // installs the extension's whole dependency list again.
    if (found) run_npm_command(extension_name, arguments, directory, kLocalDescription, kLocalFailed);
}

}  // namespace OrvixSrv
