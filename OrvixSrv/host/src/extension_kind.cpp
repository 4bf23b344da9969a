/*
 * Sorts an extension by the files in its directory first and by its manifest second, and reads the
 * framework version that the loader needs for its runtime search.
 */
#include "extension_kind.h"

#include "Helper/file.h"
#include "Helper/path_text.h"
#include "dotnet/dotnet_runtimes.h"

namespace OrvixSrv {

namespace {

constexpr char kPythonEntryScript[] = "main.py";
constexpr char kNodeEntryScript[] = "main.ts";
constexpr char kDotNetTargetFramework[] = "dotNetTargetFramework";
constexpr char kDotNetTargetFrameworkVersion[] = "dotNetTargetFrameworkVersion";

// The type is tested before the member lookup, so a manifest that is no struct or map counts as
// having no text, as does an empty string.
bool has_text(ConstValueRef manifest, char const* member) {
    if (manifest.type() != ValueType::Struct && manifest.type() != ValueType::Map) return false;
    ConstValueRef const value = manifest[member];
    return value.type() == ValueType::String && *value.get_string() != '\0';
}

}  // namespace

ExtensionKind choose_extension_kind(std::string const& directory, ConstValueRef manifest) {
    if (File::is_file(File::combine(directory, kPythonEntryScript))) return ExtensionKind::Python;
    if (File::is_file(File::combine(directory, kNodeEntryScript))) return ExtensionKind::Node;
    // A manifest with both framework members ends here, so the loader does not search for a .NET
    // Framework runtime.
    if (has_text(manifest, kDotNetTargetFramework)) return ExtensionKind::DotNet;
    if (has_text(manifest, kDotNetTargetFrameworkVersion)) return ExtensionKind::DotNetFramework;
    return ExtensionKind::Native;
}

// Uses the same test as the choice above, so a DotNetFramework result guarantees a non-empty
// version here.
std::string dotnet_framework_version(ConstValueRef manifest) {
    if (!has_text(manifest, kDotNetTargetFrameworkVersion)) return {};
    return manifest[kDotNetTargetFrameworkVersion].get_string();
}

// The .NET Framework exists only on the system the extensions were first written for: never found here.
std::string find_dotnet_framework_runtime(std::string const& version) { return Dotnet::find_clr_runtime(version); }

}  // namespace OrvixSrv
