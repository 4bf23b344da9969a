#pragma once

// Keys of the server domain's configuration that more than one file of the configuration reads or writes.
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

}  // namespace OrvixSrv
