#pragma once

// The configuration flow's storage writes and reads, forwarded to the loaded storage extension. The flow
// speaks of a domain's storage key where the storage extension's interface names the same text its GUID;
// every text crosses unchanged.

#include <string>

#include "OrvixSrv/StorageExt.h"
#include "config/config_flow_host.h"

namespace OrvixSrv {

class StorageConfigAdapter final : public IConfigStorage {
public:
    // The storage is not owned: the host destroys it after it has taken this adapter out of the flow.
    explicit StorageConfigAdapter(IOrvixSrvStorageExt& storage) : storage_(storage) {}

    ResultPair write_values(Context const& context, char const* storage_key, char const* configuration,
                            char const* version, char const* path, Value* configuration_value, uint32_t flags) override;
    ErrorValue flush(Context const& context) override;
    ResultPair load_domain(Context const& context, char const* storage_key, char const* configuration,
                           Value* configuration_value, char const* version, uint32_t flags) override;
    ResultPair read_domain(Context const& context, char const* storage_key, char const* configuration,
                           Value* configuration_value, uint32_t flags) override;
    ResultPair remove_configuration(Context const& context, std::string const& guid,
                                    std::string const& configuration) override;
    // Every configuration the storage keeps, not only those in its memory.
    Value list_configurations(uint32_t flags) override;
    ErrorValue backup(Context const& context, std::string const& name) override;

private:
    IOrvixSrvStorageExt& storage_;
};

}  // namespace OrvixSrv
