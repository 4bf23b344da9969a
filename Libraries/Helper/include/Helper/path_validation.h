#pragma once

// The server's rules for file names and paths that it accepts from clients and projects, checked before it
// creates, names or stores files on their behalf. The name rules are stricter than Linux needs (no control
// characters, none of < > : " / \ | * ?, no leading or trailing blank, no trailing dot) so that projects
// stay portable to systems that forbid those names. Pure text tests; any thread may call them.
//
// Paths follow the separators of path_text.h: '/' always separates, and in a relative path '\' separates
// too; in an absolute path a '\' is a forbidden character of a name.

#include <string_view>

namespace OrvixSrv::File {

// Not empty, no leading or trailing blank, none of the forbidden characters (NUL and 0x01-0x1F included),
// and no trailing '.' unless the name is "." or "..". With `strict` every character must also be one of
// - . _ 0-9 A-Z a-z.
bool is_valid_name(std::string_view name, bool strict = false);
// Not empty, not "." or "..", and none of * ? < > ". Guards look-ups by name on disk.
bool is_plain_name(std::string_view name);
// The root "/" alone is valid, and so is ""; otherwise every component after the root must pass
// `is_valid_name`, so a doubled separator in the middle is invalid; one trailing separator is allowed.
bool is_valid_path(std::string_view path, bool strict = false);
// A whole path as configuration values hold it: "" is valid; otherwise a leading separator (the root) and
// one trailing separator are allowed, any other empty component is not, and every component must pass
// `is_valid_name`. Drive, server and device forms do not exist on Linux and fail on their ':' or their
// empty components.
bool is_valid_full_path(std::string_view path, bool strict = false);
// The root of the file system, "/" (or "\", its client spelling), and nothing else: the one directory that
// stands for a whole volume.
bool is_drive_root(std::string_view path);
// 8.3 short names do not exist on Linux: both answer as for names that are not one, false.
bool has_short_name_component(std::string_view path);
bool is_short_name(std::string_view component);

}  // namespace OrvixSrv::File
