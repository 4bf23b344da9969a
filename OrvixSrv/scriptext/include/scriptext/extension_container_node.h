#pragma once

// The domain object of one Node.js extension: a directory holding "main.ts", run as
//
//     node <directory>/dist/main.js ws://127.0.0.1:PORT --logLevel LEVEL --domain NAME [startup arguments]
//
// in `<server's working directory>/<domain name>`, with the endpoint's token in ORVIX_EXT_WS_TOKEN. Before
// each start its directory is prepared with npm: an existing `node_modules` is kept while "package-lock.json"
// has the MD5 stored in "package-lock.md5"; otherwise it is installed anew (an optional audit, `npm ci`, the
// local API packages the extension references, its build script). Everything else is the base's.
//
// npm and node are found along the server's PATH and started with argument vectors, never through a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scriptext/extension_container_base.h"

namespace OrvixSrv {

class ExtensionContainerNode : public ExtensionContainerBase {
public:
    // The texts the base is given.
    static constexpr char kInterpreter[] = "node";
    static constexpr char kOutputLog[] = "NODE_EXTENSION_OUTPUT";
    static constexpr char kLoadErrorLog[] = "NODE_EXTENSION_LOAD_ERROR";

    // Throws what the base's construction throws.
    ExtensionContainerNode(GuardedDomainData const& data, IOrvixSrvExtHost* host);
    // Gives a child that is ending a second to end, tears down and shuts the container down.
    ~ExtensionContainerNode() override;

    ResultPair launch() override;
    // The extension directory's "node_modules"; the environment path is not used.
    std::string setup_environment(std::string const& domain_name, std::string const& directory,
                                  std::string const& environment_path) override;
    void start_process(std::string const& prepared, Context const& context, std::string const& directory,
                       std::string const& url) override;
    // "node_modules", "dist", "*.log", "*.js", "*.js.map", "*.d.ts", "package-lock.json", "package-lock.md5",
    // ".git".
    std::vector<std::string> ignore_patterns() const override;
    void log_output(std::string const& name, std::string const& text) override;
    void log_error(std::string const& name, std::string const& text) override;
    // "extensionHostDebugPort", "extensionHostStartupArguments" and "extensionHostLogLevel".
    bool requires_restart(std::string const& key) const override;

    // The npm name of a local API package archive from its file name without ".tgz": cut at the last hyphen
    // followed by a digit; then a name with a hyphen is scoped at its first one ("acme-widgets-2.0.1" is
    // "@acme/widgets", "tools-3" is "tools").
    static std::string local_package_name(std::string_view stem);

    // Runs npm with the words after its name in `directory`, waiting at most "extensionHostInitTimeout";
    // throws std::runtime_error(error_text) unless it ends with exit code 0. Its standard output is also
    // collected into `output` when given.
    void run_npm_command(std::string const& extension_name, std::vector<std::string> const& arguments,
                         std::string const& directory, std::string const& description, std::string const& error_text,
                         std::string* output = nullptr);

private:
    // The full path of node along PATH, logged with `found_prefix`; throws `missing` when it is no file.
    std::string find_node(char const* found_prefix, char const* missing);
    void install_local_packages(std::string const& extension_name, std::string const& directory, Value const& manifest);
    void run_audit(std::string const& extension_name, std::string const& directory);
};

}  // namespace OrvixSrv
