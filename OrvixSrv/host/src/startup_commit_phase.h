#pragma once

// The order in which the start-up commits the stored configuration of the server: every top-level key of
// the stored change set falls into one phase, and the phases are committed in ascending order, so that the
// symbols of the domains come before the extensions that use them, the extensions that start first come
// before everything else, the endpoints come once the extensions are there, and the device extension last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

enum class StartupCommitPhase : uint8_t {
    // The default event extension's entry; the storage loading has loaded it already.
    DefaultEventExtension = 0,
    DomainSymbols = 1,
    // Extensions of STARTUPTYPE 0.
    EarlyExtensions = 2,
    Other = 3,
    // Extensions of any other STARTUPTYPE than 0 and 2.
    Extensions = 4,
    // The web servers start; the host is running from here.
    Endpoints = 5,
    // Extensions of STARTUPTYPE 2.
    LateExtensions = 6,
    DeviceExtension = 7,
};

// The extension entry of the device extension, committed after every other key.
inline constexpr char kDeviceExtensionName[] = "PYX";

struct StartupKeyPhase {
    // None: the key is not committed.
    std::optional<StartupCommitPhase> phase;
    // An EXTENSIONS key that names an extension EXTENSIONS does not hold: the start fails with this name.
    std::optional<std::string> unknown_extension;
};

// The phase of one stored key. `extensions` is the server's EXTENSIONS value (a map), `default_event` the
// name of the default event extension. A one-shot run commits no extension, endpoint, key or certificate.
StartupKeyPhase startup_commit_phase(std::string_view key, bool one_shot, ConstValueRef extensions,
                                     std::string_view default_event);

}  // namespace OrvixSrv
