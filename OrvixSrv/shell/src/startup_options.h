#pragma once

// The command line of the server program: the record it is parsed into, the table that describes every
// option for the option library, the ten options whose value must be attached with "=", and the value type
// of --extensionDir with its validator.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/program_options/options_description.hpp>

namespace optionparser {

// One --extensionDir token, "extensionName=directory" or "all=directory".
struct ExtensionDir {
    // Stored as written; it may be empty.
    std::string name;
    // Without one pair of enclosing double quotes.
    std::string directory;
};

// The option library's validation hook for one --extensionDir token: exactly one token holding exactly one
// "=", else the library's invalid-option-value error.
void validate(boost::any& result, std::vector<std::string> const& tokens, ExtensionDir* type_tag, int);

}  // namespace optionparser

namespace OrvixSrv {

// Every field is bound to its option; before the parse every switch is false, every text and list empty.
struct StartupOptions {
    bool help = false;
    bool version = false;
    bool packageVersion = false;
    bool verbose = false;
    bool silent = false;
    bool initialize = false;
    std::string password;
    std::string initializeAdminPassword;
    std::string name;
    std::vector<std::string> endpoint;
    std::vector<std::string> config;
    std::vector<std::string> setConfig;
    bool factoryReset = false;
    std::vector<optionparser::ExtensionDir> extensionDir;
    std::string storageDir;
    int32_t requireAuth = -1;
    bool serviceInstall = false;
    bool serviceRun = false;
    std::string serviceDir;
    std::string serviceAddInstance;
    std::string serviceRemoveInstance;
    bool webserverDiagnostics = false;
    bool extensionProcessDiagnostics = false;
    bool validateStorage = false;
    bool systray = false;
    // Hidden options.
    bool asService = false;
    bool serviceHandshake = false;
    bool serviceUsermode = false;
    bool startsystray = false;
    std::string storageName;
    std::string storage;
    std::string forceAuthEndpoint;
    bool creator = false;
    bool ide = false;
    bool waitForDebugger = false;
};

// The description with every value bound to a field of `options`: with `visible_only` the visible group
// alone (the help text), otherwise "All options", the visible group followed by "Hidden options" (the
// parse).
boost::program_options::options_description make_option_table(StartupOptions& options, bool visible_only);

// The options whose value must be attached with "=" (a value in the next word would otherwise be taken
// for an option's value when it was meant as a word of its own), in this order.
std::vector<std::string> const& options_requiring_equals();

// Removes one leading and then one trailing double quote, in place.
void strip_enclosing_quotes(std::string& text);

}  // namespace OrvixSrv
