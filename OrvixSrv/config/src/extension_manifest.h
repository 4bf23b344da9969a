#pragma once

// Readers of an extension's manifest as it lies in its domain record, and the load of the manifest into the
// record. Readers never fail: a missing manifest, or a member of another type, gives the default.

#include <string>

#include "OrvixSrv/ResultPair.h"
#include "config/domain_data.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// The identity of an extension without a "guid" of its own.
inline constexpr char kEmptyExtensionGuid[] = "00000000-0000-0000-0000-000000000000";
// The configuration version of an extension without a "configVersion".
inline constexpr char kDefaultConfigVersion[] = "0.0.0.0";

// The member when the manifest is an object and the member is a text; `fallback` otherwise.
std::string manifest_string(DomainData const& data, char const* key, char const* fallback);
std::string extension_guid(DomainData const& data);
std::string dotnet_target_framework(DomainData const& data);
std::string dotnet_target_framework_version(DomainData const& data);

// Loads the manifest of the record's extension from its configured directory, checked against the settings
// schema of `server_directory`. The caller holds the record's mutex.
ResultPair load_domain_manifest(DomainData& data, JsonSchemaStorage& store, std::string const& server_directory,
                                ExtensionDirectoryResolver const& resolve = {});

}  // namespace OrvixSrv
