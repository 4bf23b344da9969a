#pragma once

// The configuration hints: advisory alarms of the server domain that tell the operator about risky or
// unusual settings. A hint's code is its alarm's id; its name is the alarm's name (ConfigHandler::hint_name).
// Code 4 names no hint.

#include <cstdint>

namespace OrvixSrv {

enum class ConfigurationHint : int32_t {
    NoActiveClientCert = 1,
    ActiveLockoutProtection = 2,
    UsergroupIsAdmin = 3,
    NoValidAuthExtension = 5,
    WebserverDiagnosticsLogged = 6,
    DiagnosticsLogged = 7,
    FdescfsNotEnabled = 8,
    ConfigOverwriteUsed = 9,
    RequireAuthRemote = 10,
    HttpsRemote = 11,
    EndpointsOverwritten = 12,
    AutoLoginConfigAccess = 13,
    EndpointNotStarted = 14,
};

}  // namespace OrvixSrv
