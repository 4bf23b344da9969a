/*
 * Installs the manager as a systemd unit: it builds the unit text, writes the file and then loads
 * and starts it through systemctl. The paths are checked and quoted before the disk is touched, so
 * a refused path leaves an existing unit as it was. Where and how to install comes in as a
 * UnitInstallation, including the function that runs systemctl, so the same steps work with
 * another folder or runner. When systemctl is not to be run, the same commands are printed
 * instead.
 */
#include "systemd_unit.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "process/process_launcher.h"

namespace OrvixSrv {

namespace {

constexpr char kReinstalling[] = "Service already installed, reinstalling";
constexpr char kUnsafePath[] = "Cannot install service: a path holds a line break or another control character.";
constexpr char kUnitNotWritten[] = "Cannot write the unit file ";
constexpr char kSystemctl[] = "systemctl";
constexpr char kRunThese[] = "systemd does not run this machine's services here; to start the service, run:";
// systemd runs the machine when this folder exists.
constexpr char kSystemdRunning[] = "/run/systemd/system";
constexpr char kSystemctlTitle[] = "Orvix";

// For messages and printed hints only. It joins with blanks and quotes nothing, which suits the
// fixed words of systemctl_runs(); the real run passes the arguments as a list.
std::string command_text(std::vector<std::string> const& arguments) {
    std::string text = kSystemctl;
    for (std::string const& argument : arguments) text.append(" ").append(argument);
    return text;
}

// Looks every 10 ms until systemctl ends, with no time limit, so an install lasts as long as
// systemctl does.
int run_systemctl_program(std::vector<std::string> const& arguments) {
    Process process(kSystemctl, arguments, "", kSystemctlTitle);
    ResultPair const run = process.start(0, 0);
    if (run.result() != ErrorValue::SUCCESS) return -1;
    while (process.is_running()) ::usleep(10000);
    return static_cast<int>(process.exit_code());
}

}  // namespace

// For example, /opt/a b/50%$x becomes "/opt/a b/50%%$$x", quotes included. On false, quoted holds
// a half-built word and must not be used.
bool quote_unit_word(std::string const& word, std::string& quoted) {
    quoted = "\"";
    for (char const c : word) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and be
        // refused as a control character.
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
        switch (c) {
        case '\\':
        case '"':
            quoted.push_back('\\');
            quoted.push_back(c);
            break;
        case '%': quoted.append("%%"); break;
        case '$': quoted.append("$$"); break;
        default: quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return true;
}

bool unit_file_text(std::string const& program, std::string const& service_dir, std::string& text) {
    std::string exec;
    std::string directory;
    // The option and its folder are quoted as one word, so a blank in the folder does not split
    // the argument. On false, text is left untouched.
    if (!quote_unit_word(program, exec) || !quote_unit_word("--serviceDir=" + service_dir, directory)) return false;
    text = "[Unit]\n"
           "Description=Velmar3 HMI Server\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           exec + " --serviceRun " + directory +
           "\n"
           "KillSignal=SIGTERM\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=" +
           std::to_string(kUnitStopSeconds) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
    return true;
}

UnitInstallation UnitInstallation::for_this_program(std::string const& service_dir) {
    UnitInstallation installation;
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the length it returns sets the end of the path. On
    // failure program stays empty, which install_unit() refuses.
    ssize_t const length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) installation.program.assign(path, static_cast<std::size_t>(length));
    installation.service_dir = service_dir;
    std::string const moved = Environment::get(kUnitDirVariable);
    // Any value in the variable counts as moved, even /etc/systemd/system itself, and then
    // systemctl is not run.
    bool const default_dir = moved.empty();
    installation.unit_dir = default_dir ? std::string(kSystemUnitDir) : moved;
    // A unit moved elsewhere is not where systemd looks: loading it would act on the machine's services for no
    // unit of ours.
    installation.run_systemctl = default_dir && File::is_directory(kSystemdRunning);
    installation.systemctl = &run_systemctl_program;
    return installation;
}

// The reload comes first so that systemd reads the new file. A reinstall needs restart because
// enable --now leaves a running service as it is, still on the old program or folder.
std::vector<std::vector<std::string>> systemctl_runs(bool reinstall) {
    if (reinstall) return {{"daemon-reload"}, {"enable", kUnitName}, {"restart", kUnitName}};
    return {{"daemon-reload"}, {"enable", "--now", kUnitName}};
}

ResultPair install_unit(UnitInstallation const& installation, std::ostream& out) {
    if (installation.program.empty()) {
        return ResultPair(ErrorValue::UNEXPECTED, "Cannot install service (" + std::to_string(ENOENT) + ")");
    }
    std::string text;
    if (!unit_file_text(installation.program, installation.service_dir, text)) {
        return ResultPair(ErrorValue::UNEXPECTED, kUnsafePath);
    }
    std::string const unit = File::combine(installation.unit_dir, kUnitFileName);
    // Has to be asked before the write, after which the file exists in either case.
    bool const reinstall = File::is_file(unit);
    if (reinstall) out << kReinstalling << "\n";
    // Readable by all, as unit files are; it holds no secret.
    if (!File::create_directories(installation.unit_dir) || !File::write_file(text, unit, File::kModeWrite, 0644)) {
        return ResultPair(ErrorValue::INIT, kUnitNotWritten + unit + " (" + std::to_string(errno) + ")");
    }
    std::vector<std::vector<std::string>> const runs = systemctl_runs(reinstall);
    // Success here means the unit file is written; the service is not started until someone runs
    // the printed commands.
    if (!installation.run_systemctl) {
        out << kRunThese << "\n";
        for (std::vector<std::string> const& arguments : runs) out << "  " << command_text(arguments) << "\n";
        out.flush();
        return ResultPair();
    }
    // Brings the lines so far out before anything systemctl may print itself.
    out.flush();
    for (std::vector<std::string> const& arguments : runs) {
        int const code = installation.systemctl(arguments);
        // The first failure ends the sequence, with a text such as "systemctl daemon-reload failed
        // (1)", or (-1) if systemctl did not start. The unit file stays, so the next attempt
        // counts as a reinstall; its restart also starts a service that is not running.
        if (code != 0) {
            return ResultPair(ErrorValue::INIT, command_text(arguments) + " failed (" + std::to_string(code) + ")");
        }
    }
    return ResultPair();
}

}  // namespace OrvixSrv
