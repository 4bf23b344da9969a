#pragma once

// Keys of the server domain's configuration, and names of server events, that more than one file of the
// configuration reads or writes.
// The USERGROUPUSERS key itself is auth's kUserGroupUsers (user_settings.h).

namespace OrvixSrv {

inline constexpr char kCertificateExpiration[] = "CERTIFICATEEXPIRATION";
inline constexpr char kConfigurationsKey[] = "CONFIGURATIONS";
inline constexpr char kEndpoints[] = "ENDPOINTS";
inline constexpr char kExtensionsKey[] = "EXTENSIONS";
inline constexpr char kSessionStorage[] = "SESSIONSTORAGE";
inline constexpr char kSymbolsKey[] = "SYMBOLS";
inline constexpr char kUserGroups[] = "USERGROUPS";
inline constexpr char kUserGroupUsersGroups[] = "USERGROUPUSERS_GROUPS";
inline constexpr char kRequireAuthKey[] = "REQUIREAUTH";
inline constexpr char kAutoLoginUserKey[] = "AUTO_LOGINUSER";
inline constexpr char kUploadTimeoutKey[] = "UPLOADTIMEOUT";
inline constexpr char kDiagnosticsDomainsKey[] = "DIAGNOSTICS_DOMAINS";
inline constexpr char kDisabledHintsKey[] = "DISABLED_CONFIGURATION_HINTS";

// The server's own configuration symbol, and the built-in group whose members may do everything.
inline constexpr char kServerConfigSymbol[] = "OrvixSrv.Config";
inline constexpr char kAdministratorsGroup[] = "__SystemAdministrators";

// The message that announces an initialised domain; the handler learns from it that the user management is up.
inline constexpr char kDomainInitialized[] = "DOMAIN_INITIALIZED";

}  // namespace OrvixSrv
