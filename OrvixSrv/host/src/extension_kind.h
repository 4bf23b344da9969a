#pragma once

// Which kind of domain object an EXTENSIONS entry becomes: a script container when the extension directory
// holds its entry script, a .NET container when the manifest names a target framework, else a native library.

#include <string>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

enum class ExtensionKind {
    Python,
    Node,
    DotNet,
    // Only when a runtime of the manifest's "dotNetTargetFrameworkVersion" is installed.
    DotNetFramework,
    Native,
};

// The first that holds: "main.py" is a regular file in the directory, "main.ts" is, the manifest's
// "dotNetTargetFramework" is a non-empty text, its "dotNetTargetFrameworkVersion" is; else Native. The
// installed runtimes are not looked at here.
ExtensionKind choose_extension_kind(std::string const& directory, ConstValueRef manifest);

// The manifest's "dotNetTargetFrameworkVersion"; empty when absent.
std::string dotnet_framework_version(ConstValueRef manifest);

// The installed .NET Framework runtime of that version; empty when there is none, which on this system is
// always so.
std::string find_dotnet_framework_runtime(std::string const& version);

}  // namespace OrvixSrv
