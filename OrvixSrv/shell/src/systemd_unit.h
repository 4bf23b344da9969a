#pragma once

// The service manager installed as the systemd service "OrvixSrv": the unit file "OrvixSrv.service" in
// /etc/systemd/system (ORVIX_SYSTEMD_UNIT_DIR moves it) and the systemctl runs that load, enable and start it.
//
// The unit is of type notify (the manager says when it serves), runs the program with --serviceRun and the
// service directory, and stops it with SIGTERM to the manager alone (KillMode=mixed), so that the manager stops
// its instances one after the other itself; whatever is left when the stop time is over is killed.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

inline constexpr char kUnitDirVariable[] = "ORVIX_SYSTEMD_UNIT_DIR";
inline constexpr char kSystemUnitDir[] = "/etc/systemd/system";
inline constexpr char kUnitName[] = "OrvixSrv";
inline constexpr char kUnitFileName[] = "OrvixSrv.service";
// What systemd gives the manager to stop: above the longest orderly stop of one instance (four tries of 5 s to
// hand it "Shutdown", 5 s to end, 5 s after SIGTERM). The manager asks for more for each further instance.
inline constexpr int kUnitStopSeconds = 60;
inline constexpr int kInstanceStopSeconds = 45;

// One word of an ExecStart= line as systemd reads it: in double quotes, '\' and '"' escaped with '\', '%' as
// "%%" and '$' as "$$", so that no specifier or variable is expanded. False for a word with a line break or
// another control character, which a unit file cannot carry.
bool quote_unit_word(std::string const& word, std::string& quoted);

// The unit file's text; false when a path cannot stand in it.
bool unit_file_text(std::string const& program, std::string const& service_dir, std::string& text);

// Where and how an installation runs; the program's own installation takes the defaults.
struct UnitInstallation {
    std::string program;
    std::string service_dir;
    // The unit file's folder: ORVIX_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
    std::string unit_dir;
    // systemctl is run only when systemd runs the machine and the unit lies where it looks for units; else the
    // commands are printed for someone to run.
    bool run_systemctl = false;
    // Runs systemctl with the arguments (never through a shell); its exit code, or -1 when it did not start.
    std::function<int(std::vector<std::string> const&)> systemctl;

    static UnitInstallation for_this_program(std::string const& service_dir);
};

// Writes the unit (printing "Service already installed, reinstalling" when it exists already), then loads,
// enables and starts it, or restarts it when it was installed before. UNEXPECTED when a path cannot stand in a
// unit file, INIT when the unit cannot be written or systemctl fails.
ResultPair install_unit(UnitInstallation const& installation, std::ostream& out);

// The systemctl runs of an installation, in order.
std::vector<std::vector<std::string>> systemctl_runs(bool reinstall);

}  // namespace OrvixSrv
