/*
 * Reads an extension's JSON manifest and finds its language files. The manifest is loaded, parsed,
 * checked for its keys and validated against a schema from the server's directory, and the first
 * step that fails ends the sequence with its result. Language files are picked by the start of
 * their path, and those that cannot be loaded or are empty are left out without an error.
 */
#include "config/extension_files.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Helper/directory.h"
#include "Helper/json_text.h"
#include "Helper/path_text.h"
#include "Helper/schema_documents.h"
#include "config/server_config_keys.h"
#include "objects/json_schema.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

// A manifest is read as a request payload is: trailing zero bytes do not count, and every key at every
// depth must obey the key rules.
constexpr uint32_t kManifestKeyCheck = kJsonCheckKeys;

// Returns a shorter view of the same bytes, so the buffer must outlive it. A zero byte between
// other characters stays for the parser to judge.
std::string_view without_trailing_nuls(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

ResultPair parse_manifest(std::string_view bytes, Value& manifest, std::string const& source) {
    // This test comes before the zero bytes are dropped, so a file of nothing but zero bytes goes
    // on to the parser as an empty text.
    if (bytes.empty()) return ResultPair(ErrorValue::SYNTAX);
    std::string_view const text = without_trailing_nuls(bytes);
    ResultPair parsed = Json::parse_buffer_into(text.data(), text.size(), manifest, source);
    if (parsed.result() != ErrorValue::SUCCESS) return parsed;
    ResultPair checked;
    check_json_keys(checked, manifest, kManifestKeyCheck, {}, false);
    return checked;
}

}  // namespace

ResultPair read_extension_manifest(JsonSchemaStorage& store, Value& manifest, std::string const& name,
                                   std::string const& server_directory, std::string const& extension_directory) {
    std::string const path = File::combine(extension_directory, name + kManifestFileSuffix);
    File::BinaryManaged content;
    // Binary mode: no zero byte is added, so an empty file reads as an empty text and fails to parse.
    content.set_binary(1);
    if (ResultPair loaded = File::load_file(content, path); loaded.result() != ErrorValue::SUCCESS) return loaded;

    // From here on an old manifest cannot survive a failed parse. A file that could not be loaded
    // has already returned above and leaves the caller's value as it was.
    manifest = Value();
    std::string_view const bytes(reinterpret_cast<char const*>(content.data()), content.size());
    if (ResultPair parsed = parse_manifest(bytes, manifest, path); parsed.result() != ErrorValue::SUCCESS) {
        // An error without a text of its own gets the extension's name, so that it can be traced
        // to a manifest.
        if (*parsed.text() == '\0') return ResultPair(parsed.result(), name);
        return parsed;
    }

    std::string const schema_path = File::combine(server_directory, kExtensionSettingsSchemaFile);
    JsonSchemaResult const compiled =
        JsonSchema::from_file(store, server_schema_key(Schema::kServerNamespace), schema_path, 0);
    if (!compiled.schema) return compiled.result;
    return compiled.schema->validate(manifest, 0);
}

void find_language_files(std::vector<FileContent>& files, std::string const& directory, std::string const& domain,
                         std::string const& extension) {
    std::vector<std::string> paths;
    File::list_directory(paths, directory, File::kAnyExtension, 0, true);
    // Sorting makes the order of the result independent of the order in which the directory is
    // listed.
    std::sort(paths.begin(), paths.end());

    std::string const extension_prefix = File::combine(directory, extension + kLanguageFileInfix);
    std::string const domain_prefix = File::combine(directory, domain + kLanguageFileInfix);
    for (std::string const& path : paths) {
        std::string_view const candidate(path);
        // A path that fits both prefixes is added once, also when the extension and the domain
        // have the same name.
        if (!candidate.starts_with(extension_prefix) && !candidate.starts_with(domain_prefix)) continue;
        FileContent content;
        if (!content.load(path) || content.size == 0) continue;
        files.push_back(std::move(content));
    }
}

}  // namespace OrvixSrv
