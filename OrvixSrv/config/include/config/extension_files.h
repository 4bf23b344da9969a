#pragma once

// The two files an extension domain brings beside its library: its manifest (NAME + ".Config.json"),
// checked against the settings schema that lies in the server's own directory, and its language files
// (a name followed by ".Language." in a directory).

#include <string>
#include <vector>

#include "Helper/file_buffer.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

using File::FileContent;

// The manifest file's name after NAME, and the schema every manifest is checked against.
inline constexpr char kManifestFileSuffix[] = ".Config.json";
inline constexpr char kExtensionSettingsSchemaFile[] = "ExtensionSettings.Schema.json";
// What follows the extension or domain name in the name of a language file.
inline constexpr char kLanguageFileInfix[] = ".Language.";

// Reads NAME + ".Config.json" of the extension's directory into `manifest` and validates it against
// "ExtensionSettings.Schema.json" of the server's directory, compiled anew for the call. The first failure
// of reading (FILE_NOT_FOUND, INSUFFICIENT_ACCESS, FILE_IN_USE or FILESYSTEM with the path), parsing (the
// parser's code; NAME as text when the parser gave none), schema compilation and validation is returned;
// `manifest` keeps whatever the parser produced.
ResultPair read_extension_manifest(JsonSchemaStorage& store, Value& manifest, std::string const& name,
                                   std::string const& server_directory, std::string const& extension_directory);

// Appends the directory's files whose names begin with the extension name or the domain name followed by
// ".Language.", in byte order of their paths, each read whole and each at most once. A directory that
// cannot be listed gives nothing; files that cannot be read or are empty are left out.
void find_language_files(std::vector<FileContent>& files, std::string const& directory, std::string const& domain,
                         std::string const& extension);

}  // namespace OrvixSrv
