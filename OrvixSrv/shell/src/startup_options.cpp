/*
 * Describes the command line to Boost.Program_options and binds each option to a field of a
 * StartupOptions record owned by the caller. The library keeps pointers to those fields and fills
 * them when the parsed values are notified, so the record must outlive the table and the parse.
 * One function builds both the table for the help text and the larger one for the parse, which
 * keeps the two in step. The list of options that need "=" is separate and repeats names from the
 * table, so a renamed option must be changed in both places.
 */
#include "startup_options.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "Helper/string_helper.h"

namespace po = boost::program_options;

namespace optionparser {

// The library finds this overload through the namespace of ExtensionDir, so it must stay in
// optionparser; the unnamed pointer only selects the type. For a list option the library calls it
// once per word, each time with a single token, and collects the results.
void validate(boost::any& result, std::vector<std::string> const& tokens, ExtensionDir*, int) {
    if (tokens.size() != 1) throw po::invalid_option_value("");
    std::string const& token = tokens.front();
    // Every "=" splits, so a directory holding "=" is refused rather than cut at an arbitrary one.
    std::size_t const equals = token.find('=');
    // "all=/opt/ext" passes and gives the name all and the directory /opt/ext. "/opt/ext" has no
    // "=" and "all=/opt/a=b" has two, so both are refused, and the error carries the token and the
    // option name.
    if (equals == std::string::npos || token.find('=', equals + 1) != std::string::npos) {
        po::invalid_option_value error(token);
        error.set_option_name("extensionDir");
        throw error;
    }
    ExtensionDir entry;
    entry.name = token.substr(0, equals);
    entry.directory = token.substr(equals + 1);
    // Quotes that reach the program as part of the word would otherwise become part of the path.
    OrvixSrv::strip_enclosing_quotes(entry.directory);
    // The result must hold exactly an ExtensionDir, because the library casts it back to that type
    // when it adds it to the list.
    result = entry;
}

}  // namespace optionparser

namespace OrvixSrv {

namespace {

// A switch: "--help", "--help=1" and "--help=true" all set it.
po::typed_value<bool>* switch_value(bool& field) {
    // The implicit value makes the bare switch valid, and the default writes false when the switch
    // is absent. The texts "0" and "1" are only what the help shows for these values; "--help=0"
    // is parsed as a value and gives false.
    return po::value<bool>(&field)->default_value(false, "0")->implicit_value(true, "1");
}

// There is no default, so an option that is not given leaves its field empty. The option callbacks
// rely on that: they take an empty text as not given.
po::typed_value<std::string>* text_value(std::string& field) { return po::value<std::string>(&field); }

// Several words per occurrence; the words of every occurrence are collected.
po::typed_value<std::vector<std::string>>* list_value(std::vector<std::string>& field) {
    // With multitoken, "--endpoint A B" gives two entries, just as "--endpoint=A --endpoint=B"
    // does. A list that stays empty means the option was not given.
    return po::value<std::vector<std::string>>(&field)->multitoken();
}

// The backslashes pass through two readers. Four in this source are two in the printed help, and
// JSON reads those two as one, so the stored text holds a single backslash before the dot.
constexpr char kSetConfigHelp[] =
    "Change a top level server config value and exit without starting the server. The format "
    "SYMBOL=JSON_VALUE sets a value, e.g. ALLOWED_ORIGINS=[\"https://proxy\\\\.example\\\\.com:3090\"] or "
    "ENDPOINTS[0]=\"https://127.0.0.1:2021\". The format SYMBOL removes a value, e.g. CERTIFICATE. Can be "
    "specified multiple times.";

}  // namespace

// The table refers to the fields of the given record, also when it is built only for the help
// text. Each name here is the exact spelling on the command line without the dashes.
po::options_description make_option_table(StartupOptions& o, bool visible_only) {
    // The library's default line length, with half of it for the descriptions.
    unsigned const kLineLength = po::options_description::m_default_line_length;
    // The third argument is the least width kept for descriptions: of 80 columns they get at least
    // 40, however long the option names are.
    po::options_description visible("", kLineLength, kLineLength / 2);
    visible.add_options()                                                            //
        ("help", switch_value(o.help), "Print usage and exit.")                      //
        ("version", switch_value(o.version), "Show server version.")                 //
        ("packageVersion", switch_value(o.packageVersion), "Show package version.")  //
        ("verbose", switch_value(o.verbose), "Verbose output.")                      //
        ("silent", switch_value(o.silent), "Do not show error messages.")            //
        ("initialize", switch_value(o.initialize),
         "Initialize service instance. If no instance name or endpoint is given defaults are used. Requires "
         "--password parameter.")                                               //
        ("password", text_value(o.password), "Password for service instance.")  //
        ("initializeAdminPassword", text_value(o.initializeAdminPassword),
         "Initialize admin password for server instance in working directory.")  //
        ("name", text_value(o.name), "Name for service instance.")               //
        ("endpoint", list_value(o.endpoint), "Endpoint of the server.")          //
        ("config", list_value(o.config),
         "Print the current value of a top level server config value as JSON and exit without starting the "
         "server, e.g. ALLOWED_ORIGINS or ENDPOINTS. Can be specified multiple times.")          //
        ("setConfig", list_value(o.setConfig), kSetConfigHelp)                                   //
        ("factoryReset", switch_value(o.factoryReset), "Remove all config and extension data.")  //
        ("extensionDir", po::value<std::vector<optionparser::ExtensionDir>>(&o.extensionDir)->multitoken()->composing(),
         "Directory where the servers extensions are located with the format extensionName=directory or "
         "all=directory for all extensions.")                                                       //
        ("storageDir", text_value(o.storageDir), "Directory where the storage files are located.")  //
        ("requireAuth", po::value<int32_t>(&o.requireAuth)->default_value(-1, "-1"),
         "Authentication level. 0: disabled, 1: enabled for remote access, 2: enabled")  //
        ("serviceInstall", switch_value(o.serviceInstall), "Install service.")           //
        ("serviceRun", switch_value(o.serviceRun), "Run service manager.")               //
        ("serviceDir", text_value(o.serviceDir), "Working directory for services.")      //
        ("serviceAddInstance", text_value(o.serviceAddInstance),
         "Add a service instance. Endpoint parameter is required.")  //
        ("serviceRemoveInstance", text_value(o.serviceRemoveInstance),
         "Remove service instance with the given name.")  //
        ("webserverDiagnostics", switch_value(o.webserverDiagnostics),
         "Run server in diagnostics mode. Additional messages about sockets will be logged.")  //
        ("extensionProcessDiagnostics", switch_value(o.extensionProcessDiagnostics),
         "Run extension process startup in diagnostics mode.")                             //
        ("validateStorage", switch_value(o.validateStorage), "Validate current storage.")  //
        ("systray", switch_value(o.systray), "Start systray.");
    // Returning before the hidden group is built keeps those options out of the help, while the
    // parse still accepts them.
    if (visible_only) return visible;

    po::options_description hidden("Hidden options", kLineLength, kLineLength / 2);
    hidden.add_options()                                                                                    //
        ("asService", switch_value(o.asService), "Run OrvixSrv as service")                                 //
        ("serviceHandshake", switch_value(o.serviceHandshake), "Perform service handshake")                 //
        ("serviceUsermode", switch_value(o.serviceUsermode), "Start service as normal user")                //
        ("startsystray", switch_value(o.startsystray), "Start systray without blocking the binary")         //
        ("storageName", text_value(o.storageName), "Name of the storage file")                              //
        ("storage", text_value(o.storage), "Name of the storage extension to use")                          //
        ("forceAuthEndpoint", text_value(o.forceAuthEndpoint), "Endpoint of the server with auth enabled")  //
        ("creator", switch_value(o.creator), "Run server in creator mode")                                  //
        ("ide", switch_value(o.ide), "Run server in IDE mode")                                              //
        ("waitForDebugger", switch_value(o.waitForDebugger),
         "Wait until a debugger is attached. Only implemented for Windows");

    po::options_description all("All options", kLineLength, kLineLength / 2);
    // The library stores its own copy of each added group, so the two local tables may go out of
    // scope. The order of the calls is the order of the groups.
    all.add(visible).add(hidden);
    return all;
}

// These are the options bound with text_value, and no switch, list or number is among them. A new
// text option has to be added by hand to fall under the rule. The list is built on the first call
// and lives until the program ends, so callers may keep the reference.
std::vector<std::string> const& options_requiring_equals() {
    static std::vector<std::string> const kNames{
        "initializeAdminPassword", "password",   "name",        "storageDir", "serviceAddInstance",
        "serviceRemoveInstance",   "serviceDir", "storageName", "storage",    "forceAuthEndpoint"};
    return kNames;
}

// The two ends are handled independently, so a quote at one end only is removed as well. A text of
// a single quote becomes empty in the first step and leaves nothing for the second. Inner quotes
// and a second outer pair stay.
void strip_enclosing_quotes(std::string& text) {
    Strings::remove_prefix(text, "\"");
    Strings::remove_suffix(text, "\"");
}

}  // namespace OrvixSrv
