// The preparation of a Python extension's virtual environment before each start: the interpreter chosen along
// PATH, the environment kept while its interpreter answers and the requirements are unchanged, otherwise made
// (venv) and filled (pip, binary packages from the local package directory only).

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Helper/directory.h"
#include "Helper/encoding.h"
#include "Helper/file.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "process/child_process.h"
#include "process/process_launcher.h"
#include "python_posix.h"
#include "scriptext/extension_container_python.h"

namespace OrvixSrv {

namespace {

constexpr char kEnvironmentName[] = "pythonenv";
constexpr char kRequirementsFile[] = "requirements.txt";
constexpr char kRequirementsStamp[] = "requirements.md5";
constexpr char kVenvConfig[] = "pyvenv.cfg";
// A requirements file that pins hashes has pip check every one of them.
constexpr char kHashOption[] = "--hash";

constexpr std::chrono::milliseconds kVersionWait{10000};
// 12,000,000 ms are 200 minutes, against 10 seconds for a version query.
constexpr std::chrono::milliseconds kVenvWait{12000000};

constexpr char kVersionWaitFailed[] = "Error waiting for python version: ";
constexpr char kInvalidReturnCode[] = "Invalid return code: ";
constexpr char kVersionError[] = "Error: ";
constexpr char kEmptyResponse[] = "Empty response";
constexpr char kNoWorkingInterpreter[] = "Unable to find a working python installation in PATH:";
constexpr char kDeleteEnvironmentFailed[] = "Unable to delete pythonenv";
constexpr char kNotAnEnvironment[] = ": not a Python environment";
constexpr char kVenvWaitFailed[] = "Error waiting for python venv creation: ";
constexpr char kVenvFailed[] = "Unable to setup pythonenv: Error ";
constexpr char kVenvRefused[] = "Unable to setup pythonenv";
constexpr char kPipWaitFailed[] = "Error waiting for pip install: ";
constexpr char kPipFailed[] = "Unable to install requirements: Error ";
constexpr char kVersionUnknown[] = "Exception when trying to get python version: ";

// A directory that venv made (its configuration file) or that the server made for it (its marker): only
// such a directory is ever written over or deleted.
bool is_python_environment(std::string const& directory) {
    return File::is_file(File::combine(directory, kVenvConfig)) ||
           File::is_file(File::combine(directory, ExtensionContainerPython::kEnvironmentMarker));
}

// Does nothing for a missing directory or one without either marker file. The outcome of the
// deletion is not reported.
void remove_environment(std::string const& directory) {
    if (File::is_directory(directory) && is_python_environment(directory)) File::remove_directory(directory, 0);
}

// A file that cannot be read counts as one without hashes. One occurrence anywhere in the text
// switches the whole installation to hash checking.
bool requirements_pin_hashes(std::string const& requirements) {
    std::string text;
    return File::read_text_file(text, requirements) && text.find(kHashOption) != std::string::npos;
}

// "Unable to find 'python3' or 'python' in PATH".
std::string nothing_found_text() {
    std::string text = "Unable to find ";
    std::vector<std::string> const& names = PythonPaths::interpreter_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += " or ";
        text += "'" + names[i] + "'";
    }
    return text + " in PATH";
}

}  // namespace

// Runs the interpreter with --version and returns the trimmed standard output, such as "Python
// 3.11.2". It throws when the wait fails, the exit code is not 0, anything but blanks arrives on
// standard error, or the output is empty, so a returned text also proves that the interpreter
// runs.
std::string ExtensionContainerPython::interpreter_version(std::string const& interpreter) {
    std::string output;
    std::string error;
    std::error_code failure;
    {
        // The callbacks append to output and error by reference, so both are declared ahead of the
        // child and outlive it.
        AsyncChildProcess child(
            kInterpreter, [&output](char const* data, std::size_t size) { output.append(data, size); },
            [&error](char const* data, std::size_t size) { error.append(data, size); }, interpreter, {"--version"},
            true, File::current_directory());
        child.wait_for_exit(kVersionWait, failure);
        if (failure) throw std::runtime_error(kVersionWaitFailed + failure.message());
        Strings::trim(error);
        uint32_t const code = child.exit_code();
        // The error text is added only when there is one: code 1 with "boom" gives "Invalid return
        // code: 1, boom".
        if (code != 0) {
            std::string text = kInvalidReturnCode + std::to_string(code);
            if (!error.empty()) text += ", " + Encoding::utf8_or_cp1252(error);
            throw std::runtime_error(text);
        }
    }
    // Text on standard error is a failure even with exit code 0. This also turns away Python 2,
    // which prints its version there.
    if (!error.empty()) throw std::runtime_error(kVersionError + Encoding::utf8_or_cp1252(error));
    Strings::trim(output);
    if (output.empty()) throw std::runtime_error(kEmptyResponse);
    return output;
}

// Compares the first two numbers of the text with the required version: "Python 3.9.2" is cut to
// "3.9.2" and read as 3 and 9. A text that cannot be read this way, such as "Python 3" with its
// single number, counts as not older, so the interpreter is accepted.
bool ExtensionContainerPython::version_is_older(std::string_view text) {
    std::size_t const first = text.find_first_of("0123456789");
    if (first == std::string_view::npos) return false;
    std::vector<std::string> const pieces = Strings::split(std::string(text.substr(first)), ".");
    if (pieces.size() < 2) return false;
    int numbers[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::string const& piece = pieces[static_cast<std::size_t>(i)];
        // Nine digits are at most 999,999,999, which fits an int, so std::stoi cannot throw for a
        // piece that passes this test.
        if (piece.empty() || piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        numbers[i] = std::stoi(piece);
    }
    // The comparison is by number, so minor 9 is older than minor 10, which a comparison of texts
    // would turn round.
    return numbers[0] < kRequiredMajor || (numbers[0] == kRequiredMajor && numbers[1] < kRequiredMinor);
}

// Picks the first interpreter that answers and is not too old. Failing that, it takes the first
// older one that answered, with a warning. When none answers it throws and leaves result
// untouched.
void ExtensionContainerPython::find_interpreter(std::string& result, std::string const& domain_name) {
    std::vector<std::string> candidates;
    for (std::string const& name : PythonPaths::interpreter_names()) {
        // The outer loop goes by name, so all finds of "python3" are tried before those of
        // "python", wherever they lie in PATH.
        for (std::string& path : find_all_in_path(name)) candidates.push_back(std::move(path));
    }
    if (candidates.empty()) throw std::runtime_error(nothing_found_text());
    std::string failures;
    std::string fallback;
    std::string fallback_version;
    for (std::string const& candidate : candidates) {
        std::string version;
        try {
            version = interpreter_version(candidate);
        } catch (std::exception const& error) {
            // One broken interpreter does not end the search; its failure is kept as a line of the
            // message thrown when no candidate answers.
            failures += "\n'" + candidate + "': " + Encoding::utf8_or_cp1252(error.what());
            continue;
        }
        if (!version_is_older(version)) {
            result = candidate;
            return;
        }
        // Only the first older interpreter is kept, so the search order also decides among the
        // fallbacks.
        if (fallback.empty()) {
            fallback = candidate;
            fallback_version = version;
        }
    }
    if (fallback.empty()) throw std::runtime_error(kNoWorkingInterpreter + failures);
    Log(Severity::Warning, kOutputLog, kServerDomain)
        << domain_name
        << "'" + fallback + "' is " + fallback_version + ", but the extension requirements are resolved for python " +
               std::to_string(kRequiredMajor) + "." + std::to_string(kRequiredMinor) + " - installing them may fail";
    result = fallback;
}

// Returns no value both for a missing interpreter and for one that fails to answer, but only the
// second is logged as an error. An empty environment_directory means pythonenv inside directory;
// setup_environment passes a full path, so directory plays no part in its call.
std::optional<std::string>
ExtensionContainerPython::venv_interpreter_version(std::string const& directory,
                                                   std::string const& environment_directory) {
    std::string const interpreter = environment_interpreter(
        environment_directory.empty() ? File::combine(directory, kEnvironmentName) : environment_directory);
    if (!File::is_file(interpreter)) return std::nullopt;
    try {
        return interpreter_version(interpreter);
    } catch (std::exception const& error) {
        Log(Severity::Error, kOutputLog, kServerDomain)
            << domain_name() << kVersionUnknown + Encoding::utf8_or_cp1252(error.what());
        return std::nullopt;
    }
}

// With --no-deps pip installs just what the file lists, so indirect dependencies must be listed
// there as well. The packages path is appended directly to the file URL prefix and so has to be
// absolute.
std::vector<std::string> ExtensionContainerPython::pip_arguments(std::string const& requirements,
                                                                 std::string const& packages, bool hashed) {
    // Binary packages only: nothing the requirements name runs code of its own while it is installed.
    std::vector<std::string> arguments = {
        "-m", "pip", "install", "--no-deps", "--only-binary=:all:", "--find-links", "file://" + packages};
    if (hashed) arguments.push_back("--require-hashes");
    arguments.insert(arguments.end(), {"-r", requirements});
    return arguments;
}

// Runs one tool to its end, with its output going to the container's line handlers. An exit code
// other than 0 removes the environment before throwing; a failed wait throws earlier and leaves
// the directory in place. The texts waiting and failed are the beginnings of the two messages.
void ExtensionContainerPython::run_tool(std::string const& domain_name, std::string const& interpreter,
                                        std::vector<std::string> const& arguments, std::chrono::milliseconds limit,
                                        std::string const& environment_directory, char const* waiting,
                                        char const* failed) {
    // The output callbacks hold this pointer, which keeps the container alive as long as they
    // exist. The container must already be owned by a shared_ptr when this runs.
    std::shared_ptr<ExtensionContainerBase> const self = shared_from_this();
    AsyncChildProcess child(
        kInterpreter,
        [self, domain_name](char const* data, std::size_t size) { self->on_stdout_line(domain_name, data, size); },
        [self, domain_name](char const* data, std::size_t size) {
            self->on_stderr_line(domain_name, false, data, size);
        },
        interpreter, arguments, true, File::current_directory());
    std::error_code failure;
    child.wait_for_exit(limit, failure);
    if (failure) throw std::runtime_error(waiting + failure.message());
    if (uint32_t const code = child.exit_code(); code != 0) {
        // A partly filled environment is dropped so that the next start builds a new one. For a
        // directory without a marker file this does nothing.
        remove_environment(environment_directory);
        throw std::runtime_error(failed + std::to_string(code));
    }
}

// Returns the path of the environment's interpreter, ready for start_process. An environment that
// works with unchanged requirements is reused; one whose interpreter fails is deleted and made
// anew; one with changed requirements is kept and written over by venv and pip. Each failure
// throws.
std::string ExtensionContainerPython::setup_environment(std::string const& domain_name, std::string const& directory,
                                                        std::string const& environment_path) {
    std::string const environment = environment_path.empty()
                                        ? File::combine(File::current_directory(), domain_name, kEnvironmentName)
                                        : environment_path;
    std::string const result = environment_interpreter(environment);
    std::string const requirements = File::combine(directory, kRequirementsFile);
    std::string const stamp_file = File::combine(environment, kRequirementsStamp);
    std::optional<std::string> const new_stamp = SSL::file_md5_hex(requirements);
    // A missing stamp reads as empty and so differs from any digest, which forces an installation.
    std::string old_stamp;
    if (!File::read_text_file(old_stamp, stamp_file)) old_stamp.clear();

    bool const exists = File::is_directory(environment);
    bool const works = venv_interpreter_version(directory, environment).has_value();
    // Without a digest of requirements.txt nothing counts as changed, so a working environment
    // stays in use.
    bool const changed = new_stamp.has_value() && *new_stamp != old_stamp;
    if (exists && works && !changed) {
        log_output(domain_name, "Using existing pythonenv at '" + environment + "'");
        return result;
    }

    // No reason for an environment that is not there yet.
    std::string reason;
    if (exists && !works) {
        reason = " because the python installation changed";
    } else if (exists && changed) {
        reason = old_stamp.empty() ? std::string(" because requirements.txt changed")
                                   : " because requirements.txt changed (" + old_stamp + " != " + *new_stamp + ")";
    }
    log_output(domain_name, "Installing pythonenv in '" + environment + "'" + reason);

    // The search comes before any deletion: when PATH offers no working interpreter, this throws
    // and the existing directory is still whole.
    std::string interpreter;
    find_interpreter(interpreter, domain_name);

    // A configured path may name any directory: only an environment is deleted or written over.
    if (exists && !is_python_environment(environment)) {
        throw std::runtime_error(std::string(works ? kVenvRefused : kDeleteEnvironmentFailed) + kNotAnEnvironment);
    }
    // Only an environment whose interpreter fails is deleted. One that works stays, and the steps
    // below run over it.
    if (exists && !works && !File::remove_directory(environment, 0)) throw std::runtime_error(kDeleteEnvironmentFailed);
    // The marker is written before venv runs. If venv breaks off before making its configuration
    // file, the directory is still recognised as the server's own and can be deleted later.
    if (!File::is_directory(environment)) {
        if (!File::create_directories(environment) ||
            !File::write_file(std::string_view(), File::combine(environment, kEnvironmentMarker), File::kModeWrite)) {
            throw std::runtime_error(std::string(kVenvRefused) + ": unable to create '" + environment + "'");
        }
    }

    // The interpreter found in PATH makes the environment; --copies puts a copy of it there
    // instead of a symbolic link.
    run_tool(domain_name, interpreter, {"-m", "venv", "--copies", environment}, kVenvWait, environment, kVenvWaitFailed,
             kVenvFailed);
    if (File::is_file(requirements)) {
        // pip runs with the environment's own interpreter, not the one from PATH, so the packages
        // land inside the environment.
        run_tool(
            domain_name, result,
            pip_arguments(requirements, PythonPaths::local_packages_directory(), requirements_pin_hashes(requirements)),
            init_timeout(), environment, kPipWaitFailed, kPipFailed);
        // Reached only after pip succeeded, because run_tool throws otherwise. A stamp therefore
        // stands for a finished installation; if it cannot be written, the next start finds a
        // difference and installs again.
        File::write_file(new_stamp ? *new_stamp : std::string(), stamp_file, File::kModeWrite);
    }
    return result;
}

}  // namespace OrvixSrv
