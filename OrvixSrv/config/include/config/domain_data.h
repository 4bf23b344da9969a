#pragma once

// The record a configured domain is built from: its EXTENSIONS entry, its manifest, its name, its last load
// result and its policies; and the readers of an EXTENSIONS entry.

#include <cstdint>
#include <functional>
#include <string>

#include "Helper/mutex.h"
#include "Helper/server_names.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// Bits of `DomainData::policies`, taken from the manifest.
enum DomainPolicy : uint32_t {
    kPolicyStrictPropertyValidation = 1,
    kPolicyStrictConfigListenerFilter = 2,
    kPolicyHideDomainOnLoginPage = 4,
};

// Resolves an extension's directory from its NAME, its domain name and its configured PATH. The host owns
// that resolution (its extension directories may move an extension); an empty answer, or no resolver at
// all, means that PATH is taken as it stands.
using ExtensionDirectoryResolver =
    std::function<std::string(std::string const& name, std::string const& domain, std::string const& path)>;

struct GuardedDomainData;

struct DomainData {
    // Null values and an empty name.
    DomainData() = default;
    // The entry under its name, a null manifest, a success load result and no policies.
    DomainData(std::string name, Value entry);

    // The directory as configured: resolved by `resolve`, else PATH, without one trailing '\'.
    std::string configured_directory(ExtensionDirectoryResolver const& resolve = {}) const;

    // ---- The manifest (extension_manifest.cpp)

    // Reads NAME + ".Config.json" of the extension's directory into `manifest`, checked against the settings
    // schema of the server's directory, normalises its symbols and takes its policies; the last two run
    // whatever the read gave. The read's result.
    ResultPair load_manifest(JsonSchemaStorage& store, std::string const& server_directory,
                             std::string const& extension_directory);
    // Every symbol definition with a write schema carries it as "writeValue" of its read schema, the form in
    // which the schema engine takes a separate write schema.
    void normalize_symbols();
    // A copy of the manifest's member when the manifest is an object and the member is set; Null otherwise.
    Value manifest_value(char const* key) const;
    // A copy of the manifest's entry of the symbol, taken under the record's mutex: Null when the manifest has
    // no "symbols" object or that object lacks the name. The symbol mapping reads a function's "readValue"
    // and "writeValue" from it without copying the whole manifest.
    static Value manifest_symbol(GuardedDomainData const& guarded, std::string const& symbol);
    // "configVersion", "0.0.0.0" unless it is a text.
    std::string config_version() const;
    std::string dotnet_configuration() const;
    // "fileExtensions" when it is a vector; unbound otherwise.
    ConstValueRef file_extensions() const;

    // The domain's entry of the server configuration key EXTENSIONS.
    Value entry;
    // Null until the manifest has been loaded.
    Value manifest;
    // The key of the entry under EXTENSIONS; never changes after construction.
    std::string domain;
    // The domain has no schema file, so no configuration is read for it.
    bool no_schema = false;
    // The error of the last failing initialisation; a later success does not reset it.
    ResultPair load_result;
    uint32_t policies = 0;
};

// A `DomainData` behind the mutex that guards every field of it. The host builds one for a domain it is about
// to create, and every configured domain object keeps its own copy this way.
struct GuardedDomainData {
    GuardedDomainData() = default;
    GuardedDomainData(std::string name, Value entry) : data(std::move(name), std::move(entry)) {}
    GuardedDomainData(GuardedDomainData const&) = delete;
    GuardedDomainData& operator=(GuardedDomainData const&) = delete;

    mutable Mutex mutex;
    DomainData data GUARDED_BY(mutex);
};

// Readers of an EXTENSIONS entry. Absent members read as empty texts, false and 0. The texts point into the
// entry and stay valid while it is not written.
char const* extension_entry_name(ConstValueRef entry) noexcept;
char const* extension_entry_path(ConstValueRef entry) noexcept;
bool extension_is_enabled(ConstValueRef entry) noexcept;
bool extension_is_required(ConstValueRef entry) noexcept;
// extension_is_required of the entry a domain's record holds, read under the record's mutex.
bool extension_is_required_locked(GuardedDomainData const& data) EXCLUDES(data.mutex);
// PROCESSID, given to a .NET extension process.
int32_t extension_process_id(ConstValueRef entry) noexcept;
// METADATA/migrationVersion.
std::string extension_migration_version(ConstValueRef entry);

// `DomainData::configured_directory` made absolute.
std::string extension_directory(DomainData const& data, ExtensionDirectoryResolver const& resolve = {});
// The directory an EXTENSIONS entry names (its PATH without one trailing '\'), made absolute against the
// working directory when it is relative.
std::string extension_directory(ConstValueRef entry);

// A file of the extension in its directory: `file` when given; for the server's own entry its program
// file; else prefix + NAME + suffix.
std::string extension_binary_path(DomainData const& data, std::string const& file, std::string const& prefix,
                                  std::string const& suffix, ExtensionDirectoryResolver const& resolve = {});

// SUCCESS when every environment-variable reference in the path names a defined variable; else
// EXTENSION_LOAD with a text naming the path and the first reference that does not.
ResultPair check_extension_path(std::string const& path);

// Whether NAME is one of the extensions the server knows as its maker's own (case-sensitive). Such an
// extension is not reloaded when its domain asks for a reload.
bool is_builtin_extension(ConstValueRef entry) noexcept;

}  // namespace OrvixSrv
