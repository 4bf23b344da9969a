// The project's schema definitions files, loaded into the schema store at start-up and on demand, and the
// publish and certificate configuration files removed after the start-up.

#include <string>

#include "Helper/error_values.h"
#include "Helper/path_text.h"
#include "Helper/server_names.h"
#include "files/file_handler.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

namespace {

constexpr char kDefinitionsFilePrefix[] = "orvix.";
constexpr char kDefinitionsFileSuffix[] = ".Schema.json";
constexpr char kDefinitionsNamespacePrefix[] = "orvix:";
constexpr char kGeneralDefinitions[] = "general";
constexpr char kProjectProperties[] = "/Properties/";
constexpr char kDefinitionErrorLog[] = "ERROR_DEFINITION_FILE";
constexpr char const* kPublishFiles[] = {"/Properties/orvixpublish.config.json", "/orvixpublish.config.json",
                                         "/Properties/orvixcertificates.config.json", "/orvixcertificates.config.json"};

}  // namespace

void FileHandler::load_schema_definitions(ResultPair& out, char const* name) {
    std::string const definitions = name != nullptr ? name : "";
    std::string const file_name = kDefinitionsFilePrefix + definitions + kDefinitionsFileSuffix;
    std::string const namespace_id = kDefinitionsNamespacePrefix + definitions;
    std::string path;
    std::string shown;
    if (definitions == kGeneralDefinitions) {
        path = File::combine(base_directory_, file_name);
        shown = path;
    } else {
        shown = kProjectProperties + file_name;
        path = physical_path(shown);
        if (!path.empty()) shown = path;
    }
    std::string text;
    bool const read = !path.empty() && File::read_text_file(text, path);
    // Emptied whatever the read gave: a definitions file deleted since its last load takes its definitions
    // with it.
    JsonSchemaStorage& store = host_->schema_storage();
    store.remove_namespace(namespace_id);
    if (!read) {
        out = ResultPair(ErrorValue::FILE_NOT_FOUND, shown);
        return;
    }
    set_schema_file_info(definitions, File::file_info(path));
    // The namespace's errors are kept for the clients that ask for its definitions.
    store.track_errors(namespace_id, true);
    JsonSchemaResult const compiled =
        JsonSchema::from_text(store, server_schema_key(namespace_id), text, kSchemaCompileBuiltIn);
    out = compiled.result;
}

void FileHandler::load_definitions_logged(std::vector<std::shared_ptr<Log>>& list, char const* name) {
    ResultPair result;
    load_schema_definitions(result, name);
    ErrorValue const code = result.result();
    // A missing file is no fault: most projects have none.
    if (code == ErrorValue::SUCCESS || code == ErrorValue::FILE_NOT_FOUND) return;
    char const* const text = result.text();
    append_log(list, Severity::Warning, kDefinitionErrorLog, kServerDomain)
        << (name != nullptr ? name : "") << error_value_name(code) << (text != nullptr && *text != '\0' ? text : "-");
}

void FileHandler::remove_publish_files() {
    for (char const* const file : kPublishFiles) {
        std::string const path = physical_path(file);
        if (!path.empty() && File::is_file(path)) File::delete_file(path, 0);
    }
}

}  // namespace OrvixSrv
