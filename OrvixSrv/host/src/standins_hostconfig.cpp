// Stand-in for the runner of configuration commands until the access checks join the host: the command is
// resolved to its configured symbol but its access is not checked, then it runs as a configuration command
// of its domain.

#include <optional>

#include "command_mapping.h"
#include "ext_host.h"

namespace OrvixSrv {

ErrorValue ExtHost::check_write_access_for_command(Context const& context, ValueRecord const& /*groups*/,
                                                   Command& command, bool check, ConfigWriteOptions const& options,
                                                   std::optional<double> request_id) {
    if ((command_state(command) & kCommandStateSkip) != 0) return ErrorValue::SUCCESS;
    if (check) {
        std::optional<SymbolSettings> settings;
        ErrorValue const mapped = map_command_symbol(config_handler_, command, settings, nullptr);
        if (mapped != ErrorValue::SUCCESS) return mapped;
        if ((command_state(command) & kCommandStateSkip) != 0) return ErrorValue::SUCCESS;
    }
    if (command.result() != ErrorValue::SUCCESS) return ErrorValue::SUCCESS;
    if ((command_state(command) & kCommandStateConfig) == 0) return ErrorValue::SUCCESS;

    char const* const domain = command.domain() != nullptr ? command.domain() : "";
    Context const own = context.with_domain(domain);
    std::optional<std::string> const guid = get_extension_guid(domain);
    if (!guid) {
        command.set_server_result(ErrorValue::EXTENSION_CONFIG);
        return ErrorValue::EXTENSION_CONFIG;
    }
    ErrorValue const ran = config_handler_.execute_config_command(own, &command, options, *guid, false, request_id);
    if (ran != ErrorValue::SUCCESS) command.set_server_result(ran);
    return ran;
}

}  // namespace OrvixSrv
