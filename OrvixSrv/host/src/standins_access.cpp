// Stand-in until the configuration's own write path joins the host: the write builds the configuration
// command of the path as the real one does, but runs it without the access check of the session's groups.

#include <string>
#include <string_view>

#include "config_handler.h"

namespace OrvixSrv {

ResultPair ConfigHandler::write_value(Context const& context, std::string const& path,
                                      std::optional<Value> const& value,
                                      std::optional<ConfigWriteOptions> const& options,
                                      std::optional<uint32_t> command_options) {
    std::string_view const text(path);
    if (text.starts_with(':') || text.ends_with(':') || text.find(":::") != std::string_view::npos) {
        return ResultPair(ErrorValue::INVALID_SUBSYMBOL);
    }
    std::string const name = std::string(context.domain()) + ".Config::" + path;
    Command command(name.c_str());
    uint32_t bits = command_options.value_or(0);
    if (value) {
        command.set_write_value(*value);
    } else {
        bits |= static_cast<uint32_t>(CommandOption::Delete);
    }
    command.set_options(static_cast<CommandOption>(bits));
    std::optional<SymbolSettings> settings;
    ErrorValue result = resolve_command_symbol(command, settings, nullptr);
    if (result == ErrorValue::SUCCESS) {
        result = execute_config_command(context.with_domain(command.domain()), &command,
                                        options.value_or(ConfigWriteOptions{}), "", false, std::nullopt);
    }
    if (result == ErrorValue::SUCCESS) result = command.server_result();
    char const* const reason = command.reason();
    return reason != nullptr && *reason != '\0' ? ResultPair(result, reason) : ResultPair(result);
}

}  // namespace OrvixSrv
