#include "config/domain_data.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "Helper/environment.h"
#include "Helper/path_text.h"
#include "Helper/string_helper.h"

namespace OrvixSrv {

namespace {

// Members of an EXTENSIONS entry.
constexpr char kKeyName[] = "NAME";
constexpr char kKeyPath[] = "PATH";
constexpr char kKeyEnabled[] = "ENABLED";
constexpr char kKeyRequired[] = "REQUIRED";
constexpr char kKeyProcessId[] = "PROCESSID";
constexpr char kKeyMetadata[] = "METADATA";
constexpr char kKeyMigrationVersion[] = "migrationVersion";

// The program file that stands for the server's own entry.
constexpr char kServerProgramFile[] = "OrvixSrv.exe";

// The configured directory is written for a system where '\' separates; one trailing separator is dropped.
constexpr char kTrailingSeparator[] = "\\";

constexpr std::string_view kPathCheckPrefix = "The extension path '";
constexpr std::string_view kPathCheckMiddle = "' contains '";
constexpr std::string_view kPathCheckSuffix = "', which is no reference to a defined environment variable.";

// The server itself and the extensions delivered with it. The maker's other extensions are not named here:
// no name is listed that nobody has given, since a listed name keeps a domain from being reloaded.
constexpr std::array<std::string_view, 7> kBuiltinExtensions = {
    kServerDomain,         "OrvixSqliteStorage", "OrvixTextStorage", "OrvixSqliteLogger",
    "OrvixUserManagement", "OrvixPyx",           "OrvixLua",
};

// PATH as the entry gives it, without one trailing separator.
std::string trimmed_path(std::string directory) {
    Strings::remove_suffix(directory, kTrailingSeparator);
    return directory;
}

}  // namespace

DomainData::DomainData(std::string name, Value entry) : entry(std::move(entry)), domain(std::move(name)) {}

std::string DomainData::configured_directory(ExtensionDirectoryResolver const& resolve) const {
    std::string const path = extension_entry_path(entry);
    std::string directory;
    if (resolve) directory = resolve(extension_entry_name(entry), domain, path);
    if (directory.empty()) directory = path;
    return trimmed_path(std::move(directory));
}

char const* extension_entry_name(ConstValueRef entry) noexcept { return entry[kKeyName].get_string(); }

char const* extension_entry_path(ConstValueRef entry) noexcept { return entry[kKeyPath].get_string(); }

bool extension_is_enabled(ConstValueRef entry) noexcept { return entry[kKeyEnabled].get_bool(); }

bool extension_is_required(ConstValueRef entry) noexcept { return entry[kKeyRequired].get_bool(); }

bool extension_is_required_locked(GuardedDomainData const& data) {
    MutexLock const lock(data.mutex);
    return extension_is_required(ConstValueRef(data.data.entry));
}

int32_t extension_process_id(ConstValueRef entry) noexcept { return entry[kKeyProcessId].get_int32(); }

std::string extension_migration_version(ConstValueRef entry) {
    return entry[kKeyMetadata][kKeyMigrationVersion].get_string();
}

std::string extension_directory(DomainData const& data, ExtensionDirectoryResolver const& resolve) {
    return File::make_absolute(data.configured_directory(resolve));
}

std::string extension_directory(ConstValueRef entry) {
    return File::make_absolute(trimmed_path(extension_entry_path(entry)));
}

std::string extension_binary_path(DomainData const& data, std::string const& file, std::string const& prefix,
                                  std::string const& suffix, ExtensionDirectoryResolver const& resolve) {
    std::string const directory = extension_directory(data, resolve);
    if (!file.empty()) return File::combine(directory, file);
    std::string_view const name = extension_entry_name(data.entry);
    if (name == kServerDomain) return File::combine(directory, kServerProgramFile);
    return File::combine(directory, prefix + std::string(name) + suffix);
}

ResultPair check_extension_path(std::string const& path) {
    // Only the verdict counts: the expanded copy is dropped, the loader expands the path again when it uses it.
    std::string expanded = path;
    std::string reference;
    if (Environment::expand_references(expanded, &reference)) return {};
    std::string text;
    text.reserve(kPathCheckPrefix.size() + path.size() + kPathCheckMiddle.size() + reference.size() +
                 kPathCheckSuffix.size());
    text.append(kPathCheckPrefix).append(path).append(kPathCheckMiddle).append(reference).append(kPathCheckSuffix);
    return {ErrorValue::EXTENSION_LOAD, text};
}

bool is_builtin_extension(ConstValueRef entry) noexcept {
    std::string_view const name = extension_entry_name(entry);
    return std::find(kBuiltinExtensions.begin(), kBuiltinExtensions.end(), name) != kBuiltinExtensions.end();
}

}  // namespace OrvixSrv
