/*
 * Chooses the container for a .NET extension and checks that the machine can run it. The target
 * framework text gives the container name, and that name's suffix later decides whether the core
 * runtimes or the framework are looked up. Separately, the header of the assembly file decides
 * whether the image is accepted and whether the caller's x86 flag is raised. The runtime lookup is
 * shared by the whole process: `check_minimum` stores what it found in flags, and `report_missing`
 * only reads them, so the check has to come first.
 */
#include "dotnet/assembly_checks.h"

#include <utility>

#include "Helper/log.h"
#include "Helper/numbers.h"
#include "Helper/server_names.h"
#include "dotnet/dotnet_runtimes.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/pe_image.h"

namespace OrvixSrv {

namespace Dotnet {

namespace {

constexpr char kLogInvalidTarget[] = "ERROR_INVALID_DOTNET_TARGET_FRAMEWORK";
constexpr char kLogMissingWarning[] = "WARNING_EXTENSION_CONTAINER_MISSING_FRAMEWORK";
constexpr char kLogMissingError[] = "ERROR_EXTENSION_CONTAINER_MISSING_FRAMEWORK";

constexpr char kLoadingImage[] = "Loading image '";
constexpr char kLoadingFailed[] = "' failed with error: ";
constexpr char kLegacy32Bit[] =
    "A .NET legacy server extension that is compiled for 32-bit cannot be loaded by a OrvixSrv that is "
    "compiled for 64-bit: ";
constexpr char kUnknownCharacteristics[] = "Unknown characteristics: ";
constexpr char kUnknownMachine[] = "Unknown machine type: ";

std::mutex& image_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with(std::string const& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty list gives false, so a machine without any installed version counts as missing the
// minimum.
bool any_reaches(std::vector<std::string> const& versions, std::string const& minimum) {
    for (std::string const& version : versions) {
        if (version_at_least(version, minimum)) return true;
    }
    return false;
}

void warn_missing(char const* kind, char const* minimum) {
    Log(Severity::Warning, kLogMissingWarning, kServerDomain) << std::string(kind) << std::string(minimum);
}

void log_missing(std::string const& domain_name, char const* kind, char const* minimum) {
    Log(Severity::Error, kLogMissingError, kServerDomain) << domain_name << std::string(kind) << std::string(minimum);
}

}  // namespace

// On failure `container_name` keeps its old content; an empty target is accepted and gets the name
// without the core suffix.
ResultPair check_target_framework(std::string const& target_framework, std::string& container_name) {
    if (target_framework.empty()) {
        container_name = kContainerName;
        return {};
    }
    if (!is_dotnet_target(target_framework)) {
        Log(Severity::Error, kLogInvalidTarget, kServerDomain) << target_framework;
        return ResultPair(ErrorValue::EXTENSION_CONFIG, target_framework);
    }
    container_name = kContainerName;
    if (is_dotnet_core_target(target_framework)) container_name += kCoreSuffix;
    return {};
}

// For 0x0200 the long form is "00000200"; dropping four digits leaves "0200", and the result is
// "0x0200".
std::string to_hex_string16(uint16_t value) {
    // The eight-digit form's last four digits, behind the prefix.
    return "0x" + Strings::to_hex_string(value, false, true, false).substr(4);
}

// `x86` is only ever set to true here, so the caller must initialise it to false.
ResultPair check_assembly_image(std::string const& assembly_path, bool target_framework_empty, bool& x86) {
    PeImageFacts facts;
    int error = 0;
    bool read = false;
    {
        // The lock covers just the file read; `facts` and `error` are local, so the evaluation
        // below needs none.
        std::lock_guard const lock(image_mutex());
        read = read_pe_image(assembly_path, facts, error);
    }
    if (!read) {
        return ResultPair(ErrorValue::EXTENSION_LOAD,
                          kLoadingImage + assembly_path + kLoadingFailed +
                              Strings::to_hex_string(static_cast<uint32_t>(error), true, true, true));
    }
    switch (facts.machine) {
    case kMachineX86:
        // This bit is tested before the 32-bit one, so it wins when both are set: 0x0122 returns
        // here with `x86` untouched, while 0x0102 goes on and sets it.
        if ((facts.characteristics & kLargeAddressAware) != 0) return {};
        if ((facts.characteristics & k32BitMachine) != 0) {
            // Without a target framework a 32-bit image is refused instead of being marked as x86.
            if (target_framework_empty) return ResultPair(ErrorValue::EXTENSION_LOAD, kLegacy32Bit + facts.module_name);
            x86 = true;
            return {};
        }
        return ResultPair(ErrorValue::EXTENSION_LOAD,
                          kUnknownCharacteristics + Strings::to_hex_string(facts.characteristics, true, true, true));
    case kMachineX64: return {};
    default: return ResultPair(ErrorValue::EXTENSION_LOAD, kUnknownMachine + to_hex_string16(facts.machine));
    }
}

RuntimeChecks& RuntimeChecks::process_wide() {
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static RuntimeChecks* const checks =
        new RuntimeChecks(Lists{installed_core_runtimes, installed_desktop_runtimes, installed_frameworks});
    return *checks;
}

RuntimeChecks::RuntimeChecks(Lists lists) : lists_(std::move(lists)) {}

// Does the lookup once per family, core or framework, each under its own mutex. A concurrent
// caller for the same family waits, and so returns with the flags settled.
void RuntimeChecks::check_minimum(std::string const& container_name, Diagnostic const& diagnostic) {
    if (ends_with(container_name, kCoreSuffix)) {
        diagnostic("ExtensionProcessDotnet::check minimum required .NET Core Runtime");
        std::lock_guard const lock(core_mutex_);
        if (!core_check_pending_) return;
        if (any_reaches(lists_.core(), kCoreMinimum)) {
            // Stored atomically because `report_missing` loads the flag without taking the mutex.
            core_runtime_found_.store(true);
        } else if (!core_runtime_found_.load()) {
            warn_missing("Runtime", kCoreMinimum);
        }
        diagnostic("ExtensionProcessDotnet::check minimum required .NET Core Desktop Runtime");
        if (any_reaches(lists_.desktop(), kCoreMinimum)) {
            desktop_runtime_found_.store(true);
        } else if (!desktop_runtime_found_.load()) {
            warn_missing("Desktop Runtime", kCoreMinimum);
        }
        // Cleared last, so if a lookup throws, the next call repeats the check.
        core_check_pending_ = false;
        return;
    }
    diagnostic("ExtensionProcessDotnet::check minimum required .NET Framework");
    std::lock_guard const lock(framework_mutex_);
    if (!framework_check_pending_) return;
    if (any_reaches(lists_.frameworks(), kFrameworkMinimum)) {
        framework_found_.store(true);
    } else if (!framework_found_.load()) {
        warn_missing("Framework", kFrameworkMinimum);
    }
    framework_check_pending_ = false;
}

void RuntimeChecks::report_missing(std::string const& container_name, std::string const& domain_name) const {
    // `rfind` from position 0 can match only at the start, making this a prefix test; other
    // containers are not reported on.
    if (container_name.rfind(kContainerName, 0) != 0) return;
    if (ends_with(container_name, kCoreSuffix)) {
        if (!core_runtime_found_.load()) log_missing(domain_name, "Core Runtime", kCoreMinimum);
        if (!desktop_runtime_found_.load()) log_missing(domain_name, "Core Desktop Runtime", kCoreMinimum);
        return;
    }
    if (!framework_found_.load()) log_missing(domain_name, "Framework", kFrameworkMinimum);
}

}  // namespace Dotnet

void ExtensionProcessDotnet::check_minimum_runtimes() {
    // Capturing `this` is fine because the callback is used only during the call and not kept by
    // the shared object.
    Dotnet::RuntimeChecks::process_wide().check_minimum(container_name(),
                                                        [this](std::string const& label) { log_diagnostics(label); });
}

void ExtensionProcessDotnet::report_missing_framework() {
    Dotnet::RuntimeChecks::process_wide().report_missing(container_name(), domain_name());
}

}  // namespace OrvixSrv
