/*
 * Finds a program, builds its argument and environment blocks and starts it with posix_spawn in a
 * process group of its own. start() takes the environment lock unless the caller already holds it,
 * and start_locked() does the work, so that PATH and the variables are read under that lock.
 * Failures come out as std::system_error, and the spawn records are released on every way out. The
 * id returned is also the id of the group, which is what kill_group() expects.
 */
#include "spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "Helper/environment.h"
#include "Helper/string_helper.h"

extern char** environ;

namespace OrvixSrv::ProcessSpawn {

namespace {

// Releases the spawn records however the start ends.
struct SpawnRecords {
    SpawnRecords() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnRecords() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnRecords(SpawnRecords const&) = delete;
    SpawnRecords& operator=(SpawnRecords const&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The posix_spawn functions return the error number instead of setting errno, so the result itself
// goes into the exception.
void check(int result, char const* what) {
    if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> copy;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) copy.emplace_back(*entry);
    return copy;
}

pid_t start_locked(Request const& request) {
    // Reading environ, like get_unlocked() below, relies on the environment lock being held by
    // start() or its caller.
    std::vector<std::string> const environment = request.environment ? *request.environment : current_environment();
    // The program is found along the server's PATH, as its start would find it; a name never runs from the
    // current directory.
    std::string const program = request.program.find('/') != std::string::npos
                                    ? request.program
                                    : search_path(request.program, Environment::get_unlocked("PATH"));
    if (program.empty() || request.program.empty()) {
        throw std::system_error(ENOENT, std::generic_category(), "no program " + request.program);
    }

    std::vector<std::string> words;
    words.reserve(request.arguments.size() + 1);
    // The program sees itself under the name asked for, not under the path found for it.
    words.push_back(request.program);
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, as envp does into block; neither vector may change
    // before posix_spawn has returned.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> block = environment;
    std::vector<char*> envp;
    for (std::string& entry : block) envp.push_back(entry.data());
    envp.push_back(nullptr);

    SpawnRecords records;
    int const targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    int const sources[] = {request.standard_input, request.standard_output, request.standard_error};
    // The child carries out the actions in the order they are added. The dup2 calls must come
    // before closefrom, which closes everything from 3 up, the source descriptors among them.
    for (int i = 0; i < 3; ++i) {
        if (sources[i] >= 0) check(posix_spawn_file_actions_adddup2(&records.actions, sources[i], targets[i]), "dup2");
    }
    // Nothing of the server's (listening sockets, connections, files) reaches the program.
    check(posix_spawn_file_actions_addclosefrom_np(&records.actions, 3), "closefrom");
    if (!request.working_directory.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&records.actions, request.working_directory.c_str()), "chdir");
    }
    // Blocked and ignored signals would otherwise pass on to the program, and a SIGTERM meant to
    // end it could go unnoticed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t every;
    sigfillset(&every);
    check(posix_spawnattr_setsigmask(&records.attributes, &none), "sigmask");
    check(posix_spawnattr_setsigdefault(&records.attributes, &every), "sigdefault");
    // Group 0 stands for a new group whose id is the child's own process id.
    check(posix_spawnattr_setpgroup(&records.attributes, 0), "pgroup");
    // Without its flag, each of the attributes set above would be ignored.
    check(posix_spawnattr_setflags(&records.attributes,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "flags");
    pid_t pid = 0;
    check(posix_spawn(&pid, program.c_str(), &records.actions, &records.attributes, argv.data(), envp.data()),
          ("start " + request.program).c_str());
    return pid;
}

}  // namespace

pid_t start(Request const& request) {
    if (!request.lock_environment) return start_locked(request);
    std::lock_guard const lock(Environment::mutex());
    return start_locked(request);
}

// An exit with 3 gives 3, and an end by SIGSEGV (11) gives 139. Any other status, such as that of
// a stopped process, gives 0.
int32_t exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 0;
}

void kill_group(pid_t group) {
    // The check matters: kill() with 0 would signal the server's own process group.
    if (group > 0) ::kill(-group, SIGKILL);
}

std::string search_path(std::string const& name, std::string const& path) {
    if (name.empty()) return {};
    // A name with a slash is taken as a path and checked as it stands, without a search.
    if (name.find('/') != std::string::npos) {
        struct stat facts {};
        return ::stat(name.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && ::access(name.c_str(), X_OK) == 0
                   ? name
                   : std::string();
    }
    for (std::string const& directory : Strings::split(path, ":")) {
        if (directory.empty()) continue;
        std::string const candidate = directory + (directory.ends_with('/') ? "" : "/") + name;
        struct stat facts {};
        // A directory can pass the X_OK test too, hence the check for a regular file.
        if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

int open_null_device() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

}  // namespace OrvixSrv::ProcessSpawn
