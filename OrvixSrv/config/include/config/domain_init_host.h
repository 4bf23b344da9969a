#pragma once

// What the initialisation of a domain needs of the host beyond the change flow's host: the host the
// extension is loaded with, the directories, the storage extension's domain, the language files, the start
// data, the access of user groups to symbols, the key the server's data archive is signed with, the
// announcement of an initialised domain and the migration of older configurations. The host implements it;
// tests give fakes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Helper/file_buffer.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"
#include "config/domain_data.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

class ConfigHandler;

// What the preparation of a migration hands to its run: the configuration's name, the entries of the
// migration archives read (by version "#" path inside the archive) and their changes in the order to apply,
// each a map with "path", "script", "index" and optionally "publishConfigurations".
struct MigrationSet {
    std::string name;
    std::map<std::string, File::FileContent> files;
    Value changes;
};

class IDomainInitHost {
public:
    IDomainInitHost() = default;
    IDomainInitHost(IDomainInitHost const&) = delete;
    IDomainInitHost& operator=(IDomainInitHost const&) = delete;
    virtual ~IDomainInitHost() = default;

    // The configuration manager whose store the domain's configurations go into; its flow host gives the
    // storage, the committer, the schema store and the extension GUIDs.
    virtual ConfigHandler& config_handler() = 0;
    // The server's schema store, in which the domain's schema and its symbols' schemas are compiled.
    virtual JsonSchemaStorage& schema_storage() = 0;
    // The host an extension is loaded with.
    virtual IOrvixSrvExtHost* extension_host() = 0;
    // The directory of an extension from its NAME, domain name and PATH; empty when the host knows none.
    virtual std::string resolve_extension_directory(std::string const& name, std::string const& domain,
                                                    std::string const& path) = 0;
    // The server's own directory.
    virtual std::string server_directory() = 0;
    // The domain of the opened storage extension; empty before it is opened.
    virtual std::string storage_domain() = 0;
    // Loads the domain's language files for every locale.
    virtual ErrorValue load_localizations(GuardedDomainData& data) = 0;
    virtual bool is_creator_mode() = 0;
    // The public key of the server's OAuth signing key; empty when it holds none.
    virtual std::vector<uint8_t> oauth_public_key() = 0;
    // Gives user groups access to a symbol: a list of group names (each with `access`) or a map group ->
    // access.
    virtual ErrorValue set_symbol_group_access(Context const& context, std::string const& symbol, ConstValueRef groups,
                                               int8_t access, bool continue_on_error) = 0;
    // The PEM text of the key that signs the server's data archive; empty when there is none.
    virtual std::vector<uint8_t> archive_public_key() = 0;
    // Raises the message as an event.
    virtual ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) = 0;

    // Migration of a configuration stored by an older version. The steps may come only from the server's
    // signature-checked data archive; until its scripts are read, there are no steps and both succeed.
    virtual ResultPair prepare_migration(MigrationSet& /*migration*/, std::string const& /*server_directory*/,
                                         std::string const& /*extension*/, std::string const& /*from_version*/,
                                         std::string const& /*configuration*/) {
        return {};
    }
    virtual ResultPair run_migration(MigrationSet& /*migration*/, std::string const& /*extension*/,
                                     Value& /*configuration*/, JsonSchemaPtr const& /*schema*/, int32_t /*flags*/) {
        return {};
    }
};

}  // namespace OrvixSrv
