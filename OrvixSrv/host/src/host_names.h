#pragma once

// Names that more than one part of the host uses: configuration keys, the user management's domain, and the
// locale, hint and command of the event subscriptions.

namespace OrvixSrv {

inline constexpr char kExtensionsKey[] = "EXTENSIONS";
inline constexpr char kUserManagement[] = "OrvixUserManagement";
inline constexpr char kEnglish[] = "en";
inline constexpr char kConfigurationHint[] = "CONFIGURATION_HINT";
inline constexpr char kSubscribeEvents[] = "SubscribeEvents";

}  // namespace OrvixSrv
