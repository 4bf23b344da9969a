#pragma once

// Which .NET runtimes the machine has, and what a target-framework name asks for.
//
// Every list is computed once per server process, on its first use, and then served from its cache; a runtime
// installed while the server runs is seen only after a restart. On Linux:
// - the .NET Framework and its CLR runtimes do not exist: their lists are empty (the release-to-version table
//   stays, as the pure `framework_release_version`);
// - the desktop runtime does not exist either: its list is always empty;
// - the .NET (Core) runtimes are the directories below `<root>/shared/Microsoft.NETCore.App/`, the root being
//   DOTNET_ROOT when it names a directory, else the directory of the `dotnet` program found along PATH.

#include <cstdint>
#include <string>
#include <vector>

namespace OrvixSrv::Dotnet {

enum class RuntimeKind {
    Framework = 0,
    NetCore = 1,
    WindowsDesktop = 2,
};

// The cached list of one kind, in the order in which the system listed it. A runtime directory that exists
// but cannot be listed throws std::filesystem::filesystem_error, and nothing is cached then.
std::vector<std::string> installed_runtimes(RuntimeKind kind);
inline std::vector<std::string> installed_frameworks() { return installed_runtimes(RuntimeKind::Framework); }
inline std::vector<std::string> installed_core_runtimes() { return installed_runtimes(RuntimeKind::NetCore); }
inline std::vector<std::string> installed_desktop_runtimes() { return installed_runtimes(RuntimeKind::WindowsDesktop); }

// The cached list of CLR runtime versions (such as "v4.0.30319"): always empty here.
std::vector<std::string> installed_clr_runtimes();

// The CLR runtime version that a "dotNetTargetFrameworkVersion" needs ("v4..." "v4.0.30319", "v3..." and
// "v2..." "v2.0.50727", "v1.1..." "v1.1.4322", "v1.0..." "v1.0.3705"; empty for any other text).
std::string clr_runtime_for(std::string const& target_version);
// `clr_runtime_for` when `installed_clr_runtimes` holds exactly that version; empty otherwise.
std::string find_clr_runtime(std::string const& target_version);

// The .NET Framework version a registry Release value stands for ("v4.5" from 378389 up to "v4.8" from
// 528040); empty below 378389.
std::string framework_release_version(uint32_t release);

// The cached dotnet installation directory; empty when there is none.
std::string dotnet_root();
// The same, looked for now: DOTNET_ROOT when it is set and names a directory, else the directory of the
// `dotnet` program along PATH; empty when neither.
std::string locate_dotnet_root();
// The runtimes of a kind below `root`, listed now: for NetCore and WindowsDesktop the directories in
// `root/shared/<framework name>` (empty for an empty root or a missing directory); nothing for Framework.
std::vector<std::string> list_shared_runtimes(std::string const& root, RuntimeKind kind);

// At least 3 characters beginning with "net".
bool is_dotnet_target(std::string const& target_framework);
// Begins with "netcoreapp" or "netstandard", or with "net" and holds a '.' anywhere.
bool is_dotnet_core_target(std::string const& target_framework);

// Whether a listed version ("8.0.11", "v4.7.2") reaches a minimum ("8.0.0", "v4.8"): the numbers between the
// dots compared one by one after an optional leading 'v', a missing number counting as 0; a part that does
// not begin with a digit ends the comparison ("8.0.0-preview" counts as 8.0.0).
bool version_at_least(std::string const& version, std::string const& minimum);

}  // namespace OrvixSrv::Dotnet
