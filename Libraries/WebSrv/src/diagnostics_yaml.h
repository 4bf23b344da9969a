#pragma once

// What the diagnostics texts of messages and connections write alike.

namespace OrvixWebSrv {

// Values of the diagnostics texts stand this far in, unless a text nests them deeper.
inline constexpr unsigned kYamlIndent = 2;

inline char const* yaml_bool(bool value) { return value ? "true" : "false"; }

}  // namespace OrvixWebSrv
