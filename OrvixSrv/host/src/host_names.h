#pragma once

// Names that more than one part of the host uses: the user management's administrator, and the
// locale, hint and command of the event subscriptions. Server configuration keys live in the configuration's
// server_config_keys.h, the user management's domain name in the helper's user_names.h.

#include "Helper/user_names.h"

namespace OrvixSrv {

// The user management's built-in administrator, whose first password the host sets.
inline constexpr char kSystemAdministrator[] = "__SystemAdministrator";
// The user management's command that sets it.
inline constexpr char kFirstPasswordCommand[] = "OrvixUserManagement.AddUser";
inline constexpr char kEnglish[] = "en";
inline constexpr char kConfigurationHint[] = "CONFIGURATION_HINT";
inline constexpr char kSubscribeEvents[] = "SubscribeEvents";

}  // namespace OrvixSrv
