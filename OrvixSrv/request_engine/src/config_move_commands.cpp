// Rename and Copy of a configuration entry, and of the files and folders below a virtual directory.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/symbol_path.h"
#include "config/change_set.h"
#include "config/command_mapping.h"
#include "config_commands.h"
#include "file_commands.h"
#include "file_paths.h"
#include "host/ext_host.h"
#include "request_engine/request_objects.h"

namespace OrvixSrv {

namespace {

constexpr char kNotAStructText[] = "Expected a struct as write value.";
constexpr char kNotStringsText[] = "Expected strings for parameters 'old' and 'new'.";
constexpr char kOldParentText[] = "Invalid rename operation. The old path is a parent symbol of the new path.";
constexpr char kNewParentText[] = "Invalid rename operation. The new path is a parent symbol of the old path.";
constexpr char kTransactionFailedText[] = "Transaction failed.";
constexpr char kVirtualDirectoriesKey[] = "VIRTUALDIRECTORIES";
constexpr std::string_view kVirtualDirectoriesPrefix = "VIRTUALDIRECTORIES::";
constexpr std::string_view kFilesPrefix = "FILES";
constexpr char kConfigSymbolTail[] = ".Config";

// Whether the first path's segments begin the second's and are fewer.
bool is_parent_path(std::vector<std::string> const& parent, std::vector<std::string> const& child) {
    if (parent.size() >= child.size()) return false;
    for (std::size_t i = 0; i < parent.size(); ++i) {
        if (parent[i] != child[i]) return false;
    }
    return true;
}

// A configuration command on the path of the domain's configuration.
Command entry_command(std::string const& domain, std::string const& path, uint32_t options) {
    Command command((domain + kConfigSymbolTail + SymbolPath::separator() + path).c_str());
    command.set_options(static_cast<CommandOption>(options));
    return command;
}

std::string_view after_prefix(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

}  // namespace

ErrorValue copy_or_rename(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command, bool copy) {
    ConstValueRef const write = std::as_const(command).write_value();
    if (write.type() != ValueType::Struct) {
        command.set_reason(kNotAStructText);
        return ErrorValue::INVALID_PARAMETER;
    }
    std::optional<std::string> const old_member = string_member(write, "old");
    std::optional<std::string> const new_member = string_member(write, "new");
    if (!old_member || !new_member) {
        command.set_reason(kNotStringsText);
        return ErrorValue::INVALID_PARAMETER;
    }
    std::string const& old_path = *old_member;
    std::string const& new_path = *new_member;
    std::string const domain = string_member(write, "domain").value_or(kServerDomain);
    std::string const configuration =
        string_member(write, "configuration").value_or(ConfigHandler::kDefaultConfiguration);
    if (old_path == new_path) return ErrorValue::SUCCESS;

    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    Context const own = context.with_domain(domain.c_str());
    RequestData fallback;
    RequestData& data = request_record(request, fallback);

    if (!copy) {
        ResultPair const allowed = host.config_access().before_rename(own, old_path, new_path, "");
        if (allowed.result() != ErrorValue::SUCCESS) {
            command.set_reason(
                error_reason_with_path(allowed.result(), allowed.text() != nullptr ? allowed.text() : ""));
            return allowed.result();
        }
    }

    Value existing;
    config.get_value(ValueRef(existing), new_path.c_str(), domain.c_str(), configuration.c_str());
    if (existing.type() != ValueType::Null) {
        command.set_reason("An item with name " + new_path + " already exists.");
        return ErrorValue::INVALID_PARAMETER;
    }

    std::string_view const old_view = old_path;
    // "old" names a virtual directory itself, whose entry is renamed or copied as any other.
    bool directory_entry = false;
    if (old_view.starts_with(kVirtualDirectoriesPrefix) && configuration == ConfigHandler::kDefaultConfiguration) {
        std::string const from = normalize_virtual_path(after_prefix(old_view, kVirtualDirectoriesPrefix));
        std::string const to = normalize_virtual_path(after_prefix(new_path, kVirtualDirectoriesPrefix));
        // A file renamed or copied to a page's name is a page placed, as an upload of it would be.
        if (!may_place_page(host, data.user_groups, to)) return ErrorValue::INSUFFICIENT_ACCESS;
        ResultPair const moved = config.check_move(from, to, data.user_groups, copy);
        if (moved.result() != ErrorValue::SKIP) return merge_result_reason(moved, command);
        directory_entry = std::string_view(new_path).starts_with(kVirtualDirectoriesPrefix);
    }

    GroupAccessCache cache;
    // A rename of a FILES entry is carried out where it is applied, which moves the rules of the groups along;
    // a copy has nothing to apply and writes its copy as any other entry.
    bool const applied_rename = !copy && old_view.starts_with(kFilesPrefix);
    if (applied_rename) {
        // Nothing runs for it here, so the caller's right to change both entries is asked first.
        for (std::string const* path : {&old_path, &new_path}) {
            Command probe = entry_command(domain, *path, static_cast<uint32_t>(CommandOption::Delete));
            ErrorValue const checked = host.access().check_write_access(own, data.user_groups, probe, cache, &data);
            if (checked != ErrorValue::SUCCESS)
                return merge_result_reason(ResultPair(checked, probe.reason()), command);
        }
    } else {
        Value entry;
        config.get_value(ValueRef(entry), old_path.c_str(), domain.c_str(), configuration.c_str());
        if (entry.type() == ValueType::Null) {
            command.set_reason("Old value does not exist at path '" + old_path + "'.");
            return ErrorValue::INVALID_PARAMETER;
        }
        if (!copy) {
            std::vector<std::string> const old_segments = SymbolPath::split_segments(old_path.c_str());
            std::vector<std::string> const new_segments = SymbolPath::split_segments(new_path.c_str());
            if (is_parent_path(old_segments, new_segments)) {
                command.set_reason(kOldParentText);
                return ErrorValue::INVALID_SUBSYMBOL;
            }
            if (is_parent_path(new_segments, old_segments)) {
                command.set_reason(kNewParentText);
                return ErrorValue::INVALID_SUBSYMBOL;
            }
        }
        CommandGroup group;
        if (directory_entry) {
            // The schema of the virtual directories describes no members, which therefore are written only with
            // the whole map: the map goes as one write, the entry under its new name (and, for a rename, no
            // longer under its old one), and is checked as every write of it is.
            Value directories;
            config.get_value(ValueRef(directories), kVirtualDirectoriesKey, domain.c_str(), configuration.c_str());
            ObjectView const members = directories.get_object();
            if (!copy) members.remove(std::string(after_prefix(old_path, kVirtualDirectoriesPrefix)));
            members.insert_or_update(std::string(after_prefix(new_path, kVirtualDirectoriesPrefix)), std::move(entry));
            Command whole = entry_command(domain, kVirtualDirectoriesKey,
                                          static_cast<uint32_t>(CommandOption::Replace) | kCommandOptionBatch);
            whole.set_write_value(std::move(directories));
            group.add(std::move(whole));
        } else {
            Command written = entry_command(domain, new_path, kCommandOptionBatch);
            written.set_write_value(std::move(entry));
            group.add(std::move(written));
            if (!copy) {
                group.add(entry_command(domain, old_path,
                                        static_cast<uint32_t>(CommandOption::Delete) | kCommandOptionBatch));
            }
        }
        // Every command of the transaction must be one the caller may write, as a client's own would be; the
        // check maps each onto its configuration, which the transaction runs in the caller's name.
        for (std::size_t i = 0; i < group.size(); ++i) {
            Command& step = *group[i];
            ErrorValue const checked = host.access().check_write_access(own, data.user_groups, step, cache, &data);
            if (checked != ErrorValue::SUCCESS) return merge_result_reason(ResultPair(checked, step.reason()), command);
            if ((command_state(step) & kCommandStateConfig) == 0) return ErrorValue::INVALID_PARAMETER;
        }
        ErrorValue ran = config.execute_config_group(own, group, configuration, nullptr, true, false, data.id);
        for (std::size_t i = 0; ran == ErrorValue::SUCCESS && i < group.size(); ++i) ran = group[i]->result();
        if (ran != ErrorValue::SUCCESS) {
            command.set_reason(kTransactionFailedText);
            return ran;
        }
    }

    if (configuration == ConfigHandler::kDefaultConfiguration) {
        ChangeSet changes;
        changes.emplace(old_path, ChangeTypeWrapper(copy ? ConfigChangeType::Change : ConfigChangeType::Rename, ""));
        Value moves;
        moves.set_type(ValueType::Map).get_object().insert(old_path, Value(std::string_view(new_path)));
        host.config_access().commit(own, changes, moves, "", std::nullopt);
    }
    return ErrorValue::SUCCESS;
}

ErrorValue rename_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command) {
    return copy_or_rename(handler, context, request, command, false);
}

ErrorValue copy_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                        Command& command) {
    return copy_or_rename(handler, context, request, command, true);
}

}  // namespace OrvixSrv
