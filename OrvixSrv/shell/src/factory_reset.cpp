// The factory reset: the server data of a project directory, of the instances of a service directory, or of
// the working directory and every instance of the machine is deleted, and the user is told how to initialise
// them again. It runs in phase Exit, after the host was shut down and before any storage was opened.
//
// A directory that a server works in cannot be reset under it: its working-directory lock is taken first
// (and held until the reset is over), and one held by another process refuses the whole reset before
// anything is deleted.

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/error_values.h"
#include "Helper/file.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"
#include "instance_storage.h"
#include "server_startup.h"
#include "startup_texts.h"
#include "working_directory_lock.h"

namespace OrvixSrv {

using StartupText::kAlreadyRunning;
using StartupText::kConfirmReset;
using StartupText::kInitializeAgain;
using StartupText::kInitializeAgainMany;
using StartupText::kInitializeAgainOne;
using StartupText::kNoInstancesFound;
using StartupText::kNothingToReset;
using StartupText::kPleaseRun;
using StartupText::kProjectToReset;
using StartupText::kReinitialize;
using StartupText::kReinitializeEndpoint;
using StartupText::kReinitializeName;
using StartupText::kReinitializePassword;
using StartupText::kReinitializeServiceDir;
using StartupText::kResetFailed;
using StartupText::kResetSuccessful;
using StartupText::kTheInstance;
using StartupText::kUnableToDeleteStorage;
using StartupText::kUnableToDeleteTextStorage;
using StartupText::kWillBeStopped;

namespace {

constexpr char kServiceFolder[] = "service";
constexpr char kLoggerDatabase[] = "logger.db";
constexpr char kDatabaseSuffix[] = ".db";
// A database in WAL mode leaves its index file beside it, and a read of the database may make one.
constexpr char const* kStorageSuffixes[] = {".db", ".db-wal", ".db-journal", ".db-shm"};
constexpr char kTextStorageFolder[] = "storage";
constexpr char kTextStorageDomain[] = "OrvixSrv";
constexpr char kTextStorageFile[] = "OrvixSrv.Storage.json";
constexpr char kAnswerSuffix[] = " [y/N] ";

// The subdirectories of `directory`, full paths in name order; none when it cannot be read.
std::vector<std::string> subdirectories(std::string const& directory) {
    std::vector<std::string> names;
    File::list_directory(names, directory, File::kAnyExtension, File::kListDirectories | File::kListNoFiles, true);
    return names;
}

// The locks of the directories to reset, held while the reset runs. The directory of this process's own
// lock needs none, and a directory reached twice is locked once.
class ResetLocks {
public:
    ResetLocks(WorkingDirectoryLock const& own, std::vector<std::string> const& directories) {
        std::string const own_path = File::make_absolute(own.path());
        std::string const lock_name = File::file_name(own_path);
        std::vector<std::string> locked{File::resolved_path(File::parent_path(own_path))};
        for (std::string const& directory : directories) {
            std::string const resolved = File::resolved_path(directory);
            if (std::find(locked.begin(), locked.end(), resolved) != locked.end()) continue;
            auto lock = std::make_unique<WorkingDirectoryLock>(File::combine(directory, lock_name), false);
            if (!lock->acquire(1, 0))
                throw HmiSrvException(ErrorValue::SERVER_ALREADY_RUNNING, kAlreadyRunning + directory);
            locked.push_back(resolved);
            locks_.push_back(std::move(lock));
        }
    }

private:
    std::vector<std::unique_ptr<WorkingDirectoryLock>> locks_;
};

}  // namespace

bool ask_on_terminal(std::ostream& out, std::string const& question) {
    if (::isatty(STDIN_FILENO) != 1) return false;
    out << question << kAnswerSuffix;
    out.flush();
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    Strings::trim(answer);
    return Strings::iequals(answer, "y") || Strings::iequals(answer, "yes");
}

bool ServerStartup::has_server_data(std::string const& directory) const {
    return File::is_file(File::combine(directory, storage_name + kDatabaseSuffix)) ||
           File::is_file(File::combine(directory, kLoggerDatabase)) ||
           File::is_file(File::combine(directory, kTextStorageFolder, kTextStorageDomain, kTextStorageFile));
}

std::vector<std::string> ServerStartup::resettable_directories(std::vector<std::string> const& directories) const {
    std::vector<std::string> kept;
    std::copy_if(directories.begin(), directories.end(), std::back_inserter(kept),
                 [this](std::string const& directory) { return has_server_data(directory); });
    return kept;
}

void ServerStartup::run_factory_reset() {
    if (!options.storageDir.empty()) {
        if (!has_server_data(storage_directory)) {
            out() << kNothingToReset << "\n";
            out().flush();
            return;
        }
        (void)factory_reset({storage_directory});
        return;
    }
    if (!options.serviceDir.empty()) {
        std::string const instances = File::combine(options.serviceDir, kServiceFolder);
        std::vector<std::string> const found = subdirectories(instances);
        if (found.empty()) throw HmiSrvException(ErrorValue::ENTRY_NOT_FOUND, kNoInstancesFound + instances);
        std::vector<std::string> const kept = resettable_directories(found);
        if (kept.empty()) {
            out() << kNothingToReset << "\n";
            out().flush();
            return;
        }
        (void)factory_reset(kept);
        return;
    }

    std::vector<std::string> directories;
    std::string const working = File::current_directory();
    if (has_server_data(working)) directories.push_back(working);
    std::string const machine = File::machine_data_directory();
    bool any_instance = false;
    if (!machine.empty()) {
        std::vector<std::string> const found = subdirectories(File::combine(machine, kServiceFolder));
        any_instance = !found.empty();
        std::vector<std::string> const kept = resettable_directories(found);
        directories.insert(directories.end(), kept.begin(), kept.end());
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    if (directories.empty()) {
        out() << kNothingToReset << "\n";
    } else {
        (void)factory_reset(directories);
    }
    if (!machine.empty() && !any_instance) out() << kNoInstancesFound << machine << "\n";
    out().flush();
}

bool ServerStartup::factory_reset(std::vector<std::string> const& directories) {
    if (directories.empty()) return false;
    if (!silent) {
        for (std::string const& directory : directories) out() << kProjectToReset << directory << "\n";
        out() << kTheInstance << (directories.size() > 1 ? "s" : "") << kWillBeStopped;
        if (!confirm_ || !confirm_(out(), kConfirmReset)) return false;
    }
    ResetLocks const locks(lock, directories);
    std::vector<std::string> commands;
    for (std::string const& directory : directories) {
        // Before the reset: the endpoints come from the database that it deletes.
        commands.push_back(reinitialize_command(directory));
        reset_directory(directory);
        out() << kResetSuccessful << directory << "\n";
    }
    out() << kInitializeAgain << (directories.size() == 1 ? kInitializeAgainOne : kInitializeAgainMany) << kPleaseRun;
    for (std::string const& command : commands) out() << command << "\n";
    out().flush();
    return true;
}

void ServerStartup::reset_directory(std::string const& directory) {
    for (char const* suffix : kStorageSuffixes) {
        std::string const path = File::combine(directory, storage_name + suffix);
        if (File::is_file(path) && !File::delete_file(path, 0)) {
            throw HmiSrvException(ErrorValue::INSUFFICIENT_ACCESS, kUnableToDeleteStorage + path);
        }
    }
    std::string const text_storage = File::combine(directory, kTextStorageFolder);
    if (File::is_directory(text_storage) && !File::remove_directory(text_storage, 0)) {
        throw HmiSrvException(ErrorValue::INSUFFICIENT_ACCESS, kUnableToDeleteTextStorage + text_storage);
    }
    // The built-in extensions' folders are the program's own and stay; what a project run installed goes.
    std::vector<std::string> keep;
    for (std::string const& name : builtin_extensions) keep.push_back(File::combine(directory, name));
    ErrorValue const cleaned = File::factory_reset_cleanup(directory, keep);
    if (cleaned != ErrorValue::SUCCESS) throw HmiSrvException(cleaned, kResetFailed + directory);
}

std::string ServerStartup::reinitialize_command(std::string const& directory) const {
    std::string command = kReinitialize;
    std::string const path = File::without_trailing_separators(directory);
    std::string const parent = File::parent_path(path);
    if (File::file_name(parent) == kServiceFolder) {
        command += kReinitializeName + File::file_name(path);
        std::string const service_directory = File::parent_path(parent);
        if (service_directory != File::without_trailing_separators(File::machine_data_directory())) {
            command += kReinitializeServiceDir + service_directory;
        }
    }
    command += kReinitializePassword;
    std::string const database = File::combine(path, storage_name + kDatabaseSuffix);
    if (File::is_file(database)) {
        std::vector<std::string> endpoints;
        std::string project_name;
        bool admin_password_set = false;
        if (read_instance_storage(database, endpoints, project_name, admin_password_set) == ErrorValue::SUCCESS) {
            for (std::string const& endpoint : endpoints) command += kReinitializeEndpoint + endpoint;
        }
    }
    return command;
}

}  // namespace OrvixSrv
