#pragma once

// The device extension's own methods: the table from method name to handler, and the dispatcher that runs a
// request's method commands. A handler gets the command, the port the request lent (none when no port could
// be opened) and the command's subscription state (none outside a subscription), and returns the result that
// the dispatcher writes into the command.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config_listener.h"
#include "dynamic_symbols_helper.h"
#include "extension_result.h"
#include "extension_state.h"
#include "port_pool.h"
#include "subscription.h"

namespace OrvixPyx {

class RuntimeStateWatcher;
class CommandTable;

using OptionalPort = std::optional<int32_t>;
using MethodHandler = OrvixSrv::ExtensionResult (*)(CommandTable& table, OrvixSrv::Command& command, OptionalPort port,
                                                    SubscriptionCommandState* state);

class CommandTable {
public:
    CommandTable(DynamicSymbolsHelper& schema_cache, ExtensionState& state, ICurrentRuntimeList& runtimes,
                 std::shared_ptr<PortPool> pool, RuntimeStateWatcher& watcher);
    CommandTable(CommandTable const&) = delete;
    CommandTable& operator=(CommandTable const&) = delete;

    bool has_method(std::string const& name) const { return handlers_.count(name) != 0; }
    // Runs each command's method (the text is the method name) and stores its result in the command.
    void dispatch(OrvixSrv::CommandTexts const& commands, OptionalPort port, Subscription* subscription);

    ExtensionState& state() { return state_; }
    std::shared_ptr<PortPool> const& pool() const { return pool_; }
    ICurrentRuntimeList& runtimes() { return runtimes_; }
    DynamicSymbolsHelper& schema_cache() { return schema_cache_; }
    RuntimeStateWatcher& watcher() { return watcher_; }

private:
    std::map<std::string, MethodHandler> handlers_;
    ExtensionState& state_;
    std::shared_ptr<PortPool> pool_;
    ICurrentRuntimeList& runtimes_;
    DynamicSymbolsHelper& schema_cache_;
    RuntimeStateWatcher& watcher_;
};

// HMI_PYX_E_INVALID_RUNTIME "No runtime with name 'N' configured.", with the hint that the name may be that of
// a mapped symbol when asked and the name holds a '.'.
OrvixSrv::ExtensionResult runtime_not_configured_result(std::string const& name, bool hint);

// ---- The handlers

// Raw device-protocol requests to a configured runtime.
OrvixSrv::ExtensionResult read_device_info_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                                  SubscriptionCommandState*);
OrvixSrv::ExtensionResult read_method(CommandTable&, OrvixSrv::Command&, OptionalPort, SubscriptionCommandState*);
OrvixSrv::ExtensionResult read_state_method(CommandTable&, OrvixSrv::Command&, OptionalPort, SubscriptionCommandState*);
OrvixSrv::ExtensionResult read_write_method(CommandTable&, OrvixSrv::Command&, OptionalPort, SubscriptionCommandState*);
OrvixSrv::ExtensionResult write_control_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                               SubscriptionCommandState*);
OrvixSrv::ExtensionResult write_method(CommandTable&, OrvixSrv::Command&, OptionalPort, SubscriptionCommandState*);
// How the extension sees every configured runtime.
OrvixSrv::ExtensionResult diagnostics_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                             SubscriptionCommandState*);
// The choice lists of the configuration pages: the targets a runtime can be configured with, the runtime
// ports of a device (NETID, all), the common type names.
OrvixSrv::ExtensionResult list_routes_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                             SubscriptionCommandState*);
OrvixSrv::ExtensionResult runtime_ports_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                               SubscriptionCommandState*);
OrvixSrv::ExtensionResult list_common_types_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                                   SubscriptionCommandState*);
// The symbols of every usable configured runtime as one schema object (ListSymbols), and the schema of one
// symbol path (GetSchema). In a subscription ListSymbols answers "unchanged" while the schema cache's
// generation stays where its last answer found it.
OrvixSrv::ExtensionResult list_symbols(CommandTable& table, OrvixSrv::Command& command,
                                       SubscriptionCommandState* state);
OrvixSrv::ExtensionResult list_symbols_method(CommandTable&, OrvixSrv::Command&, OptionalPort,
                                              SubscriptionCommandState*);
OrvixSrv::ExtensionResult get_schema_method(CommandTable&, OrvixSrv::Command&, OptionalPort, SubscriptionCommandState*);

}  // namespace OrvixPyx
