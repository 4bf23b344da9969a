#pragma once

// The checks before a .NET extension's container starts: which container its target framework needs, whether
// the installed runtimes reach what the containers need (once per server process and kind: a missing one is
// only a warning), and what the header of its assembly says (64-bit, any-CPU, or 32-bit only, which needs the
// "(x86)" container). When a start fails in a way that points to a missing runtime, `report_missing` names it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv::Dotnet {

inline constexpr char kContainerName[] = "OrvixExtensionContainer";
inline constexpr char kCoreSuffix[] = ".Core";
inline constexpr char kX86Suffix[] = "(x86)";
inline constexpr char kCoreMinimum[] = "8.0.0";
inline constexpr char kFrameworkMinimum[] = "v4.8";

// An empty target gives the .NET Framework container; a target that is no .NET target is refused with
// EXTENSION_CONFIG (an Error entry ERROR_INVALID_DOTNET_TARGET_FRAMEWORK), leaving `container_name` as it
// was; any other gives the container, with ".Core" for a .NET (Core) target.
ResultPair check_target_framework(std::string const& target_framework, std::string& container_name);

// Reads the assembly's header (under the process-wide image mutex) and judges it: a 64-bit image, and an
// x86 image that is large-address aware (any CPU), pass; a 32-bit-only image passes with `x86` set when it
// has a target framework, and is refused without one; anything else is EXTENSION_LOAD with its reason.
ResultPair check_assembly_image(std::string const& assembly_path, bool target_framework_empty, bool& x86);

// "0x" and the value in four lower-case hexadecimal digits.
std::string to_hex_string16(uint16_t value);

// The process-wide state of the runtime checks: the found flags only go from false to true, the pending flags
// only from true to false.
class RuntimeChecks {
public:
    struct Lists {
        std::function<std::vector<std::string>()> core;
        std::function<std::vector<std::string>()> desktop;
        std::function<std::vector<std::string>()> frameworks;
    };
    using Diagnostic = std::function<void(std::string const& label)>;

    // The server's one set, over the installed runtimes.
    static RuntimeChecks& process_wide();

    explicit RuntimeChecks(Lists lists);

    // The checks for a container of that name, run once per kind (".Core" or not) for the life of this object;
    // a runtime below its minimum writes WARNING_EXTENSION_CONTAINER_MISSING_FRAMEWORK.
    void check_minimum(std::string const& container_name, Diagnostic const& diagnostic);
    // ERROR_EXTENSION_CONTAINER_MISSING_FRAMEWORK for every runtime of the container's kind not found (for a
    // container name of this system only).
    void report_missing(std::string const& container_name, std::string const& domain_name) const;

private:
    Lists lists_;
    std::mutex core_mutex_;
    bool core_check_pending_ = true;
    std::mutex framework_mutex_;
    bool framework_check_pending_ = true;
    std::atomic<bool> core_runtime_found_{false};
    std::atomic<bool> desktop_runtime_found_{false};
    std::atomic<bool> framework_found_{false};
};

}  // namespace OrvixSrv::Dotnet
