/*
 * Finds the installed .NET runtimes and interprets target-framework and version texts.
 * installed_runtimes asks dotnet_root for the installation directory and lists the version
 * directories below it; both results are cached for the life of the process, so a runtime added
 * later is not noticed. The .NET Framework questions are answered from two fixed tables, which
 * need no installation. The target and version checks work on their text alone and keep no state.
 */
#include "dotnet/dotnet_runtimes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "Helper/environment.h"
#include "Helper/file.h"
#include "Helper/path_text.h"
#include "process/process_launcher.h"

namespace OrvixSrv::Dotnet {

namespace {

constexpr char kRootVariable[] = "DOTNET_ROOT";
constexpr char kDotnetProgram[] = "dotnet";
constexpr char kSharedDirectory[] = "shared";
constexpr char kCoreFramework[] = "Microsoft.NETCore.App";
constexpr char kDesktopFramework[] = "Microsoft.WindowsDesktop.App";

// One cached value: computed by the first caller under the mutex, which later callers wait for and copy.
template <class T>
struct Cache {
    // Held while the value is computed, so a computation must not ask the same cache again. If it
    // throws, `value` stays empty and the next caller tries anew.
    std::mutex mutex;
    std::optional<T> value;

    template <class Compute>
    T get(Compute&& compute) {
        std::lock_guard const lock(mutex);
        if (!value) value = compute();
        return *value;
    }
};

struct ReleaseStep {
    uint32_t release;
    char const* version;
};

// Must stay sorted from the highest release down, because framework_release_version takes the
// first step that is not above the given number.
constexpr std::array<ReleaseStep, 10> kReleaseSteps{{
    {528040, "v4.8"},
    {461808, "v4.7.2"},
    {461308, "v4.7.1"},
    {460798, "v4.7"},
    {394802, "v4.6.2"},
    {394254, "v4.6.1"},
    {393295, "v4.6"},
    {379893, "v4.5.2"},
    {378675, "v4.5.1"},
    {378389, "v4.5"},
}};

struct ClrStep {
    char const* prefix;
    char const* runtime;
};

// Matched by prefix. "v3" shares the runtime of "v2", as .NET Framework 3.x runs on CLR 2.0, while
// the 1.x versions need their second digit to be told apart.
constexpr std::array<ClrStep, 5> kClrSteps{{
    {"v4", "v4.0.30319"},
    {"v3", "v2.0.50727"},
    {"v2", "v2.0.50727"},
    {"v1.1", "v1.1.4322"},
    {"v1.0", "v1.0.3705"},
}};

bool begins_with(std::string const& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The number at the front of a version part; nullopt when the part does not begin with a digit.
std::optional<uint64_t> leading_number(std::string_view part) {
    if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
    uint64_t number = 0;
    for (char const digit : part) {
        if (digit < '0' || digit > '9') break;
        number = number * 10 + static_cast<uint64_t>(digit - '0');
        // Stops before the 64-bit number can overflow on a long run of digits. Parts that large
        // are cut short and no longer compared exactly.
        if (number > UINT32_MAX) break;
    }
    return number;
}

// Reads the dotted parts up to the first that does not start with a digit: "v4.7.2" gives 4, 7, 2
// and "8.x.1" gives only 8. Text after a part's digits is ignored, so "1-rc" counts as 1.
std::vector<uint64_t> version_numbers(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    std::vector<uint64_t> numbers;
    while (true) {
        std::size_t const dot = text.find('.');
        std::optional<uint64_t> const number = leading_number(text.substr(0, dot));
        if (!number) break;
        numbers.push_back(*number);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

}  // namespace

std::vector<std::string> list_shared_runtimes(std::string const& root, RuntimeKind kind) {
    std::vector<std::string> runtimes;
    if (kind == RuntimeKind::Framework || root.empty()) return runtimes;
    std::string const directory =
        File::combine(root, kSharedDirectory, kind == RuntimeKind::NetCore ? kCoreFramework : kDesktopFramework);
    // A missing directory means that no such runtime is installed. The test also keeps the
    // iterator below from throwing on it.
    if (!File::is_directory(directory)) return runtimes;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(directory)) {
        // With an error code an entry that cannot be examined counts as no directory and is
        // skipped, where the plain overload would throw.
        std::error_code ignored;
        if (entry.is_directory(ignored)) runtimes.push_back(entry.path().filename().string());
    }
    return runtimes;
}

std::vector<std::string> installed_runtimes(RuntimeKind kind) {
    static std::array<Cache<std::vector<std::string>>, 3> caches;
    // The enum's value is the index, so a kind added to RuntimeKind needs another element here.
    auto& cache = caches[static_cast<std::size_t>(kind)];
    return cache.get([kind] {
        switch (kind) {
        case RuntimeKind::Framework:
            // No registry, so no .NET Framework: the list stays empty.
            return std::vector<std::string>();
        case RuntimeKind::WindowsDesktop:
            // The desktop runtime exists only where the .NET Framework does.
            return std::vector<std::string>();
        case RuntimeKind::NetCore: break;
        }
        return list_shared_runtimes(dotnet_root(), kind);
    });
}

std::vector<std::string> installed_clr_runtimes() {
    // No runtime-hosting interface here: nothing to enumerate, and nothing to log.
    return {};
}

// For example, "v4.7.2" begins with "v4" and gives "v4.0.30319". A text that matches no prefix
// gives the empty string.
std::string clr_runtime_for(std::string const& target_version) {
    for (ClrStep const& step : kClrSteps) {
        if (begins_with(target_version, step.prefix)) return step.runtime;
    }
    return {};
}

std::string find_clr_runtime(std::string const& target_version) {
    std::string const needed = clr_runtime_for(target_version);
    if (needed.empty()) return {};
    for (std::string const& installed : installed_clr_runtimes()) {
        if (installed == needed) return needed;
    }
    return {};
}

// 461814 lies between 461808 and 528040 and gives "v4.7.2". Anything from 528040 up gives "v4.8",
// and anything below 378389 the empty string.
std::string framework_release_version(uint32_t release) {
    for (ReleaseStep const& step : kReleaseSteps) {
        if (release >= step.release) return step.version;
    }
    return {};
}

std::string locate_dotnet_root() {
    std::string const configured = Environment::get(kRootVariable);
    // The variable counts only if it names an existing directory; otherwise the dotnet program is
    // searched for.
    if (!configured.empty() && File::is_directory(configured)) return configured;
    return find_executable(kDotnetProgram, false);
}

std::string dotnet_root() {
    static Cache<std::string> cache;
    return cache.get([] { return locate_dotnet_root(); });
}

bool is_dotnet_target(std::string const& target_framework) {
    return target_framework.size() >= 3 && begins_with(target_framework, "net");
}

// The dot separates the newer short names from the Framework ones: "net8.0" is accepted and
// "net48" is not.
bool is_dotnet_core_target(std::string const& target_framework) {
    if (target_framework.size() > 9 && begins_with(target_framework, "netcoreapp")) return true;
    if (is_dotnet_target(target_framework) && target_framework.find('.') != std::string::npos) return true;
    return target_framework.size() > 10 && begins_with(target_framework, "netstandard");
}

bool version_at_least(std::string const& version, std::string const& minimum) {
    std::vector<uint64_t> const have = version_numbers(version);
    std::vector<uint64_t> const need = version_numbers(minimum);
    // A version without a leading number meets no minimum, not even an empty one.
    if (have.empty()) return false;
    std::size_t const count = std::max(have.size(), need.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Missing parts count as 0, so "8" satisfies "8.0.0". Parts are compared as numbers, which
        // puts "8.0.11" above "8.0.9".
        uint64_t const a = i < have.size() ? have[i] : 0;
        uint64_t const b = i < need.size() ? need[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

}  // namespace OrvixSrv::Dotnet
