// The option callbacks: each reads the options it belongs to and returns at once when they are not given.
// A callback sets a start-up flag or an override before the host starts, makes the run a one-shot action
// (set in Parsed, done in Committed), prints and ends the run, or fails the start.

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Helper/console.h"
#include "Helper/data_directories.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/json_text.h"
#include "Helper/numbers.h"
#include "Helper/secure_random.h"
#include "Helper/text_escapes.h"
#include "Helper/threading.h"
#include "Helper/user_names.h"
#include "OrvixSrv/Views.h"
#include "debugger.h"
#include "server_startup.h"
#include "service_options.h"
#include "startup_texts.h"
#include "sys_tray.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

using StartupText::kConfigInvalid;
using StartupText::kConfigPrintsOnly;
using StartupText::kForcedAuthLocked;
using StartupText::kHttpEndpointMissing;
using StartupText::kIdeRandomFailed;
using StartupText::kIdeReloadFailed;
using StartupText::kLoadedSuccessfully;
using StartupText::kProgram;
using StartupText::kReadFailed;
using StartupText::kRemoved;
using StartupText::kRemoveFailed;
using StartupText::kRequireAuthExpected;
using StartupText::kRequireAuthInvalid;
using StartupText::kSet;
using StartupText::kSetConfigFormat;
using StartupText::kSetConfigInvalid;
using StartupText::kSetConfigNotJson;
using StartupText::kSetFailed;

namespace {

// Each bit stands for one start-up phase. The table in make_startup_callbacks joins them into a
// mask, and a callback with two bits reads its phase argument to see which half of its work is
// due.
constexpr uint8_t kParsed = phase_bit(StartupPhase::Parsed);
constexpr uint8_t kHostReady = phase_bit(StartupPhase::HostReady);
constexpr uint8_t kCommitted = phase_bit(StartupPhase::Committed);
constexpr uint8_t kExit = phase_bit(StartupPhase::Exit);

// The text of a failed configuration call: the symbol, and the result's reason when it adds something.
std::string failure_text(char const* lead, std::string const& symbol, ResultPair const& result) {
    // The lead texts end in a newline, so the symbol gets a line of its own. With the symbol
    // CERTIFICATE and the reason "denied", the result is the lead, then CERTIFICATE, then denied,
    // on separate lines. A reason that only repeats the symbol is dropped.
    std::string text = lead + symbol;
    std::string const reason = result.text();
    if (!reason.empty() && reason != symbol) text.append("\n").append(reason);
    return text;
}

// Polls ten times a second until a debugger is attached, then breaks into it at once. It stands
// first in the callback table, ahead of the other work of the Parsed phase.
void wait_for_debugger(ServerStartup& s, StartupPhase) {
    if (!s.options.waitForDebugger) return;
    // No time limit: whoever asked for the wait attaches the debugger.
    while (!is_debugger_present()) sleep_ms(100);
    break_into_debugger();
}

void creator(ServerStartup& s, StartupPhase) {
    if (s.options.creator) s.host().set_creator_mode(true);
}

// Works in two phases. Parsed only switches the host to IDE mode; Committed gives the
// administrator a random password if there is none yet, so that an IDE run does not stop at the
// missing password.
void ide(ServerStartup& s, StartupPhase phase) {
    if (!s.options.ide) return;
    if (phase == StartupPhase::Parsed) {
        s.host().set_ide_mode(true);
        return;
    }
    // A password from the command line is set by initialize_admin_password in this same phase, so
    // a random one must not compete with it.
    if (!s.options.initializeAdminPassword.empty()) return;
    // Any other answer, an error included, leaves the password alone. An existing password is
    // therefore never replaced here.
    if (s.host().check_admin_password() != ErrorValue::INITIALIZE_PASSWORD) return;
    // The 32 bytes become a text of 64 hex digits. Missing or empty random data fails the start,
    // because going on would set an empty password.
    std::optional<std::vector<uint8_t>> const bytes = SSL::random_bytes(32);
    if (!bytes || bytes->empty()) throw HmiSrvException(ErrorValue::UNEXPECTED, kIdeRandomFailed);
    // The password is never shown or kept: the IDE logs in by other means.
    s.host().initialize_admin_password(Encoding::hex_encode(*bytes));
    // User management is loaded again after the password is set. If that fails, the start fails
    // too and carries the result code of the reload.
    ResultPair const reloaded = s.host().load_extensions(kUserManagementDomain);
    if (reloaded.result() != ErrorValue::SUCCESS) throw HmiSrvException(reloaded.result(), kIdeReloadFailed);
}

// Entries are passed on in command-line order. The host lets a later call for a name replace an
// earlier one, so the last directory given for a name counts.
void extension_dir(ServerStartup& s, StartupPhase) {
    for (optionparser::ExtensionDir const& entry : s.options.extensionDir) {
        s.host().set_extension_directory(entry.name, entry.directory);
    }
}

void verbose(ServerStartup& s, StartupPhase) {
    if (!s.options.verbose) return;
    attach_console();
    s.host().set_verbose();
}

// The text is flushed before the throw, since the exception ends the run and nothing after it in
// this callback can write the output.
void help(ServerStartup& s, StartupPhase) {
    if (!s.options.help) return;
    s.out() << s.help_text;
    s.out().flush();
    throw optionparser::CancelRunException();
}

void webserver_diagnostics(ServerStartup& s, StartupPhase) {
    if (s.options.webserverDiagnostics) s.host().set_webserver_diagnostics(true);
}

void extension_process_diagnostics(ServerStartup& s, StartupPhase) {
    if (s.options.extensionProcessDiagnostics) s.host().set_extension_process_diagnostics(true);
}

// Parsed only marks the run as one-shot, so that the start-up commit knows no normal server run
// follows. The password itself is set in Committed, on the configuration that is then in place.
void initialize_admin_password(ServerStartup& s, StartupPhase phase) {
    if (s.options.initializeAdminPassword.empty()) return;
    if (phase == StartupPhase::Parsed) {
        s.one_shot = true;
        return;
    }
    s.host().initialize_admin_password(s.options.initializeAdminPassword);
}

bool starts_with_https(std::string const& text) { return text.compare(0, 5, "https") == 0; }

void endpoint(ServerStartup& s, StartupPhase) {
    std::string const& forced = s.options.forceAuthEndpoint;
    if (!forced.empty()) {
        s.add_endpoint_override(forced);
        // The set is locked at the end of this block's work on every pass, so a forced endpoint is
        // accepted only if nothing in the process has locked the set before.
        if (s.host().forced_auth_endpoints_locked()) throw std::runtime_error(kForcedAuthLocked);
        s.host().add_forced_auth_endpoint(forced);
    }
    // Also without the option, so that the set cannot change later in the process.
    s.host().lock_forced_auth_endpoints();

    bool has_http = !forced.empty() && !starts_with_https(forced);
    std::vector<std::string> seen;
    if (!forced.empty()) seen.push_back(forced);
    for (std::string const& url : s.options.endpoint) {
        // Duplicates are found by exact text, and the forced endpoint is already in the list, so a
        // URL given to both options is added once. Skipping one cannot miss an HTTP endpoint, as
        // its first occurrence has been counted.
        if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
        seen.push_back(url);
        s.add_endpoint_override(url);
        if (!starts_with_https(url)) has_http = true;
    }
    // Only --endpoint counts here. A forced endpoint on its own neither triggers the HTTP rule
    // below nor marks the endpoints as coming from the command line.
    bool const given = !s.options.endpoint.empty();
    // A server set up from the command line must stay reachable without a certificate.
    if (given && !has_http) throw HmiSrvException(ErrorValue::ENDPOINT_INVALID, kHttpEndpointMissing);
    s.host().set_endpoints_from_command_line(given);
}

// Applies the entries one by one in Committed, after Parsed has marked the run as one-shot. A bad
// entry throws at once; the entries before it stay written, because nothing here takes them back.
void set_config(ServerStartup& s, StartupPhase phase) {
    if (s.options.setConfig.empty()) return;
    if (phase == StartupPhase::Parsed) {
        s.one_shot = true;
        return;
    }
    attach_console();
    for (std::string const& entry : s.options.setConfig) {
        std::size_t const equals = entry.find('=');
        std::string const symbol = entry.substr(0, equals);
        // Catches both an empty entry and one such as "=5". Without "=" the symbol is the whole
        // entry, since substr accepts npos as a length.
        if (symbol.empty()) {
            throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kSetConfigInvalid + entry + kSetConfigFormat);
        }
        // No "=" at all means removal: CERTIFICATE deletes the value, while CERTIFICATE= goes on
        // with an empty text and is refused below as invalid JSON.
        if (equals == std::string::npos) {
            ResultPair const removed = s.host().write_server_config(symbol, std::nullopt);
            if (removed.result() != ErrorValue::SUCCESS) {
                throw HmiSrvException(removed.result(), failure_text(kRemoveFailed, symbol, removed));
            }
            s.out() << kRemoved << symbol << "\n";
            continue;
        }
        std::string const json = entry.substr(equals + 1);
        Value parsed;
        Value value;
        ResultPair converted;
        // An empty text is no JSON value; the reader would leave the target Null and write that.
        bool const valid =
            !json.empty() && Json::parse_into(json, ValueRef(parsed), "").result() == ErrorValue::SUCCESS &&
            from_json_value(converted, parsed, ValueRef(value), 0, "", false).result() == ErrorValue::SUCCESS;
        if (!valid) throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kSetConfigInvalid + entry + kSetConfigNotJson);
        ResultPair const written = s.host().write_server_config(symbol, value);
        if (written.result() != ErrorValue::SUCCESS) {
            throw HmiSrvException(written.result(), failure_text(kSetFailed, symbol, written));
        }
        s.out() << kSet << symbol << "\n";
    }
    s.out().flush();
}

// Prints each value as JSON on a line of its own, in the order given. Like set_config it does its
// work in Committed and stops at the first entry that fails.
void config(ServerStartup& s, StartupPhase phase) {
    if (s.options.config.empty()) return;
    if (phase == StartupPhase::Parsed) {
        s.one_shot = true;
        return;
    }
    attach_console();
    for (std::string const& entry : s.options.config) {
        // An entry with "=" looks like an attempt to change a value, so it is refused with a hint
        // to --setConfig instead of being looked up as a path.
        if (entry.find('=') != std::string::npos) {
            throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kConfigInvalid + entry + kConfigPrintsOnly);
        }
        Value value;
        ResultPair const read = s.host().read_server_config(entry, value);
        if (read.result() != ErrorValue::SUCCESS) {
            throw HmiSrvException(read.result(), failure_text(kReadFailed, entry, read));
        }
        Value json;
        // The stored value is first turned into its JSON form, the reverse of what set_config
        // does, so the printed text has the notation --setConfig takes.
        to_json_value(value, ValueRef(json), 0);
        s.out() << Json::to_string(json) << "\n";
    }
    s.out().flush();
}

// The service manager and its instances (service_options.cpp).
void service_options(ServerStartup& s, StartupPhase phase) { on_service_options(s, phase); }

void service_run(ServerStartup& s, StartupPhase phase) { on_service_run(s, phase); }

// Without --systray a run creates its tray object here and goes on, unless --startsystray asks
// only for the tray program. With --systray this process is the tray program itself, and that
// option wins if both are given.
void systray(ServerStartup& s, StartupPhase) {
    if (!s.options.systray) {
        s.create_tray();
        if (!s.options.startsystray) return;
        // This mode only launches the tray program.
        start_tray_process();
        throw optionparser::CancelRunException();
    }
    // If a tray is already running, this process ends without starting a second one.
    if (!is_tray_running(10)) {
        auto const application = std::make_shared<SysTray>(
            kTrayApplication, language_file_localizer(File::application_directory(), tray_locale()),
            real_tray_actions());
        // The tray is registered as the active one before run begins and withdrawn once run
        // returns.
        set_active_tray(application);
        application->run();
        set_active_tray(nullptr);
    }
    throw optionparser::CancelRunException();
}

void version(ServerStartup& s, StartupPhase) {
    if (!s.options.version) return;
    std::string text = s.host().server_version();
    // The build number is not part of the version users see.
    if (std::size_t const dot = text.rfind('.'); dot != std::string::npos) text.resize(dot);
    s.out() << kProgram << " " << text << "\n";
    s.out().flush();
    throw optionparser::CancelRunException();
}

void package_version(ServerStartup& s, StartupPhase) {
    if (!s.options.packageVersion) return;
    s.out() << kProgram << " " << s.host().package_version() << "\n";
    s.out().flush();
    throw optionparser::CancelRunException();
}

void require_auth(ServerStartup& s, StartupPhase) {
    int32_t const level = s.options.requireAuth;
    // -1 is the default in the option table and means not given, so no override is made and the
    // configured level stays in force.
    if (level == -1) return;
    if (level < 0 || level > 2) {
        throw HmiSrvException(ErrorValue::INVALID_PARAMETER,
                              kRequireAuthInvalid + Strings::int32_to_string(level) + kRequireAuthExpected);
    }
    // Stored as an override for the start-up commit. A level of 0 is a real choice and is stored
    // like 1 and 2; 3 has already thrown above.
    s.overrides.ensure_object().insert_or_update(kRequireAuthKey, Value(level));
}

// Parsed asks for the check, and the loading of the storage carries it out. Nothing is tested in
// Committed: getting that far is the result, and only the success line is left to print.
void validate_storage(ServerStartup& s, StartupPhase phase) {
    if (!s.options.validateStorage) return;
    if (phase == StartupPhase::Parsed) {
        s.one_shot = true;
        s.validate_storage = true;
        return;
    }
    s.out() << s.storage_extension << kLoadedSuccessfully << "\n";
    s.out().flush();
    throw optionparser::CancelRunException();
}

void factory_reset(ServerStartup& s, StartupPhase) {
    if (s.options.factoryReset) s.run_factory_reset();
}

}  // namespace

// Pairs each callback with the phases it is called in. The two-phase callbacks above test for
// Parsed and treat any other phase as their second one, so a third bit added to such an entry
// would repeat its Committed work there. A new callback takes effect only once it is listed here.
std::vector<StartupCallback> make_startup_callbacks() {
    return {
        {&wait_for_debugger, kParsed},
        {&creator, kParsed},
        {&ide, kParsed | kCommitted},
        {&extension_dir, kParsed},
        {&verbose, kParsed},
        {&help, kParsed},
        {&webserver_diagnostics, kHostReady},
        {&extension_process_diagnostics, kHostReady},
        {&initialize_admin_password, kParsed | kCommitted},
        {&endpoint, kParsed},
        {&set_config, kParsed | kCommitted},
        {&config, kParsed | kCommitted},
        {&service_options, kParsed | kCommitted},
        {&service_run, kParsed | kHostReady},
        {&systray, kParsed},
        {&version, kHostReady},
        {&package_version, kHostReady},
        {&require_auth, kHostReady},
        {&validate_storage, kParsed | kCommitted},
        {&factory_reset, kExit},
    };
}

}  // namespace OrvixSrv
