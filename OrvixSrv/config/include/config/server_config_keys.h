#pragma once

// Keys of the server domain's configuration, and names of server events, that more than one file of the
// configuration reads or writes.
// The keys the web server and the shell read as well (USERGROUPUSERS, REQUIREAUTH, AUTO_LOGINUSER,
// DEFAULTAUTHEXTENSION) and the user management's domain name are the helper's (user_names.h).

#include "Helper/user_names.h"

namespace OrvixSrv {

inline constexpr char kCertificateExpiration[] = "CERTIFICATEEXPIRATION";
inline constexpr char kConfigurationsKey[] = "CONFIGURATIONS";
inline constexpr char kEndpoints[] = "ENDPOINTS";
inline constexpr char kExtensionsKey[] = "EXTENSIONS";
inline constexpr char kSessionStorage[] = "SESSIONSTORAGE";
inline constexpr char kSymbolsKey[] = "SYMBOLS";
inline constexpr char kUserGroups[] = "USERGROUPS";
inline constexpr char kUserGroupUsersGroups[] = "USERGROUPUSERS_GROUPS";
inline constexpr char kUploadTimeoutKey[] = "UPLOADTIMEOUT";
inline constexpr char kDiagnosticsDomainsKey[] = "DIAGNOSTICS_DOMAINS";
inline constexpr char kDisabledHintsKey[] = "DISABLED_CONFIGURATION_HINTS";

// The server's own configuration symbol, and the built-in group whose members may do everything.
inline constexpr char kServerConfigSymbol[] = "OrvixSrv.Config";
inline constexpr char kAdministratorsGroup[] = "__SystemAdministrators";
// The built-in groups of guests, and of the users an authentication extension adds.
inline constexpr char kGuestsGroup[] = "__SystemGuests";
inline constexpr char kUsersGroup[] = "__SystemUsers";

// The message that announces an initialised domain; the handler learns from it that the user management is up.
inline constexpr char kDomainInitialized[] = "DOMAIN_INITIALIZED";
// Raised by a script extension container whose files changed: its payload names the domain to load again.
inline constexpr char kReloadDomainEvent[] = "RELOAD_DOMAIN";

}  // namespace OrvixSrv
