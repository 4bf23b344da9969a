#pragma once

// Where the server keeps its files: the directory of the running program, the machine-wide data directory,
// the per-user data directory of the tray and the service manager, the name of configuration backups, the
// identifier that discovery derives from the working directory, and the clean-up step of the factory
// reset. Failures to find a directory are an empty text; nothing here throws.
//
// Both data directories can be moved by an environment variable (tests and side-by-side installations use
// this): a non-empty value is taken as the directory, as it stands.

#include <string>
#include <vector>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv::File {

// Moves the machine-wide data directory; unset, it is `kMachineDataBase` with the product folders.
inline constexpr char const kMachineDataDirVariable[] = "ORVIX_MACHINE_DATA_DIR";
// Moves the per-user data directory; unset, it lies in XDG_DATA_HOME (default "~/.local/share").
inline constexpr char const kUserDataDirVariable[] = "ORVIX_USER_DATA_DIR";

inline constexpr char const kMachineDataBase[] = "/var/lib";
inline constexpr char const kVendorFolder[] = "Larkwell";
inline constexpr char const kMachineProductFolder[] = "RK4410 Velmar 3 HMI Server";
inline constexpr char const kUserProductFolder[] = "RK4410-HMI-Server";

inline constexpr char const kBackupPrefix[] = "backup_";

// The directory of the program file (from /proc/self/exe) with a trailing '/'; "" when it cannot be read.
// Found once and cached for the whole process; safe from any thread.
std::string application_directory();

// "/var/lib/Larkwell/RK4410 Velmar 3 HMI Server" or the moved directory, without a trailing separator.
// The directory is not created here.
std::string machine_data_directory();

// The per-user data directory, created (missing levels with mode 0700) and returned without a trailing
// separator: the moved directory, else XDG_DATA_HOME or "~/.local/share" (home from HOME, else the account
// database) with "Larkwell/RK4410-HMI-Server". When none of those can be made, a private directory in the
// temporary directory ("orvix-<uid>", mode 0700, owned by this user) is used; the shared temporary
// directory itself never is, since anyone may write there. "" when even that is not safe to use.
std::string user_data_directory();

// "backup_" and the current time in ISO 8601 with every ':' as '_' («backup_2025-03-04T10_20_30.1234567Z»).
std::string backup_name();

// Removes what a project run added to `directory`: installed extension folders (a subdirectory holding
// directly a "*.Config.json", a "*.Schema.json" and a "*.dll" or "*.so" file) that are not in `keep` (full
// paths, compared byte for byte), "logger.db" with its "-wal" and "-journal" files, and the "historize"
// and "www" directories. Every step runs; any failed removal makes the result INSUFFICIENT_ACCESS.
ErrorValue factory_reset_cleanup(std::string const& directory, std::vector<std::string> const& keep);

}  // namespace OrvixSrv::File

namespace OrvixSrv {

// A UUID (upper-case, without braces) made from the SHA-256 digest of the working directory's path, so the
// server keeps one identifier for every start in the same working directory.
std::string working_directory_uuid();

}  // namespace OrvixSrv
