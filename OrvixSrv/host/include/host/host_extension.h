#pragma once

// The server's own domain "OrvixSrv". The host holds it in a member of its own, never in the domain
// registry; it has no library to load, initialise or drain.

#include <memory>
#include <string>

#include "host/extension_dll.h"

namespace OrvixSrv {

class HostExtension final : public IExtensionDll {
public:
    explicit HostExtension(GuardedDomainData const& creator) : IExtensionDll(creator) {}

    bool is_host_extension() const override { return true; }
    ResultPair load(IOrvixSrvExtHost* host, std::string const& directory) override;
    ResultPair init(Context const& context, Value const& data) override;
    ErrorValue prepare_unload() override;
    String error_string(ErrorValue code) const override;
};

// The server's domain from an entry that is enabled, required and named "OrvixSrv".
std::shared_ptr<HostExtension> make_host_extension();

}  // namespace OrvixSrv
