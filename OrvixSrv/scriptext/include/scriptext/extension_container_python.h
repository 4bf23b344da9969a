#pragma once

// The domain object of one Python extension: a directory holding "main.py", run as
//
//     <environment>/bin/python3 [-m debugpy --listen PORT] <directory>/main.py ws://127.0.0.1:PORT
//         --logLevel LEVEL --domain NAME [startup arguments]
//
// in `<server's working directory>/<domain name>`, with the endpoint's token in ORVIX_EXT_WS_TOKEN of the
// child's environment only. The environment is a virtual environment ("pythonenv" in that working directory,
// or the path extensionHostCustomPythonEnvPath names), made with the interpreter chosen along PATH and kept
// while "requirements.md5" in it holds the MD5 of the extension's "requirements.txt"; otherwise the
// requirements are installed anew from the local package directory, binary packages only. Everything else is
// the base's.
//
// Every tool (the interpreter's version query, venv, pip) is started with an argument vector, never a shell.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scriptext/extension_container_base.h"

namespace OrvixSrv {

class ExtensionContainerPython : public ExtensionContainerBase {
public:
    // The texts the base is given.
    static constexpr char kInterpreter[] = "python";
    static constexpr char kOutputLog[] = "PYTHON_EXTENSION_OUTPUT";
    static constexpr char kLoadErrorLog[] = "PYTHON_EXTENSION_LOAD_ERROR";
    // The oldest interpreter the extensions' requirements are resolved for.
    static constexpr int kRequiredMajor = 3;
    static constexpr int kRequiredMinor = 14;
    // The file the server writes into an environment it makes, so that it may delete it later.
    static constexpr char kEnvironmentMarker[] = ".orvix-pythonenv";

    // Throws what the base's construction throws.
    ExtensionContainerPython(GuardedDomainData const& data, IOrvixSrvExtHost* host);
    // Gives a child that is ending a second to end; the base's teardown does the rest, without telling the
    // extension.
    ~ExtensionContainerPython() override;

    ResultPair launch() override;
    // The environment's interpreter, with the environment made or brought up to date first.
    std::string setup_environment(std::string const& domain_name, std::string const& directory,
                                  std::string const& environment_path) override;
    void start_process(std::string const& interpreter, Context const& context, std::string const& directory,
                       std::string const& url) override;
    // "__pycache__", "*.pyc", "*.pyo", ".git", "pythonenv", "venv", "*.log".
    std::vector<std::string> ignore_patterns() const override;
    void log_output(std::string const& name, std::string const& text) override;
    void log_error(std::string const& name, std::string const& text) override;
    // "extensionHostDebugPort", "extensionHostCustomPythonEnvPath", "extensionHostStartupArguments" and
    // "extensionHostLogLevel".
    bool requires_restart(std::string const& key) const override;

    // Fills `result` with the interpreter to make environments with: the first candidate along PATH that is
    // at least the required version, else the first that answers at all (with a warning naming `domain_name`).
    // Throws std::runtime_error naming every candidate's failure.
    void find_interpreter(std::string& result, std::string const& domain_name);
    // What the interpreter prints for "--version", trimmed. Throws std::runtime_error.
    static std::string interpreter_version(std::string const& interpreter);
    // True when the version text names an interpreter older than the required one; a text without a major
    // and a minor number is not older.
    static bool version_is_older(std::string_view text);
    // The version of the environment's interpreter; nothing when it is missing or does not answer (logged).
    std::optional<std::string> venv_interpreter_version(std::string const& directory,
                                                        std::string const& environment_directory);

    // The interpreter of an environment directory.
    static std::string environment_interpreter(std::string const& environment_directory);
    // The child's arguments after the interpreter.
    static std::vector<std::string> process_arguments(std::string const& script, std::string const& url,
                                                      std::string const& level, std::string const& domain,
                                                      int32_t debug_port, std::string const& startup);
    // pip's arguments after the interpreter for a requirements file; `hashed` adds --require-hashes.
    static std::vector<std::string> pip_arguments(std::string const& requirements, std::string const& packages,
                                                  bool hashed);

private:
    // Runs a tool with the interpreter, its output logged under the domain; throws "<waiting><reason>" when the
    // wait fails, "<failed><code>" (after removing the environment) when it ends with another code than 0.
    void run_tool(std::string const& domain_name, std::string const& interpreter,
                  std::vector<std::string> const& arguments, std::chrono::milliseconds limit,
                  std::string const& environment_directory, char const* waiting, char const* failed);
};

}  // namespace OrvixSrv
