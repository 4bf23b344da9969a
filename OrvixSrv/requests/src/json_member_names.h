#pragma once

// Member names of the JSON request protocol that both the protocol and the command form read and write.

namespace OrvixSrv {

inline constexpr char kCustomerData[] = "customerData";
inline constexpr char kError[] = "error";
inline constexpr char kCode[] = "code";
inline constexpr char kMessage[] = "message";
inline constexpr char kReason[] = "reason";
inline constexpr char kDomain[] = "domain";
inline constexpr char kCommands[] = "commands";
inline constexpr char kName[] = "name";

}  // namespace OrvixSrv
