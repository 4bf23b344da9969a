/*
 * Gives the code that sets up domains what it needs from the host, mostly by passing calls on to
 * the ExtHost services. Three answers take more than that: the directory of the server's own
 * entry, the package archives that a migration may draw on, and the public key read from a file
 * beside the program. Migrations come in two steps, prepared into a set and then run from it.
 */
#include "host/host_domain_init.h"

#include <fstream>
#include <iterator>

#include "Helper/data_directories.h"
#include "Helper/path_text.h"
#include "files/file_handler.h"
#include "files/migrations.h"
#include "host/ext_host.h"

namespace OrvixSrv {

ConfigHandler& HostDomainInit::config_handler() { return host_.config_handler(); }

JsonSchemaStorage& HostDomainInit::schema_storage() { return host_.schema_storage(); }

// The pointer is to the host itself and stays the host's property, so the receiver must not delete
// it.
IOrvixSrvExtHost* HostDomainInit::extension_host() { return &host_; }

std::string HostDomainInit::resolve_extension_directory(std::string const& name, std::string const& domain,
                                                        std::string const& path) {
    // The server's own entry names no PATH: its schema and data archive lie beside the program, wherever
    // the working directory is.
    if (name == kServerDomain && path.empty()) return File::application_directory();
    // The server's own entry also comes here when it does name a PATH.
    return host_.extensions().extension_config_file(name, domain, path);
}

std::string HostDomainInit::server_directory() { return File::application_directory(); }

ResultPair HostDomainInit::prepare_migration(MigrationSet& migration, std::string const& server_directory,
                                             std::string const& extension, std::string const& from_version,
                                             std::string const& configuration) {
    std::shared_ptr<FileHandler> const files = host_.file_handler();
    // Without a file handler the migration is still prepared, just with no archives to search.
    std::vector<File::FileContent> const archives = files ? files->package_files() : std::vector<File::FileContent>{};
    return prepare_migrations(migration, server_directory, archives, extension, from_version, configuration);
}

// The configuration is passed as a changeable reference, so the migration works on the caller's
// own value.
ResultPair HostDomainInit::run_migration(MigrationSet& migration, std::string const& /*extension*/,
                                         Value& configuration, JsonSchemaPtr const& schema, int32_t flags) {
    return run_migrations(migration, configuration, schema, flags);
}

std::string HostDomainInit::storage_domain() { return host_.storage_domain(); }

ErrorValue HostDomainInit::load_localizations(GuardedDomainData& data) {
    return host_.events().load_localizations(data);
}

bool HostDomainInit::is_creator_mode() { return host_.is_creator_mode(); }

std::vector<uint8_t> HostDomainInit::oauth_public_key() { return host_.signing_public_key(); }

ErrorValue HostDomainInit::set_symbol_group_access(Context const& context, std::string const& symbol,
                                                   ConstValueRef groups, int8_t access, bool continue_on_error) {
    return host_.access().set_symbol_group_access(context, symbol, groups, access, continue_on_error);
}

std::vector<uint8_t> HostDomainInit::archive_public_key() {
    std::ifstream file(File::combine(File::application_directory(), kArchivePublicKeyFile), std::ios::binary);
    // A missing or unreadable file is no error here. The result is empty, just as for a file of no
    // bytes, so the caller cannot tell the two apart.
    if (!file) return {};
    // The stream buffer iterators take every byte as it is; formatted reading would skip bytes
    // that look like white space and damage a binary key.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ErrorValue HostDomainInit::send(Context const& context, ConstMessageView message, EventLifetime lifetime) {
    return host_.send(context, message, lifetime);
}

}  // namespace OrvixSrv
