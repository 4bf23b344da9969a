// GetConfiguration, Export and Import: a domain's configuration read whole, handed out through its export
// listener, and one exported entry written back.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "config/command_mapping.h"
#include "config/configuration_reads.h"
#include "config_commands.h"
#include "file_commands.h"
#include "files/file_handler.h"
#include "host/export_listener_call.h"
#include "host/ext_host.h"

namespace OrvixSrv {

namespace {

constexpr char kReadNameMember[] = "name";
constexpr char kReadDomainMember[] = "domain";
constexpr char kReadFullMember[] = "full";
constexpr char kCommandsMember[] = "commands";
constexpr char kEntrySymbolMember[] = "symbol";
constexpr char kWriteValueMember[] = "writeValue";
constexpr char kReadValueMember[] = "readValue";
constexpr char kCommandOptionsMember[] = "commandOptions";
constexpr char kAddOption[] = "Add";
constexpr char kConfigSymbolSuffix[] = ".Config";
constexpr char kGetConfigurationMapping[] = "GetConfiguration";
constexpr char kOnlyConfigurationImported[] = "Only configuration symbols can be imported.";

// The symbol of an extension's own data import, to which Import hands such an entry over; and the domain key
// of the one domain whose named configurations are read without completing them over "default". Both are the
// server's settings and empty: nothing is handed over, and every domain completes.
constexpr std::string_view kImportHandOverSymbol{};
constexpr std::string_view kUncompletedDomainKey{};

constexpr uint32_t kReplaceOption = static_cast<uint32_t>(CommandOption::Replace);
constexpr uint32_t kDeleteOption = static_cast<uint32_t>(CommandOption::Delete);
constexpr uint32_t kAddOptionBit = static_cast<uint32_t>(CommandOption::Add);

std::atomic<int64_t> export_limit_ms{kExportListenerLimit.count()};

// The domain's "default" as its store holds it; Null when it has none.
Value default_configuration(ConfigHandler& config, char const* domain) {
    DomainStorePtr const store = config.find_domain_config(domain);
    if (!store) return Value();
    return store->read([](DataPair const& pair) {
        auto const found = pair.configurations.find(ConfigHandler::kDefaultConfiguration);
        return found != pair.configurations.end() ? found->second : Value();
    });
}

// What a configuration read runs of the command: the read alone. Replace or Delete on a read of the whole
// configuration would write Null over it, and Config would answer the schema beside it, which a named
// configuration could not be completed with.
constexpr uint32_t kNonReadOptions = kReplaceOption | kDeleteOption | static_cast<uint32_t>(CommandOption::Config);

// The command while GetConfiguration runs it as a read of the domain's configuration symbol, and as it was
// given once the read is done.
class ConfigurationRead {
public:
    ConfigurationRead(Command& command, std::string const& domain)
        : command_(command), name_(command.name()), write_(std::as_const(command).write_value()),
          options_(command_options(command)) {
        ICommandMapper* const state = command.mapper();
        state->set_state_flags(state->state_flags() & ~kCommandStatePrepared);
        command.set_name((domain + kConfigSymbolSuffix).c_str());
        command.set_write_value(Value());
        command.set_options(static_cast<CommandOption>(options_ & ~kNonReadOptions));
    }
    ConfigurationRead(ConfigurationRead const&) = delete;
    ConfigurationRead& operator=(ConfigurationRead const&) = delete;

    // The name, write value and options come back; with `answered` the command also reads as the server
    // command that answered, and leaves the configuration state.
    void restore(bool answered) {
        command_.set_name(name_.c_str());
        command_.set_write_value(std::move(write_));
        command_.set_options(static_cast<CommandOption>(options_));
        if (!answered) return;
        ICommandMapper* const state = command_.mapper();
        state->set_mapping(kGetConfigurationMapping);
        state->set_domain(kServerDomain);
        state->set_state_flags(state->state_flags() & ~kCommandStateConfig);
    }

private:
    Command& command_;
    std::string name_;
    Value write_;
    uint32_t options_;
};

// Steps 6 to 8 of GetConfiguration: the configuration of the domain into the command's read value.
ErrorValue read_configuration(ExtHost& host, Context const& own, Command& command, std::string const& domain,
                              std::string const& name, bool full) {
    ConfigHandler& config = host.config_handler();
    std::optional<std::string> const guid = host.get_extension_guid(domain);
    if (!guid) return ErrorValue::EXTENSION_CONFIG;
    if (name == ConfigHandler::kDefaultConfiguration) {
        return config.execute_config_command(own, &command, ConfigWriteOptions(), *guid, false, std::nullopt);
    }
    Command named(command);
    named.mapper()->set_domain(domain.c_str());
    named.set_read_value(Value());
    named.set_write_value(Value());
    ConfigWriteOptions options;
    options.configuration = name;
    ErrorValue const read = config.execute_config_command(own, &named, options, *guid, false, std::nullopt);
    if (read != ErrorValue::SUCCESS) {
        if (*named.reason() != '\0') command.set_reason(named.reason());
        return read;
    }
    Value answer;
    if (full) {
        bool const complete =
            kUncompletedDomainKey.empty() || host.get_domain_key(domain.c_str()) != kUncompletedDomainKey;
        answer = complete_configuration(default_configuration(config, domain.c_str()), named.read_value(), complete);
    } else {
        named.read_value().swap(answer);
    }
    config.before_export(own, "", ValueRef(answer), ConstValueRef(answer), "");
    command.set_read_value(std::move(answer));
    return ErrorValue::SUCCESS;
}

// The hand-over of Import: the entry goes as it stands to the extension's own import command, with the
// caller's access and in the caller's name.
ErrorValue hand_over_entry(ExtHost& host, Context const& context, RequestData& data, Command& command,
                           ConstValueRef entry, std::string_view symbol) {
    std::string const name(symbol);
    Command handed(name.c_str());
    handed.set_read_value(Value(entry[kReadValueMember]));
    Context const own = context.with_domain(name.substr(0, name.find('.')).c_str());
    ErrorValue result = host.access().check_request_write_access(own, data, handed, true, ConfigWriteOptions());
    bool const ran = (command_state(handed) & (kCommandStateConfig | kCommandStateOffline)) != 0;
    if (result == ErrorValue::SUCCESS) {
        if (!ran) result = host.exec(own, &handed);
        if (result == ErrorValue::SUCCESS) result = handed.result();
    }
    if (result != ErrorValue::SUCCESS && *handed.reason() != '\0') command.set_reason(handed.reason());
    return result;
}

// Whether the entry's "commandOptions" hold the text "Add" exactly.
bool asks_to_add(ConstValueRef entry) {
    ConstValueRef const options = entry[kCommandOptionsMember];
    if (!options.bound() || options.type() != ValueType::Vector) return false;
    for (uint64_t i = 0; i < options.size(); ++i) {
        ConstValueRef const option = options[i];
        if (option.type() == ValueType::String && std::string_view(option.get_string()) == kAddOption) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> string_member(ConstValueRef object, char const* name) {
    ConstValueRef const member = object[name];
    if (!member.bound() || member.type() != ValueType::String) return std::nullopt;
    return std::string(member.get_string());
}

RequestData& request_record(CommandHandlerRequestPtr const& request, RequestData& fallback) {
    return request && request->request_data() != nullptr ? *request->request_data() : fallback;
}

std::chrono::milliseconds export_listener_limit() { return std::chrono::milliseconds(export_limit_ms.load()); }

void set_export_listener_limit(std::chrono::milliseconds limit) { export_limit_ms.store(limit.count()); }

ErrorValue get_configuration_command(CommandHandler& handler, Context const& context,
                                     CommandHandlerRequestPtr const& request, Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (write.type() != ValueType::Struct) return ErrorValue::INVALID_PARAMETER;
    std::optional<std::string> const name = string_member(write, kReadNameMember);
    std::optional<std::string> const domain = string_member(write, kReadDomainMember);
    if (!name || !domain) return ErrorValue::INVALID_PARAMETER;
    ConstValueRef const full = write[kReadFullMember];
    bool const complete = full.bound() && full.type() == ValueType::Bool && full.get_bool();

    ExtHost& host = handler.host();
    Context const own = context.with_domain(domain->c_str());
    ConfigurationRead read(command, *domain);
    RequestData* const data = request ? request->request_data() : nullptr;
    GroupAccessCache cache;
    ErrorValue const access = host.access().check_write_access(context, caller_groups(request), command, cache, data);
    if (access != ErrorValue::SUCCESS) {
        read.restore(false);
        command.set_reason("Insufficient access to the '" + *domain + kConfigSymbolSuffix + "' symbol.");
        return access;
    }
    ErrorValue const result = read_configuration(host, own, command, *domain, *name, complete);
    remove_excluded_config_keys({}, domain->c_str(), command.read_value());
    read.restore(true);
    return result;
}

ErrorValue export_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command) {
    ErrorValue const read = get_configuration_command(handler, context, request, command);
    if (read != ErrorValue::SUCCESS) return read;
    ExtHost& host = handler.host();
    std::string const domain = text_of_value(std::as_const(command).write_value()[kReadDomainMember]);
    std::shared_ptr<FileHandler> const files = host.file_handler();
    std::optional<Listener> const listener = files ? files->find_export_listener(domain) : std::nullopt;
    if (!listener) {
        // The server's configuration handler prepares the server's own configuration when nobody else does.
        if (domain == kServerDomain) {
            ValueRef const value = command.read_value();
            host.config_handler().before_export(context.with_domain(kServerDomain), "", value, ConstValueRef(value),
                                                "");
        }
        return ErrorValue::SUCCESS;
    }
    Value value(std::as_const(command).read_value());
    ResultPair const prepared = call_before_export(host, *listener, context, value, export_listener_limit());
    if (prepared.result() == ErrorValue::SUCCESS) command.set_read_value(std::move(value));
    return prepared.result();
}

ErrorValue import_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command) {
    return import_entry(handler, context, request, command, kImportHandOverSymbol);
}

ErrorValue import_entry(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                        Command& command, std::string_view hand_over) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (write.type() != ValueType::Struct) return ErrorValue::INVALID_PARAMETER;
    ConstValueRef const commands = write[kCommandsMember];
    if (!commands.bound() || commands.type() != ValueType::Vector || commands.size() == 0) {
        return ErrorValue::INVALID_PARAMETER;
    }
    ConstValueRef const entry = commands[0ULL];
    if (entry.type() != ValueType::Struct) return ErrorValue::INVALID_PARAMETER;

    ExtHost& host = handler.host();
    RequestData fallback;
    RequestData& data = request_record(request, fallback);
    std::optional<std::string> const symbol = string_member(entry, kEntrySymbolMember);
    // Only an entry of exactly that symbol goes over: a symbol that merely contains it is imported here.
    if (!hand_over.empty() && symbol && *symbol == hand_over) {
        return hand_over_entry(host, context, data, command, entry, hand_over);
    }
    ConstValueRef const value = entry[kWriteValueMember];
    if (!symbol || !value.bound() || !value.isset()) return ErrorValue::INVALID_PARAMETER;
    SymbolPath path(symbol->c_str());
    if (!path.is_valid() || !path.next()) return ErrorValue::INVALID_PARAMETER;
    std::string const first = path.current();
    for (std::string const& segment : SymbolPath::split_segments(symbol->c_str())) {
        if (segment.empty()) return ErrorValue::INVALID_PARAMETER;
    }
    std::string const domain = host.config_handler().find_symbol_domain(first.c_str()).value_or(first);

    Context const own = context.with_domain(domain.c_str());
    Command imported(symbol->c_str());
    uint32_t options = kReplaceOption;
    if (symbol->find(SymbolPath::separator()) != std::string::npos &&
        (command_options(command) & kReplaceOption) == 0 && asks_to_add(entry)) {
        options = kAddOptionBit;
    }
    imported.set_options(static_cast<CommandOption>(options | kCommandOptionImport));
    imported.set_write_value(Value(value));

    ErrorValue result = host.access().check_request_write_access(own, data, imported, true, ConfigWriteOptions());
    if (result == ErrorValue::SUCCESS) {
        // Only a configuration (or a value the server keeps) is written here; anything else would pass the
        // check and change nothing.
        if ((command_state(imported) & (kCommandStateConfig | kCommandStateOffline)) == 0) {
            command.set_reason(kOnlyConfigurationImported);
            return ErrorValue::INVALID_PARAMETER;
        }
        result = imported.result();
    }
    if (result != ErrorValue::SUCCESS && *imported.reason() != '\0') command.set_reason(imported.reason());
    return result;
}

}  // namespace OrvixSrv
