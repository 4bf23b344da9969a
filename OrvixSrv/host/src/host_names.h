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
// Why a client cannot set it once the window after the start is over (RESTART_REQUIRED), and what still can.
inline constexpr char kRestartRequiredText[] =
    "The built-in administrator has no password, and the 300 seconds after the start in which it may be set are "
    "over: restart the server and open /Login within 300 seconds, or stop the server and run it once with "
    "--initializeAdminPassword";
inline constexpr char kEnglish[] = "en";
inline constexpr char kConfigurationHint[] = "CONFIGURATION_HINT";
inline constexpr char kSubscribeEvents[] = "SubscribeEvents";

}  // namespace OrvixSrv
