/*
 * Writes a core dump of a process by running gdb on it in batch mode. Name and time make up the
 * file name, older dumps of the same name are removed to make room, and an empty file readable by
 * its owner alone is created before gdb fills it. The caller is blocked until gdb ends or its time
 * limit has passed.
 */
#include "process_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "spawn_posix.h"

namespace OrvixSrv {

namespace {

constexpr char kLogsFolder[] = "logs";
constexpr char kDumpExtension[] = ".dmp";
// The name buffer of a dump name, terminator included.
constexpr std::size_t kDumpNameBuffer = 260;

// The dumps of one name, oldest first (their names sort by their time).
std::vector<std::filesystem::path> dumps_of(std::filesystem::path const& folder, std::string const& base) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string const file = entry.path().filename().string();
        // The dash after the base keeps "node" from taking the dumps of "node2".
        if (file.starts_with(base + "-") && file.ends_with(kDumpExtension) && entry.is_regular_file(error)) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::string dump_file_name(std::string const& name, std::chrono::system_clock::time_point when) {
    std::string safe = name;
    // With no slash left the name stays a single path component: "../x/node" becomes ".._x_node".
    std::replace(safe.begin(), safe.end(), '/', '_');
    std::time_t const seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char base[kDumpNameBuffer];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 202403. The zero-padded
    // digits make the order of the texts the order in time. A name too long for the buffer is cut,
    // and the extension is added after the cut.
    std::snprintf(base, sizeof base, "%s-%04d%02d%02d-%02d%02d%02d", safe.c_str(), local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(base) + kDumpExtension;
}

void write_process_dump(std::string const& name, pid_t pid, std::chrono::seconds limit) {
    if (pid <= 0) return;
    std::string const gdb = ProcessSpawn::search_path("gdb", Environment::get("PATH"));
    if (gdb.empty()) return;
    std::filesystem::path const folder = std::filesystem::path(File::current_directory()) / kLogsFolder;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::string const file_name = dump_file_name(name, std::chrono::system_clock::now());
    // Cuts at the second dash from the end, which drops date and time: "node-20240307-080905.dmp"
    // gives "node".
    std::string const base = file_name.substr(0, file_name.rfind('-', file_name.rfind('-') - 1));
    // Room for the new one: the oldest of the name go.
    std::vector<std::filesystem::path> const earlier = dumps_of(folder, base);
    // With a limit of 5 and 5 earlier dumps only i = 0 passes (0 + 5 <= 5): one goes, four stay,
    // and the new one makes five.
    for (std::size_t i = 0; i + kDumpsPerName <= earlier.size(); ++i) std::filesystem::remove(earlier[i], error);

    // Made here with the mode it keeps; gdb writes into it.
    std::filesystem::path const file = folder / file_name;
    // O_NOFOLLOW makes the open fail where a symbolic link already has this name; no dump is
    // written then.
    int const made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) return;
    ::fchmod(made, 0600);
    ::close(made);

    int const null_device = ProcessSpawn::open_null_device();
    ProcessSpawn::Request request;
    request.program = gdb;
    request.arguments = {"--batch", "-p", std::to_string(pid), "-ex", "gcore " + file.string()};
    request.standard_input = null_device;
    request.standard_output = null_device;
    request.standard_error = null_device;
    pid_t debugger = 0;
    try {
        debugger = ProcessSpawn::start(request);
    } catch (std::system_error const&) {
        debugger = 0;
    }
    if (null_device >= 0) ::close(null_device);
    if (debugger > 0) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        // 0 means that gdb still runs. Its id (ended, and reaped by this call) and -1 (an error)
        // both end the loop.
        while (::waitpid(debugger, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ProcessSpawn::kill_group(debugger);
                ::waitpid(debugger, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // A dump that did not come about leaves no empty file behind.
    if (std::filesystem::file_size(file, error) == 0 || error) std::filesystem::remove(file, error);
    ::chmod(file.c_str(), 0600);
}

}  // namespace OrvixSrv
