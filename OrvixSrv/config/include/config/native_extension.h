#pragma once

// The base of the domain objects that stand for code inside the server process: native extension libraries
// and the server's own domain. The configuration asks it for an extension's own text of a result code; the
// host implements it (ExtensionDll, HostExtension).

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/String.h"
#include "config/extension_config.h"

namespace OrvixSrv {

class IExtensionDll : public ExtensionConfig {
public:
    // The extension's own text for one of its result codes; empty when there is no extension object.
    virtual String error_string(ErrorValue code) const = 0;

protected:
    // The object is its own configuration owner.
    explicit IExtensionDll(GuardedDomainData const& creator) : ExtensionConfig(nullptr, creator) {}
};

}  // namespace OrvixSrv
