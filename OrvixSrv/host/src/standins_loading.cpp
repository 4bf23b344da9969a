// Least forms of what other areas of the host provide, so that the extension loading builds and runs on
// its own: no manifest, no language files, no directory overrides, no configuration writes.

#include <string>

#include "Helper/environment.h"
#include "ext_host.h"
#include "extension_config.h"
#include "standins_loading.h"

namespace OrvixSrv {

namespace {

constexpr char kExtensionsKey[] = "EXTENSIONS";
constexpr char kPathKey[] = "PATH";

}  // namespace

ResultPair read_extension_manifest(JsonSchemaStorage&, Value& manifest, std::string const&, std::string const&,
                                   std::string const&) {
    manifest = Value();
    return {};
}

ResultPair write_config_value(ConfigHandler&, Context const&, std::string const&, std::optional<Value> const&) {
    return ResultPair(ErrorValue::NOT_IMPLEMENTED);
}

// No language files are read yet: the domain gets its empty set of texts.
ErrorValue ExtHost::load_localizations(GuardedDomainData& data, std::optional<std::string> const&) {
    std::string domain;
    {
        MutexLock const lock(data.mutex);
        domain = data.data.domain;
    }
    MutexLock const lock(localization_mutex_);
    language_texts_[domain];
    return ErrorValue::NO_LANGUAGE_FILE;
}

void ExtHost::erase_language_texts(std::string const& domain) {
    MutexLock const lock(localization_mutex_);
    language_texts_.erase(domain);
}

std::string ExtHost::extension_path(std::string const& name, std::string const& domain) {
    std::string path;
    if (is_active()) {
        path =
            config_handler_.lookup_value_at({kExtensionsKey, domain, kPathKey}, kServerDomainName).value.get_string();
    }
    return extension_config_file(name, domain, path);
}

// Without directory overrides the path is the configured one with its references expanded.
std::string ExtHost::extension_config_file(std::string const&, std::string const&, std::string const& path) {
    std::string expanded = path;
    Environment::expand_references(expanded);
    return expanded;
}

void ExtHost::update_auth_extension_hint(std::string const&) {}

}  // namespace OrvixSrv
