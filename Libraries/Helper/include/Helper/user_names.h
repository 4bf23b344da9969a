#pragma once

// The rule that turns a user name into (authentication domain, name), and the configuration keys it and the
// web server's settings read. The web server splits the names of its connections' users with it, and the
// session rules of the authentication library build on it.

#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrv/Host.h"

namespace OrvixSrv {

// Configuration keys of the server's "default" configuration that the web server, the configuration and the
// shell read.
inline constexpr char kUserGroupUsers[] = "USERGROUPUSERS";
inline constexpr char kDefaultAuthExtensionKey[] = "DEFAULTAUTHEXTENSION";
inline constexpr char kRequireAuthKey[] = "REQUIREAUTH";
inline constexpr char kAutoLoginUserKey[] = "AUTO_LOGINUSER";

// The user management extension's domain: the authentication domain of the built-in accounts and of guests.
inline constexpr char kUserManagementDomain[] = "OrvixUserManagement";

// (auth domain, name). "domain::name[::...]" gives its first two pieces; a name without "::" belongs to
// "OrvixSrv", and "OrvixSrv" (given or defaulted) stands for the configured DEFAULTAUTHEXTENSION.
std::pair<std::string, std::string> split_user_name(IOrvixSrvExtHost& host, std::string_view user);

}  // namespace OrvixSrv
