#pragma once

// The host's side of a domain's initialisation: what the configuration's init_config asks of the host,
// answered from the host object. Made for one run and dropped afterwards; it keeps nothing of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "config/domain_init_host.h"

namespace OrvixSrv {

class ExtHost;

// The key that signs the server's data archive lies beside the program under this name.
inline constexpr char kArchivePublicKeyFile[] = "OrvixSrv.pub.pem";

class HostDomainInit : public IDomainInitHost {
public:
    explicit HostDomainInit(ExtHost& host) : host_(host) {}

    ConfigHandler& config_handler() override;
    JsonSchemaStorage& schema_storage() override;
    IOrvixSrvExtHost* extension_host() override;
    std::string resolve_extension_directory(std::string const& name, std::string const& domain,
                                            std::string const& path) override;
    std::string server_directory() override;
    std::string storage_domain() override;
    ErrorValue load_localizations(GuardedDomainData& data) override;
    bool is_creator_mode() override;
    std::vector<uint8_t> oauth_public_key() override;
    ErrorValue set_symbol_group_access(Context const& context, std::string const& symbol, ConstValueRef groups,
                                       int8_t access, bool continue_on_error) override;
    // Read from the program's directory; empty when the file is missing or cannot be read.
    std::vector<uint8_t> archive_public_key() override;
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) override;
    // The migration archives are those of the server's signed data archive, and no others.
    ResultPair prepare_migration(MigrationSet& migration, std::string const& server_directory,
                                 std::string const& extension, std::string const& from_version,
                                 std::string const& configuration) override;
    ResultPair run_migration(MigrationSet& migration, std::string const& extension, Value& configuration,
                             JsonSchemaPtr const& schema, int32_t flags) override;

private:
    ExtHost& host_;
};

}  // namespace OrvixSrv
