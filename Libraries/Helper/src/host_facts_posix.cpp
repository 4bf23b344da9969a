/*
 * Answers questions about the running process: its platform, the name of its user and its private
 * memory. Failures are not reported; a fallback name or a zero stands in for them.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <vector>

#include "Helper/host_facts.h"
#include "posix_facts.h"

namespace OrvixSrv::Net {

namespace {

#if defined(__x86_64__)
constexpr char kPlatformName[] = "linux-x64";
#else
#error "no platform text for this architecture"
#endif

constexpr char kUnknownUserName[] = "USER";
constexpr char kProcessStatus[] = "/proc/self/status";
// Private memory of the process: what of it is resident, and what is swapped out.
constexpr std::string_view kResidentAnonymous = "RssAnon:";
constexpr std::string_view kSwapped = "VmSwap:";

// The value of a "Name:   1234 kB" line.
double kibibytes_of(std::string_view line, std::string_view key) {
    // The caller must have checked that the line starts with the key. Reading stops at the first
    // byte that is neither digit nor blank, here the unit.
    line.remove_prefix(key.size());
    double value = 0;
    for (char const c : line) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
        } else if (c != ' ' && c != '\t') {
            break;
        }
    }
    return value;
}

}  // namespace

std::string platform_name() { return kPlatformName; }

// Looks up the effective user, which differs from the real one in a set-user-ID program.
std::string current_user_name() {
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    while (true) {
        passwd record{};
        passwd* found = nullptr;
        int const error = ::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found);
        if (error == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
            return found->pw_name;
        }
        // ERANGE means the record did not fit, so the buffer doubles and the lookup repeats until
        // the limit is reached.
        if (error != ERANGE || buffer.size() >= kPasswordBufferLimit) {
            return kUnknownUserName;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Adds both parts: 3072 kB resident and 1024 kB swapped give 4.0. An unreadable status file gives
// 0.
double memory_usage_mib() {
    std::ifstream status(kProcessStatus);
    double kibibytes = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(kResidentAnonymous)) {
            kibibytes += kibibytes_of(line, kResidentAnonymous);
        } else if (line.starts_with(kSwapped)) {
            kibibytes += kibibytes_of(line, kSwapped);
        }
    }
    return kibibytes / 1024;
}

}  // namespace OrvixSrv::Net
