#pragma once

// The fixed names every part of the server agrees on, defined here once so that no two headers can bring in
// two definitions of the same name.

namespace OrvixSrv {

// The domain of the server itself: its configuration, its commands and its own log entries.
inline constexpr char kServerDomain[] = "OrvixSrv";

// The configuration in force in every domain; named configurations live beside it.
inline constexpr char kDefaultConfiguration[] = "default";

}  // namespace OrvixSrv
