/*
 * Housekeeping for the server's data directory: it names backups, removes what a factory reset
 * must clear, and derives an identifier from the working directory. The reset goes through
 * extension folders, logger database files and run directories in turn. An item that cannot be
 * removed does not stop it; the remaining ones are still tried and the failure is reported at the
 * end.
 */
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/hex_pair.h"
#include "Helper/path_text.h"
#include "Helper/ssl/digests.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "Helper/uuid.h"
#include "OrvixSrv/Time.h"

namespace OrvixSrv::File {

namespace {

// Directories only, one level.
constexpr uint32_t kListSubdirectories = kListDirectories | kListNoFiles;
constexpr char kConfigExtension[] = "Config.json";
constexpr char kSchemaExtension[] = "Schema.json";
constexpr char const* kLibraryExtensions[] = {"dll", "so"};
constexpr char const* kLoggerFiles[] = {"logger.db", "logger.db-wal", "logger.db-journal"};
constexpr char const* kRunDirectories[] = {"historize", "www"};

bool holds_file_with_extension(std::string const& directory, char const* extension) {
    std::vector<std::string> names;
    list_directory(names, directory, extension, 0, true);
    return !names.empty();
}

// Demanding a configuration file, a schema file and a library together keeps the reset from
// deleting unrelated folders. Either library extension will do, whatever the system.
bool is_extension_folder(std::string const& directory) {
    if (!holds_file_with_extension(directory, kConfigExtension) ||
        !holds_file_with_extension(directory, kSchemaExtension)) {
        return false;
    }
    for (char const* extension : kLibraryExtensions) {
        if (holds_file_with_extension(directory, extension)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string backup_name() {
    std::string time = Time::timestamp_to_iso8601(Timestamp::now().nanoseconds());
    // Windows does not allow colons in file names.
    Strings::replace_char(time, ':', '_');
    return kBackupPrefix + time;
}

ErrorValue factory_reset_cleanup(std::string const& directory, std::vector<std::string> const& keep) {
    ErrorValue result = ErrorValue::SUCCESS;

    std::vector<std::string> folders;
    list_directory(folders, directory, kAnyExtension, kListSubdirectories, true);
    for (std::string const& folder : folders) {
        bool kept = false;
        for (std::string const& path : keep) {
            // The comparison is on the exact text, so `keep` must spell paths the way
            // list_directory returns them. It protects only these folders, not the logger files or
            // run directories below.
            kept = kept || path == folder;
        }
        if (!kept && is_extension_folder(folder) && !remove_directory(folder, 0)) {
            result = ErrorValue::INSUFFICIENT_ACCESS;
        }
    }
    for (char const* name : kLoggerFiles) {
        std::string const path = combine(directory, name);
        // Checked first so that a file that is already absent does not count as a failure.
        if (is_file(path) && !delete_file(path, 0)) {
            result = ErrorValue::INSUFFICIENT_ACCESS;
        }
    }
    for (char const* name : kRunDirectories) {
        std::string const path = combine(directory, name);
        if (is_directory(path) && !remove_directory(path, 0)) {
            result = ErrorValue::INSUFFICIENT_ACCESS;
        }
    }
    return result;
}

}  // namespace OrvixSrv::File

namespace OrvixSrv {

std::string working_directory_uuid() {
    std::string const digest = SSL::sha256_hex_of(File::current_directory());
    std::vector<uint8_t> bytes(16);
    // Two hex digits make one byte, so the 16 bytes take the first 32 of the 64 digits of the
    // digest; the last round reads digits 30 and 31. A shorter digest leaves the remaining bytes
    // zero.
    for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < digest.size(); ++i) {
        decode_hex_pair(digest[2 * i], digest[2 * i + 1], bytes[i]);
    }
    return Uuid::to_string(Uuid::from_bytes(bytes, true), false);
}

}  // namespace OrvixSrv
