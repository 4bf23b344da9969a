// A new server process on Linux: posix_spawn of the program with the recorded words, the working directory
// and environment inherited, every descriptor above the standard three closed in the child and the signal
// dispositions and mask of a fresh start.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "Helper/command_line.h"
#include "host/restartable_host.h"

extern char** environ;

namespace OrvixSrv {

namespace {

constexpr char kOwnProgram[] = "/proc/self/exe";
constexpr int kFirstInheritedDescriptor = 3;

// The program's name as the successor sees it in its own argument list: the file /proc/self/exe leads to.
std::string own_program_name() {
    std::array<char, 4096> buffer{};
    ssize_t const length = ::readlink(kOwnProgram, buffer.data(), buffer.size() - 1);
    if (length <= 0) return kOwnProgram;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The spawn's attribute and file-action records, released whatever way the start goes.
class SpawnSettings {
public:
    SpawnSettings() {
        attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
        actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSettings() {
        if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
        if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(SpawnSettings const&) = delete;
    SpawnSettings& operator=(SpawnSettings const&) = delete;

    // The server's threads block or catch signals for their own purposes; the successor starts as any
    // program does, with nothing blocked and every disposition at its default.
    bool prepare() {
        if (!attributes_ready_ || !actions_ready_) return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstInheritedDescriptor) == 0;
    }

    posix_spawnattr_t const* attributes() const { return &attributes_; }
    posix_spawn_file_actions_t const* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    bool attributes_ready_ = false;
    bool actions_ready_ = false;
};

}  // namespace

uint32_t start_server_process(std::string const& program, std::string const& arguments) {
    return start_server_process(program, CommandLine::split(arguments));
}

uint32_t start_server_process(std::string const& program, std::vector<std::string> words) {
    words.insert(words.begin(), program == kOwnProgram ? own_program_name() : program);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnSettings settings;
    if (!settings.prepare()) return 0;
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), settings.actions(), settings.attributes(), argv.data(), environ) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(child);
}

uint32_t restart_server_process(std::string const& arguments) {
    // Whatever the recorded text holds.
    return start_server_process(kOwnProgram,
                                CommandLine::without_options(CommandLine::split(arguments), secret_option_names()));
}

}  // namespace OrvixSrv
