// The schemas of configured symbols as the request path and the schema command ask for them: the schema of
// one version, and the schema of a function's argument.

#include <optional>

#include "config/config_handler.h"

namespace OrvixSrv {

JsonSchemaPtr ConfigHandler::get_symbol_schema(char const* name, std::optional<double> version) {
    if (name == nullptr) return {};
    // Deriving a version's schema fills the definition's own cache of versions, which the mutex guards too.
    MutexLock const lock(symbol_mutex_);
    auto const found = symbols_.find(name);
    if (found == symbols_.end()) return {};
    return version ? found->second.schema_for_version(*version) : found->second.schema();
}

JsonSchemaPtr ConfigHandler::get_write_value_schema(char const* name, std::optional<double> version) {
    JsonSchemaPtr const schema = get_symbol_schema(name, version);
    return schema ? schema->write_value_schema() : nullptr;
}

}  // namespace OrvixSrv
