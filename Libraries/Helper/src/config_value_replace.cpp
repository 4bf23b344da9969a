#include "Helper/symbol_path.h"

namespace OrvixSrv {

namespace {

// The command that addresses a domain's configuration section is the domain name with this suffix.
constexpr char kConfigSectionSuffix[] = ".Config";

}  // namespace

ErrorValue replace_config_value(IOrvixSrvExtHost& host, Context const& context, std::string_view path,
                                ConstValueRef value) {
    std::string name(context.domain());
    name += kConfigSectionSuffix;
    if (!path.empty()) {
        name += SymbolPath::separator();
        name += path;
    }
    Command command(name.c_str());
    command.set_options(CommandOption::Replace);
    command.set_write_value(value);
    Context const caller(context);
    ErrorValue const executed = host.exec(caller, &command);
    return executed == ErrorValue::SUCCESS ? command.result() : executed;
}

}  // namespace OrvixSrv
