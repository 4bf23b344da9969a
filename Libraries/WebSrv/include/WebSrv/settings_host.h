#pragma once

// What the web-server settings ask of the extension host beyond the SDK's host interface. The web library
// must not include or link the host, whose command interface is private to it; so the settings declare
// the least they need here. The object behind the SDK host pointer implements it as well, and the
// settings find it by a cross-cast of that pointer; a host pointer without it counts as no host.

#include <cstdint>
#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IWebSettingsHost {
public:
    virtual ~IWebSettingsHost() = default;

    // The context of the server domain, in which the server configuration is read.
    virtual Context server_context() const = 0;
    // The time of the domain's last configuration change; the settings ask for "OrvixSrv".
    virtual Timestamp config_timestamp(std::string const& domain) = 0;
    // Fills `out` with the list of the URL texts of the endpoints that have a running listener, the TLS
    // ones first; flags 0 lists all.
    virtual void list_endpoints(Value& out, uint32_t flags) = 0;
    // The start-up flags of the IDE mode and of the web-server diagnostics.
    virtual bool is_ide_mode() const = 0;
    virtual bool webserver_diagnostics() const = 0;
};

}  // namespace OrvixSrv
