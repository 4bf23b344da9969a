// The commands on named configurations and single configuration entries: ListConfigurations,
// RenameConfiguration, SetConfiguration, AddToConfiguration, DeleteConfiguration, Remove and
// RemoveFromConfiguration.

#include <optional>
#include <string>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "OrvixSrv/StorageExt.h"
#include "config/command_mapping.h"
#include "config_commands.h"
#include "file_commands.h"
#include "host/ext_host.h"

namespace OrvixSrv {

namespace {

// The list of configuration names in the server's own configuration. DeleteConfiguration reads it
// whole, then appends an index in brackets to address the one element it deletes.
constexpr char kConfigurationsSymbol[] = "OrvixSrv.Config::CONFIGURATIONS";
constexpr char kEntrySuffix[] = ".Config";
constexpr uint32_t kReplaceBit = static_cast<uint32_t>(CommandOption::Replace);
constexpr uint32_t kDeleteBit = static_cast<uint32_t>(CommandOption::Delete);
// ListConfigurations asks the storage for what it holds in memory.
constexpr int kLoadedConfigurationsOnly = 1;

// Presence alone counts: a member that holds Null, or a value of another type than the caller
// wants, still passes. Where the type matters, string_member is used instead.
bool has_member(ConstValueRef object, char const* name) { return object[name].bound(); }

// A write's outcome into the command: the write's text becomes the reason unless the command has one.
ErrorValue write_outcome(ResultPair const& written, Command& command) {
    // The text may be a null pointer, so that is tested before its first character is read. A
    // reason already set on the command is kept.
    if (written.result() != ErrorValue::SUCCESS && *command.reason() == '\0' && written.text() != nullptr &&
        *written.text() != '\0') {
        command.set_reason(written.text());
    }
    return written.result();
}

// A command on the server configuration run with the caller's access check, as a client's would run: the
// run's failure, else the command's own result, whose reason then reaches `answer`.
ErrorValue run_listed(ExtHost& host, Context const& context, RequestData& data, Command& run, Command& answer) {
    // Both the read of the list and the delete of an entry in DeleteConfiguration go through here,
    // so each is subject to the caller's rights.
    ConfigWriteOptions options;
    options.commit_synchronously = true;
    ErrorValue const ran = host.access().check_request_write_access(context, data, run, true, options);
    // Two outcomes have to be looked at: the call can succeed as a whole while the command it ran
    // carries its own error.
    ErrorValue const result = ran != ErrorValue::SUCCESS ? ran : run.result();
    if (result != ErrorValue::SUCCESS && *run.reason() != '\0' && *answer.reason() == '\0') {
        answer.set_reason(run.reason());
    }
    return result;
}

}  // namespace

ErrorValue list_configurations_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                       Command& command) {
    // Without a storage there is nothing to ask, which is reported as an error and not as an empty
    // list.
    IOrvixSrvStorageExt* const storage = handler.host().storage();
    if (storage == nullptr) return ErrorValue::STORAGE;
    Value const listed = storage->list_configurations(kLoadedConfigurationsOnly);
    Value names;
    VectorView const entries = names.set_type(ValueType::Vector).get_vector();
    ConstValueRef const source(listed);
    // An answer that is no vector leaves `names` an empty vector, so the client gets a list to
    // walk in either case, together with SUCCESS.
    if (source.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < source.size(); ++i) entries << Value(source[i]);
    }
    command.set_read_value(std::move(names));
    return ErrorValue::SUCCESS;
}

ErrorValue rename_configuration_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const&, Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    // "old" and "new" only have to be present, as text_of_value turns them into text; a missing
    // one is refused before the configuration handler is called.
    if (!is_object_type(write.type()) || !has_member(write, "old") || !has_member(write, "new")) {
        return ErrorValue::INVALID_PARAMETER;
    }
    return handler.host().config_handler().rename_configuration(context, text_of_value(write["old"]),
                                                                text_of_value(write["new"]));
}

ErrorValue set_configuration_command(CommandHandler& handler, Context const& context,
                                     CommandHandlerRequestPtr const& request, Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (write.type() != ValueType::Struct) return ErrorValue::INVALID_PARAMETER;
    std::optional<std::string> const name = string_member(write, "name");
    std::optional<std::string> const domain = string_member(write, "domain");
    if (!name || !domain) return ErrorValue::INVALID_PARAMETER;
    ConstValueRef const data = write["data"];
    // An absent "data" and a "data" of Null mean different things below: without it the copy
    // carries no write at all, with Null it carries a write of Null.
    bool const given = data.bound();
    std::string const symbol = string_member(write, "symbol").value_or("");

    // With domain "OrvixSrv" and symbol "CONFIGURATIONS" the target becomes
    // "OrvixSrv.Config::CONFIGURATIONS"; without a symbol it stays "OrvixSrv.Config", the whole
    // configuration.
    std::string target = *domain + kEntrySuffix;
    if (!symbol.empty()) target += SymbolPath::separator() + symbol;
    // The work is done on a copy, so the client's command keeps its own name, write value and
    // options; what it gets back is the result, the extension data and, on failure, a reason.
    Command copy(command);
    copy.set_name(target.c_str());
    ICommandMapper* const state = copy.mapper();
    state->set_domain(domain->c_str());
    // Only the changed mark: the copy is checked and mapped afresh for its own symbol.
    state->set_state_flags(kCommandStateChanged | (given ? kCommandStateWriteGiven : 0));
    copy.set_read_value(Value());
    copy.set_write_value(given ? Value(data) : Value());
    uint32_t options = command_options(command);
    // A Null is written only by a replace, so the bit is added when the client did not set it. A
    // command that already asks for Delete keeps its options as they are.
    if (given && data.type() == ValueType::Null && (options & kDeleteBit) == 0) options |= kReplaceBit;
    copy.set_options(static_cast<CommandOption>(options));

    RequestData fallback;
    ConfigWriteOptions write_options;
    write_options.configuration = *name;
    ErrorValue const ran = handler.host().access().check_request_write_access(
        context.with_domain(domain->c_str()), request_record(request, fallback), copy, true, write_options);
    ErrorValue const result = ran != ErrorValue::SUCCESS ? ran : copy.result();
    // Unlike write_outcome, this sets the reason on every failure, built from the error and
    // whatever reason the copy holds, even an empty one.
    if (result != ErrorValue::SUCCESS) command.set_reason(error_reason_with_path(result, copy.reason()));
    command.set_extension_data(std::as_const(copy).extension_data());
    return result;
}

ErrorValue add_to_configuration_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const&, Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (!is_object_type(write.type())) return ErrorValue::INVALID_PARAMETER;
    std::optional<std::string> const name = string_member(write, "name");
    std::optional<std::string> const path = string_member(write, "path");
    std::optional<std::string> const domain = string_member(write, "domain");
    if (!name || !path || !domain) return ErrorValue::INVALID_PARAMETER;

    ConfigHandler& config = handler.host().config_handler();
    // The value starts as Null and stays so when "default" has nothing at the path. What was read
    // is then written at the same path of the configuration called `name`, so the client sends a
    // path and no value.
    Value value;
    config.get_value(ValueRef(value), path->c_str(), domain->c_str(), ConfigHandler::kDefaultConfiguration);
    ConfigWriteOptions options;
    options.configuration = *name;
    options.commit_synchronously = true;
    // A path that "default" lacks is written as Null, which only a replace writes.
    std::optional<uint32_t> const replace =
        value.type() == ValueType::Null ? std::optional<uint32_t>(kReplaceBit) : std::nullopt;
    return write_outcome(config.write_value(context.with_domain(domain->c_str()), *path, value, options, replace),
                         command);
}

ErrorValue delete_configuration_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command) {
    ConstValueRef const name = std::as_const(command).write_value();
    if (name.type() != ValueType::String) return ErrorValue::INVALID_PARAMETER;
    ExtHost& host = handler.host();
    RequestData fallback;
    RequestData& data = request_record(request, fallback);

    Command list(kConfigurationsSymbol);
    ErrorValue const read = run_listed(host, context, data, list, command);
    if (read != ErrorValue::SUCCESS) return read;
    ConstValueRef const names = std::as_const(list).read_value();
    // A list that is not a vector holds no names, so it gets the same answer as a name that is not
    // in it.
    if (names.type() != ValueType::Vector) return ErrorValue::ENTRY_NOT_FOUND;
    // The search ends at the first element equal to the given name, or at size() when there is
    // none. For a list of "a", "b", "c" and the name "b" it stops at 1, and the entry deleted is
    // "OrvixSrv.Config::CONFIGURATIONS[1]".
    uint64_t position = 0;
    while (position < names.size() && !(names[position] == name)) ++position;
    if (position == names.size()) return ErrorValue::ENTRY_NOT_FOUND;

    Command entry((std::string(kConfigurationsSymbol) + "[" + std::to_string(position) + "]").c_str());
    entry.set_options(CommandOption::Delete);
    return run_listed(host, context, data, entry, command);
}

ErrorValue remove_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                          Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (!is_object_type(write.type()) || !has_member(write, "path") || !has_member(write, "domain") ||
        !has_member(write, "value")) {
        return ErrorValue::INVALID_PARAMETER;
    }
    std::string const path = text_of_value(write["path"]);
    std::string const domain = text_of_value(write["domain"]);
    // Without a "configuration" member the value is taken out of the "default" configuration.
    std::string const configuration = has_member(write, "configuration") ? text_of_value(write["configuration"])
                                                                         : ConfigHandler::kDefaultConfiguration;
    ConstValueRef const unwanted = write["value"];

    ConfigHandler& config = handler.host().config_handler();
    Value list;
    config.get_value(ValueRef(list), path.c_str(), domain.c_str(), configuration.c_str());
    // A path that does not exist or holds something other than a list ends here, before anything
    // is written.
    if (list.type() != ValueType::Vector) return ErrorValue::INVALID_PARAMETER;
    VectorView const elements = list.get_vector();
    // The index moves on only when an element stays, because a removal shifts the next one into
    // its place. Taking 5 out of 3, 5, 5, 7 removes twice at index 1 and leaves 3, 7; stepping on
    // after each removal would skip the second 5.
    for (uint64_t i = 0; i < elements.size();) {
        if (ConstValueRef(list)[i] == unwanted) {
            elements.remove(i, i + 1);
        } else {
            ++i;
        }
    }
    ConfigWriteOptions options;
    options.configuration = configuration;
    // The whole remaining list is written back as a replace. This also happens when no element
    // matched, so an unknown value is no error of its own and the answer is that of the write.
    return write_outcome(config.write_value(context.with_domain(domain.c_str()), path, list, options, kReplaceBit),
                         command);
}

ErrorValue remove_from_configuration_command(CommandHandler&, Context const&, CommandHandlerRequestPtr const&,
                                             Command& command) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (!is_object_type(write.type())) return ErrorValue::INVALID_PARAMETER;
    // "name", "path" and "domain" must each be a String. A command lacking one gets
    // INVALID_PARAMETER, and a complete one is told the operation is not implemented, so no
    // configuration is touched either way.
    if (!string_member(write, "name") || !string_member(write, "path")) return ErrorValue::INVALID_PARAMETER;
    // The arguments are checked; taking a value out of a named configuration is not offered.
    return string_member(write, "domain") ? ErrorValue::NOT_IMPLEMENTED : ErrorValue::INVALID_PARAMETER;
}

}  // namespace OrvixSrv
