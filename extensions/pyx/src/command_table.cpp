/*
 * Maps method names to free handler functions and runs a request's commands through that map one
 * after another. The map is filled in the constructor and only looked up afterwards. A handler
 * gets the table itself as its first argument and reaches the extension state, port pool, runtime
 * list, schema cache and watcher through it. A command that fails carries its own result and does
 * not stop the ones behind it.
 */
#include "command_table.h"

#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResultBuilder;

// State, runtime list, schema cache and watcher are kept as references and must outlive the table;
// the pool is shared.
CommandTable::CommandTable(DynamicSymbolsHelper& schema_cache, ExtensionState& state, ICurrentRuntimeList& runtimes,
                           std::shared_ptr<PortPool> pool, RuntimeStateWatcher& watcher)
    : handlers_{{"ListCommonTypes", list_common_types_method},
                {"PyxSyncReadDeviceInfoReq", read_device_info_method},
                {"PyxSyncReadReq", read_method},
                {"PyxSyncReadStateReq", read_state_method},
                {"PyxSyncWriteReq", write_method},
                {"PyxSyncReadWriteReq", read_write_method},
                {"PyxSyncWriteControlReq", write_control_method},
                {"ListSymbols", list_symbols_method},
                {"GetSchema", get_schema_method},
                {"Diagnostics", diagnostics_method},
                {"ListRoutes", list_routes_method},
                {"RuntimePorts", runtime_ports_method}},
      state_(state), pool_(std::move(pool)), runtimes_(runtimes), schema_cache_(schema_cache), watcher_(watcher) {}

void CommandTable::dispatch(OrvixSrv::CommandTexts const& commands, OptionalPort port, Subscription* subscription) {
    for (auto const& [command, method] : commands) {
        if (method.empty()) {
            set_command_result(
                *command,
                (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL) << "Empty method specified").to_result());
            continue;
        }
        auto const handler = handlers_.find(method);
        if (handler == handlers_.end()) {
            ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL);
            builder << "No handler for method ";
            builder.quoted(method) << " found";
            set_command_result(*command, builder.to_result());
            continue;
        }
        // Null outside a subscription, so a handler must check the state before using it.
        SubscriptionCommandState* const state = subscription != nullptr ? &subscription->state_of(command) : nullptr;
        set_command_result(*command, handler->second(*this, *command, port, state));
    }
}

OrvixSrv::ExtensionResult runtime_not_configured_result(std::string const& name, bool hint) {
    ExtensionResultBuilder builder(OrvixSrv::HMI_PYX_E_INVALID_RUNTIME);
    builder << "No runtime with name ";
    builder.quoted(name);
    builder << " configured.";
    // With the hint asked for, "A.B" gets the extra sentence and "A" does not.
    if (hint && name.find('.') != std::string::npos) {
        builder << " Make sure this is a symbol path, not the name of a mapped symbol.";
    }
    return builder.to_result();
}

}  // namespace OrvixPyx
