#pragma once

// The start-up of the server program: the command line parsed into StartupOptions, the fixed sequence of
// start-up steps with the option callbacks run at five points of it (the phases), and the three ends of a
// run: serving until the host stops, a one-shot action, or an early end. Every mode of the program (server,
// one-shot tools, help and version output) is chosen by the callbacks alone.

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>

#include "OrvixSrv/Value.h"
#include "startup_host.h"
#include "startup_options.h"
#include "sys_tray.h"
#include "working_directory_lock.h"

namespace optionparser {

// Ends the run early; not an error: the host is shut down, the phase Exit runs and the run returns.
class CancelRunException : public std::exception {
public:
    char const* what() const noexcept override { return "run cancelled"; }
};

}  // namespace optionparser

namespace OrvixSrv {

// The points of the start-up at which callbacks run, as bits, in the order they occur. 0x01 and 0x20 are
// not used.
enum class StartupPhase : uint8_t {
    Parsed = 0x02,         // the command line is parsed; the host is not initialised yet
    HostReady = 0x04,      // the host is initialised; the working-directory lock is not taken yet
    StorageOpened = 0x08,  // the storage extension is loaded
    Committed = 0x10,      // the stored configuration is committed
    Exit = 0x40,           // the run ends early or a one-shot run ends
};

class ServerStartup;

struct StartupCallback {
    void (*callback)(ServerStartup&, StartupPhase);
    // StartupPhase bits at which it runs.
    uint8_t phases;
};

constexpr uint8_t phase_bit(StartupPhase phase) noexcept { return static_cast<uint8_t>(phase); }

// The twenty option callbacks in their fixed order.
std::vector<StartupCallback> make_startup_callbacks();

// The yes/no question of the factory reset: true only for a yes. The program asks on the terminal.
using ConfirmQuestion = std::function<bool(std::ostream& out, std::string const& question)>;
// The question asked on standard output, answered on standard input; without a terminal there the answer is
// no, so that nothing is deleted without someone to say yes.
bool ask_on_terminal(std::ostream& out, std::string const& question);

// Where a start-up writes and which lock it takes; the program uses the defaults.
struct StartupEnvironment {
    std::ostream* out = nullptr;  // standard output when null
    std::ostream* err = nullptr;  // standard error when null: it stands in for a message box
    ConfirmQuestion confirm = &ask_on_terminal;
    std::string lock_file = "OrvixSrv.lock";
    // About 12 s for a server that is still stopping to let go of the directory.
    int lock_tries = 120;
    int lock_interval_ms = 100;
};

class ServerStartup {
public:
    explicit ServerStartup(IStartupHost& host, StartupEnvironment environment = {});
    ~ServerStartup();
    ServerStartup(ServerStartup const&) = delete;
    ServerStartup& operator=(ServerStartup const&) = delete;

    // The start-up sequence over the program's arguments (without the program name). Returns after serving
    // ended, after a one-shot run and after an early end; any other exception leaves it after the host was
    // shut down.
    void run(std::vector<std::string> const& words);
    // Every callback whose mask shares a bit with the phase, in table order.
    void run_phase(StartupPhase phase);
    // Parses the words into the fields that `description` binds, with the "=" rule for `equals_required`
    // and their enclosing quotes stripped; throws the option library's error.
    static boost::program_options::parsed_options
    parse_command_line(std::vector<std::string> const& words,
                       boost::program_options::options_description const& description,
                       std::vector<std::string> const& equals_required);
    // The textual action check of a command line that did not parse.
    static bool names_action(std::string const& command_line);
    void open_storage();
    void serve();
    // Shows a start-up error: the system log for a service instance; standard output with "[EE OrvixSrv] "
    // when an action was given or "--silent" appears; else the message-box stand-in, standard error.
    void report_error(std::string const& text);
    // The handler of the SIGINT/SIGTERM wait. It touches the host and the signal set only, never the
    // start-up object. The wait is not renewed: one signal leads to one stop.
    static void on_signal(IStartupHost& host, boost::asio::signal_set& signals, boost::system::error_code const& error);
    // Arms the SIGINT/SIGTERM wait on the host pool and hands its cancel to the host.
    void arm_signals();
    void shutdown_host(bool run_exit_phase);
    // Appends the text to the ENDPOINTS member of `overrides`.
    void add_endpoint_override(std::string const& endpoint);
    void create_tray();

    // ---- The factory reset (factory_reset.cpp), run in phase Exit

    // The directories of the options (the storage directory, the instances of a service directory, or the
    // working directory and the machine's instances), each reset after a confirmation.
    void run_factory_reset();
    // The storage database (`storage_name` + ".db"), "logger.db" or the text storage is there.
    bool has_server_data(std::string const& directory) const;
    std::vector<std::string> resettable_directories(std::vector<std::string> const& directories) const;
    // Asks unless silent, refuses with SERVER_ALREADY_RUNNING when a server holds one of the directories,
    // resets each and prints how to initialise them again; false when there was nothing to do or the answer
    // was no. Throws HmiSrvException when a directory cannot be reset; those before it stay reset.
    bool factory_reset(std::vector<std::string> const& directories);
    void reset_directory(std::string const& directory);
    // "OrvixSrv --initialize", the instance's name and service directory, the password placeholder and the
    // endpoints the directory's storage holds.
    std::string reinitialize_command(std::string const& directory) const;

    IStartupHost& host() noexcept { return host_; }
    std::ostream& out() noexcept { return *out_; }

    std::vector<StartupCallback> callbacks;
    WorkingDirectoryLock lock;
    StartupOptions options;
    std::string help_text;
    bool silent = false;
    bool action_given = false;
    bool one_shot = false;
    bool validate_storage = false;
    std::vector<std::string> builtin_extensions{"OrvixUserManagement", "OrvixSqliteStorage", "OrvixSqliteLogger",
                                                "OrvixLua", "OrvixPyx"};
    std::string storage_directory;
    std::string storage_name = "storage";
    std::string storage_extension;
    Value overrides;
    std::shared_ptr<SysTray> tray;

private:
    IStartupHost& host_;
    std::ostream* out_;
    std::ostream* err_;
    ConfirmQuestion confirm_;
    int lock_tries_;
    int lock_interval_ms_;
    std::shared_ptr<boost::asio::signal_set> signals_;
};

// The command line recorded for a restart: the words as parsed, without the words of the options that
// carry a password, which must not outlive the parse.
std::string recorded_command_line(boost::program_options::parsed_options const& parsed);

// The program entry after the SDK knows the host: runs the start-up, reports what ended it and answers the
// process exit code.
int run_program(IStartupHost& host, std::vector<std::string> const& words, StartupEnvironment environment = {});

}  // namespace OrvixSrv
