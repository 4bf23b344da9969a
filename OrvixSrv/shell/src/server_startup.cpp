/*
 * Carries one run of the server program from its argument words to the process exit code.
 * run_program builds a ServerStartup, whose run arms the stop signals, parses the words and then
 * goes through a fixed sequence: host initialised, directory lock taken, storage opened,
 * configuration committed. The option callbacks work on the public fields of that object, and
 * through these one phase hands its results to the next. The run then serves until a stop, or ends
 * early. Failures leave run as exceptions, which run_program turns into a message and an exit
 * code.
 */
#include "server_startup.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sstream>
#include <utility>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/variables_map.hpp>

#include "Helper/command_line.h"
#include "Helper/directory.h"
#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/path_validation.h"
#include "Helper/string_helper.h"
#include "Helper/threading.h"
#include "OrvixSrv/Views.h"
#include "event_log.h"
#include "host/restartable_host.h"
#include "startup_texts.h"
#include "system_service.h"

namespace po = boost::program_options;

namespace OrvixSrv {

using StartupText::kAlreadyRunning;
using StartupText::kDefaultStorageExtension;
using StartupText::kEndpoints;
using StartupText::kErrorPrefix;
using StartupText::kExamples;
using StartupText::kHelpExamples;
using StartupText::kInvalidStorageDir;
using StartupText::kInvalidStorageName;
using StartupText::kInvalidStorageVersion;
using StartupText::kProgram;
using StartupText::kServerNotStarted;
using StartupText::kSilent;
using StartupText::kUsage;

namespace {

// A recorded command line outlives the parse (restarts, the tray start) and must not carry secrets.
bool is_secret_option(std::string const& name) {
    std::vector<std::string> const& secrets = secret_option_names();
    return std::find(secrets.begin(), secrets.end(), name) != secrets.end();
}

}  // namespace

// The original tokens of an option hold its name and a value given as a separate word, so skipping
// a secret option drops both: with `password` among the secret names, `--password x --silent` is
// recorded as `--silent`.
std::string recorded_command_line(po::parsed_options const& parsed) {
    std::vector<std::string> words;
    for (po::option const& option : parsed.options) {
        if (is_secret_option(option.string_key)) continue;
        words.insert(words.end(), option.original_tokens.begin(), option.original_tokens.end());
    }
    return CommandLine::join(words);
}

// The streams are borrowed, so the ones passed in must outlive this object; a null one falls back
// to the standard stream.
ServerStartup::ServerStartup(IStartupHost& host, StartupEnvironment environment)
    : callbacks(make_startup_callbacks()), lock(std::move(environment.lock_file), true),
      make_service(std::move(environment.make_service)), host_(host),
      out_(environment.out != nullptr ? environment.out : &std::cout),
      err_(environment.err != nullptr ? environment.err : &std::cerr),
      in_(environment.in != nullptr ? environment.in : &std::cin), confirm_(std::move(environment.confirm)),
      lock_tries_(environment.lock_tries), lock_interval_ms_(environment.lock_interval_ms) {
    // An object from the start, so that the commit receives one even when no callback adds an
    // override.
    overrides.set_type(ValueType::Struct);
}

ServerStartup::~ServerStartup() = default;

void ServerStartup::arm_signals() {
    signals_ = std::make_shared<boost::asio::signal_set>(*host_.pool_context(), SIGINT, SIGTERM);
    // The handler and the cancel may run after the start-up object is gone; they hold the set weakly and
    // the host, which outlives the program entry, directly.
    std::weak_ptr<boost::asio::signal_set> const weak = signals_;
    // Copied to a local, because naming `host_` inside the handler would capture `this`.
    IStartupHost* const host = &host_;
    signals_->async_wait([host, weak](boost::system::error_code const& error, int) {
        if (auto const signals = weak.lock()) on_signal(*host, *signals, error);
    });
    host_.register_cancellable([weak] {
        if (auto const signals = weak.lock()) {
            boost::system::error_code ignored;
            signals->cancel(ignored);
        }
    });
}

// Passes the stop to exactly one receiver: the service manager if one is active, else the tray,
// and the host itself with status 0 only when there is neither.
void ServerStartup::on_signal(IStartupHost& host, boost::asio::signal_set& signals,
                              boost::system::error_code const& error) {
    // An error is the cancel at shutdown.
    if (error) return;
    boost::system::error_code ignored;
    signals.cancel(ignored);
    if (std::shared_ptr<ISystemService> const manager = active_system_service()) {
        (void)manager->request_stop();
        return;
    }
    if (std::shared_ptr<SysTray> const tray = active_tray()) {
        tray->request_stop();
        return;
    }
    host.stop(0);
}

void ServerStartup::run(std::vector<std::string> const& words) {
    // Armed before the parse, so that the wait covers the whole run.
    arm_signals();

    std::string const command_line = CommandLine::join(words);
    // A plain text search before the parse: it holds also when the parse fails and when "--silent" stands
    // inside another option's value.
    silent = Strings::contains(command_line, kSilent);

    // The option table binds to this local. `options` takes the values over only after the parse
    // has succeeded, so after a failure it still holds its defaults.
    StartupOptions parsed;
    std::string recorded;
    {
        po::options_description const description = make_option_table(parsed, false);
        try {
            recorded = recorded_command_line(parse_command_line(words, description, options_requiring_equals()));
        } catch (po::error const&) {
            // A failed parse leaves no option values to look at, so the raw text has to decide
            // which stream report_error uses.
            action_given = names_action(command_line);
            throw;
        }
    }
    options = std::move(parsed);
    recorded_line = recorded;

    std::string options_text;
    if (options.help) {
        // The help table also needs an object to bind to; a spare one keeps it away from the
        // parsed options.
        StartupOptions unbound;
        std::ostringstream text;
        text << make_option_table(unbound, true);
        options_text = text.str() + "\n";
    }

    host_.set_recorded_command_line(recorded);

    StartupOptions const& o = options;
    // Set before any password is read below, so an error in that reading is already reported as
    // the failure of an action.
    action_given = !o.serviceAddInstance.empty() || o.initialize || !o.initializeAdminPassword.empty() ||
                   o.validateStorage || !o.config.empty() || !o.setConfig.empty() || o.serviceInstall || o.serviceRun ||
                   o.version || o.packageVersion || o.help || !o.serviceRemoveInstance.empty() || o.factoryReset;
    // Narrower than `action_given`: serviceInstall, serviceRun, version, packageVersion, help,
    // serviceRemoveInstance and factoryReset count there but are not passed on to the host.
    host_.set_command_line_action(!o.serviceAddInstance.empty() || o.initialize || !o.initializeAdminPassword.empty() ||
                                  o.validateStorage || !o.config.empty() || !o.setConfig.empty());

    // A password given as "-" comes on standard input: it never stands on a command line, which any account
    // may read.
    if (options.initializeAdminPassword == "-") {
        options.initializeAdminPassword = read_password_from_input(*in_, "initializeAdminPassword");
    }
    if (options.password == "-") options.password = read_password_from_input(*in_, "password");

    if (o.help) {
        help_text = std::string(kUsage) + options_text + kExamples;
        for (char const* example : kHelpExamples) help_text.append(example).append("\n");
    }

    // From here on a one-shot run, an early end and an exception all go through shutdown_host;
    // only a served run does not, since serve finishes the stop itself. An exception thrown above
    // leaves without a shutdown, as the host has not been initialised yet.
    try {
        run_phase(StartupPhase::Parsed);
        ResultPair const initialized = host_.initialize_host();
        if (initialized.result() != ErrorValue::SUCCESS) throw HmiSrvException(initialized);
        run_phase(StartupPhase::HostReady);
        // Must come before open_storage: a second server in the same directory then fails here,
        // before it loads a storage.
        if (!lock.acquire(lock_tries_, lock_interval_ms_)) {
            throw HmiSrvException(ErrorValue::SERVER_ALREADY_RUNNING, kAlreadyRunning + File::current_directory());
        }
        open_storage();
        host_.commit_startup_configuration(one_shot, overrides);
        run_phase(StartupPhase::Committed);
        if (!one_shot) {
            // A served run ends without the phase Exit, which belongs to one-shot runs and early
            // ends.
            serve();
            return;
        }
        // Still inside the try: when an Exit callback throws, the last handler asks for the
        // shutdown a second time, which does nothing, and passes the exception on.
        shutdown_host(true);
    } catch (optionparser::CancelRunException const&) {
        // Any callback may end the run this way. It is also how the factory reset gets its turn:
        // open_storage cancels, and the reset runs in the phase Exit.
        shutdown_host(true);
    } catch (...) {
        shutdown_host(false);
        throw;
    }
}

void ServerStartup::run_phase(StartupPhase phase) {
    // A copy: a callback never changes the table, but the walk must not depend on that.
    std::vector<StartupCallback> const table = callbacks;
    for (StartupCallback const& entry : table) {
        // A mask of 0x42, for example, runs the callback at Parsed (0x02) and again at Exit
        // (0x40), but not at HostReady (0x04).
        if ((entry.phases & phase_bit(phase)) != 0) entry.callback(*this, phase);
    }
}

po::parsed_options ServerStartup::parse_command_line(std::vector<std::string> const& words,
                                                     po::options_description const& description,
                                                     std::vector<std::string> const& equals_required) {
    // No positional words: a word that no option takes is an error.
    po::positional_options_description const no_positional;
    po::parsed_options parsed = po::command_line_parser(words)
                                    .options(description)
                                    .positional(no_positional)
                                    .style(po::command_line_style::default_style)
                                    .run();
    auto const requires_equals = [&equals_required](std::string const& name) {
        return std::find(equals_required.begin(), equals_required.end(), name) != equals_required.end();
    };
    for (po::option const& option : parsed.options) {
        if (!requires_equals(option.string_key)) continue;
        // Only the first token counts. For an option under this rule `--name=value` passes, while
        // `--name value` arrives as two tokens and is refused, although the library itself accepts
        // that form.
        if (!option.original_tokens.empty() && option.original_tokens.front().find('=') != std::string::npos) {
            continue;
        }
        po::invalid_option_value error("");
        error.set_option_name(option.string_key);
        error.set_prefix(po::command_line_style::allow_long);
        throw error;
    }

    po::variables_map map;
    po::store(parsed, map);
    for (std::string const& name : equals_required) {
        auto const found = map.find(name);
        if (found == map.end() || found->second.empty()) continue;
        // The pointer form of any_cast gives null for a value that is not a string, so such an
        // option stays as it is. The text is changed in place, inside the map.
        if (auto* const text = boost::any_cast<std::string>(&found->second.value())) strip_enclosing_quotes(*text);
    }
    // Copies the values from the map into the bound fields, so it has to follow the stripping;
    // called earlier, it would leave the quotes in the fields.
    po::notify(map);
    return parsed;
}

// A substring test without word borders: `--help` inside the value of another option counts as
// well. The answer only steers where the parse error is shown.
bool ServerStartup::names_action(std::string const& command_line) {
    // serviceInstall is not among them: its failures are shown like those of a server start.
    static constexpr char const* kActions[] = {"serviceAddInstance",
                                               "serviceRun",
                                               "validateStorage",
                                               "version",
                                               "packageVersion",
                                               "help",
                                               "initializeAdminPassword",
                                               "initialize",
                                               "serviceRemoveInstance",
                                               "factoryReset",
                                               "config",
                                               "setConfig"};
    return std::any_of(std::begin(kActions), std::end(kActions), [&command_line](char const* name) {
        return Strings::contains(command_line, std::string("--") + name);
    });
}

// An empty option leaves its field alone, so `storage_name` stays "storage" unless something else
// has set it. Directory and name are settled before the factory reset cancels the run, because the
// reset still needs them.
void ServerStartup::open_storage() {
    if (!options.storageDir.empty()) {
        storage_directory = options.storageDir;
        if (!File::create_directories(storage_directory)) {
            throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kInvalidStorageDir);
        }
    }
    if (!options.storageName.empty()) {
        storage_name = options.storageName;
        if (!File::is_valid_path(storage_name, true)) {
            throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kInvalidStorageName);
        }
    }
    storage_extension = !options.storage.empty() ? options.storage : kDefaultStorageExtension;
    // The factory reset works on the files; the storage must not hold them open.
    if (options.factoryReset) throw optionparser::CancelRunException();
    // True means failure here, the opposite of the File calls above.
    if (host_.load_storage(storage_extension, storage_directory, storage_name, validate_storage)) {
        throw HmiSrvException(ErrorValue::STORAGE_VERSION, kInvalidStorageVersion);
    }
    run_phase(StartupPhase::StorageOpened);
}

void ServerStartup::serve() {
    // Has to be checked before the wait, or a server that failed to listen would sit there until
    // someone stopped it.
    ResultPair const status = host_.listen_status();
    if (status.result() != ErrorValue::SUCCESS) {
        std::string text = kServerNotStarted;
        if (*status.text() != '\0') text.append("\n").append(status.text());
        throw HmiSrvException(status.result(), text);
    }
    if (!host_.is_service()) {
        // The server does not wait for the tray.
        GuardedThread launcher(&start_tray_process);
        launcher.detach();
    }
    // Blocks this thread until the host is asked to stop, for instance by on_signal.
    host_.wait_for_stop();
    host_.finish_stop();
}

// The event log comes in addition to a stream, not in its place. A failed `--initialize` goes to
// standard output with the error prefix, a failed plain start to standard error under the program
// name.
void ServerStartup::report_error(std::string const& text) {
    if (host_.is_service()) write_event_log(text, 3);
    if (!action_given && !silent) {
        // Stands in for the message box of a program without a console.
        *err_ << kProgram << ": " << text << "\n";
        err_->flush();
        return;
    }
    *out_ << kErrorPrefix << text << "\n";
    out_->flush();
}

// The Exit callbacks run after the shutdown, so they may work on files that the running host would
// have held.
void ServerStartup::shutdown_host(bool run_exit_phase) {
    // A host that never started, or is stopping already, answers without doing anything.
    (void)host_.shutdown();
    if (run_exit_phase) run_phase(StartupPhase::Exit);
}

void ServerStartup::add_endpoint_override(std::string const& endpoint) {
    overrides.ensure_object().insert(kEndpoints, Value());
    overrides[kEndpoints].ensure_vector().push_back() = std::string_view(endpoint);
}

// The two mode bits are independent and may both be set.
void ServerStartup::create_tray() {
    uint32_t mode = 0;
    if (host_.is_creator_or_ide_mode()) mode |= kTrayCreatorOrIde;
    if (host_.is_service()) mode |= kTrayServiceInstance;
    tray = std::make_shared<SysTray>(mode);
    tray->run();
}

int run_program(IStartupHost& host, std::vector<std::string> const& words, StartupEnvironment environment) {
    std::ostream& out = environment.out != nullptr ? *environment.out : std::cout;
    int exit_code = 0;
    {
        ServerStartup startup(host, std::move(environment));
        try {
            startup.run(words);
            // Reached after every normal return of run, one-shot and early ends included. A host
            // stopped with 7 prints "7", but the process exits with the status that belongs to 4.
            int32_t const stop_code = host.exit_code();
            if (stop_code != 0) {
                out << stop_code << "\n";
                out.flush();
                // 4 for every code that stopped the server, not the code's own exit status.
                exit_code = error_value_to_exit_code(static_cast<ErrorValue>(4));
            }
        } catch (po::error const& error) {
            // The option library's errors derive from std::logic_error, not std::runtime_error;
            // without this clause they would fall to the last one and exit as UNEXPECTED.
            startup.report_error(Encoding::utf8_or_cp1252(error.what()));
            exit_code = error_value_to_exit_code(ErrorValue::INVALID_PARAMETER);
        } catch (HmiSrvException const& error) {
            // The exception's own message comes first, if it has one, then the text of its result
            // code on a new line.
            std::string text = Encoding::utf8_or_cp1252(error.what());
            if (!text.empty()) text += "\r\n";
            text += error.result_message(true);
            startup.report_error(text);
            exit_code = error_value_to_exit_code(error.result());
        } catch (std::runtime_error const& error) {
            startup.report_error(Encoding::utf8_or_cp1252(error.what()));
            exit_code = error_value_to_exit_code(ErrorValue::INVALID_PARAMETER);
        } catch (std::exception const& error) {
            startup.report_error(Encoding::utf8_or_cp1252(error.what()));
            exit_code = error_value_to_exit_code(ErrorValue::UNEXPECTED);
        }
        // The host outlives this run, so the cancel entry that arm_signals registered must not
        // stay behind in it.
        host.clear_cancellables();
        // The manager and its lock go with the run.
        set_active_system_service(nullptr);
    }
    return exit_code;
}

}  // namespace OrvixSrv
