// The server domain's command loop and the table of its built-in commands.
//
// The loop holds one count of the request on the server domain for the whole group, one more for each table
// command while its handler runs and one for each command a nested request answers until it has: the server
// configuration is flushed to the storage exactly when the count returns to zero, so every change a request
// makes reaches the storage once, after its last server command.

#include <string>

#include "OrvixSrv/StorageExt.h"
#include "alarm_event_commands.h"
#include "config/command_mapping.h"
#include "definitions_command.h"
#include "diagnostics_command.h"
#include "event_commands.h"
#include "file_commands.h"
#include "host/ext_host.h"
#include "login_commands.h"
#include "request_engine/command_handler.h"
#include "schema_command.h"
#include "session_commands.h"
#include "session_queries.h"
#include "symbol_commands.h"
#include "user_commands.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

constexpr uint32_t kGroupWebSocket = static_cast<uint32_t>(CommandGroupFlag::WebSocket);

// The handler of every command whose own handler is not built yet: the command's name is the reason.
ErrorValue not_implemented(CommandHandler&, Context const&, CommandHandlerRequestPtr const&, Command& command) {
    command.set_reason(command.mapping() != nullptr ? command.mapping() : "");
    return ErrorValue::NOT_IMPLEMENTED;
}

}  // namespace

// Built once, on the first call, and constant afterwards; C++ guards the initialization of a
// function's static, so concurrent requests can look handlers up without a lock. Each name first
// gets not_implemented and is then given its own handler where there is one. A name left with the
// default answers NOT_IMPLEMENTED, while a name outside the table ends as INVALID_METHOD in
// run_server_group.
std::map<std::string, ServerCommandHandler> const& server_command_table() {
    static std::map<std::string, ServerCommandHandler> const kTable = [] {
        static constexpr char const* kNames[] = {
            "AddOrChangeUser",
            "AddSymbol",
            "AddSymbols",
            "AddToConfiguration",
            "ChangeUserSettings",
            "ConfirmAlarm",
            "Copy",
            "CreateEvent",
            "DefaultAuthExtension",
            "DefaultUserGroup",
            "Delete",
            "DeleteConfiguration",
            "Diagnostics",
            "Export",
            "ForceLogout",
            "GetConfiguration",
            "GetCurrentUser",
            "GetDefinitions",
            "GetFileInformation",
            "GetSchema",
            "GetServerInformation",
            "GetSymbolAccess",
            "Heartbeat",
            "Import",
            "IsAuthRequired",
            "IsSymbolOutdated",
            "ListActiveSessions",
            "ListConfigurations",
            "ListDomains",
            "ListEvents",
            "ListFiles",
            "ListInternalSymbols",
            "ListOutdatedSymbols",
            "ListSymbolNames",
            "ListSymbols",
            "ListUserGroups",
            "ListUserNames",
            "ListUsers",
            "LocalizeText",
            "Login",
            "Logout",
            "RefreshDefinitions",
            "Remove",
            "RemoveFromConfiguration",
            "RemoveUnusedDefinitions",
            "RemoveUser",
            "Rename",
            "RenameConfiguration",
            "Restart",
            "SetConfiguration",
            "SetLocale",
            "Shutdown",
            "SubscribeEvents",
            "Unsubscribe",
            "UnsubscribeEvents",
            "UpdateEventsSubscription",
            "Upload",
        };
        // Adding or removing a name means changing this number too, or the build stops. It counts
        // the entries of the array, not distinct names: emplace would silently drop a repeated
        // one.
        static_assert(sizeof kNames / sizeof kNames[0] == 57, "the server domain has 57 built-in commands");
        std::map<std::string, ServerCommandHandler> table;
        for (char const* name : kNames) table.emplace(name, &not_implemented);
        // at() throws for a name that is not in the list above, so a misspelled name fails when
        // the table is first built; operator[] would quietly add a new command.
        table.at("GetSchema") = &get_schema_command;
        table.at("ListEvents") = &list_events_command;
        table.at("SubscribeEvents") = &subscribe_events_command;
        table.at("UnsubscribeEvents") = &unsubscribe_events_command;
        table.at("UpdateEventsSubscription") = &update_events_subscription_command;
        table.at("GetDefinitions") = &get_definitions_command;
        table.at("ListActiveSessions") = &list_active_sessions_command;
        table.at("Login") = &login_command;
        table.at("Logout") = &logout_command;
        table.at("SetLocale") = &set_locale_command;
        table.at("LocalizeText") = &localize_text_command;
        table.at("Restart") = &restart_command;
        table.at("Shutdown") = &shutdown_command;
        table.at("ConfirmAlarm") = &confirm_alarm_command;
        table.at("CreateEvent") = &create_event_command;
        table.at("Diagnostics") = &diagnostics_command;
        table.at("AddSymbol") = &add_symbol_command;
        table.at("AddSymbols") = &add_symbols_command;
        table.at("IsSymbolOutdated") = &is_symbol_outdated_command;
        table.at("ListSymbols") = &list_symbols_command;
        table.at("ListSymbolNames") = &list_symbol_names_command;
        table.at("ListInternalSymbols") = &list_internal_symbols_command;
        table.at("ListOutdatedSymbols") = &list_outdated_symbols_command;
        table.at("RefreshDefinitions") = &refresh_definitions_command;
        table.at("RemoveUnusedDefinitions") = &remove_unused_definitions_command;
        table.at("GetFileInformation") = &get_file_information_command;
        table.at("ListFiles") = &list_files_command;
        table.at("Delete") = &delete_command;
        table.at("Upload") = &upload_command;
        table.at("AddOrChangeUser") = &add_or_change_user_command;
        table.at("ChangeUserSettings") = &change_user_settings_command;
        table.at("DefaultAuthExtension") = &default_auth_extension_command;
        table.at("DefaultUserGroup") = &default_user_group_command;
        table.at("RemoveUser") = &remove_user_command;
        table.at("ListUserGroups") = &list_user_groups_command;
        table.at("ListUserNames") = &list_user_names_command;
        table.at("ListUsers") = &list_users_command;
        table.at("ForceLogout") = &force_logout_command;
        table.at("GetCurrentUser") = &get_current_user_command;
        table.at("Heartbeat") = &heartbeat_command;
        table.at("IsAuthRequired") = &is_auth_required_command;
        table.at("GetSymbolAccess") = &get_symbol_access_command;
        table.at("GetServerInformation") = &get_server_information_command;
        table.at("Unsubscribe") = &unsubscribe_command;
        table.at("ListDomains") = &list_domains_command;
        return table;
    }();
    return kTable;
}

// Hands the group to the configuration handler first, then takes the commands in order: access
// check, handler, result, answer. The returned result speaks only for the final flush; the outcome
// of a single command is stored in that command.
ResultPair CommandHandler::run_server_group(CommandHandlerRequestPtr const& request, CommandGroup& group,
                                            RunOptions const& options) {
    Context& context = request->context();
    RequestData& data = *request->request_data();
    context.set_hash(data.request_number);
    bool const websocket = (group.mapper()->state_flags() & kGroupWebSocket) != 0;
    ConfigWriteOptions write_options;
    write_options.configuration = ConfigHandler::kDefaultConfiguration;
    write_options.commit_synchronously = websocket;
    ConfigHandler& config = host_.config_handler();

    // The group's own count, given back after the loop. It keeps the count above zero between two
    // commands, so that the first one to finish does not set off the flush.
    config.add_subscription_hash(kServerDomain, data.request_number);
    // Runs ahead of the loop, which neither checks nor dispatches a command whose state carries
    // the Config flag, but only passes it on to command_done.
    config.execute_config_group(context, group, ConfigHandler::kDefaultConfiguration, nullptr, websocket, false,
                                options.request_id);
    request->set_expected_answers(kServerDomain, group.size());

    std::map<std::string, ServerCommandHandler> const& table = server_command_table();
    IAsyncRequestResponse* const answer = request->response();
    // The group may be answered, and its request handed on, by the last command: its size is read first.
    std::size_t const count = group.size();
    for (std::size_t i = 0; i < count; ++i) {
        Command& command = *group[i];
        // The mark belongs to the request, not to the command: left over from an earlier deferred
        // command, it would keep this one from being finished and answered.
        request->set_deferred(false);
        uint32_t flags = command_state(command);
        if ((flags & kCommandStateSkip) == 0) {
            bool const is_config = (flags & kCommandStateConfig) != 0;
            if (!is_config) {
                command.set_processed_start(Timestamp::now());
                host_.access().check_request_write_access(context, data, command, false, write_options);
                // Read again because the access check works on the command and may change its
                // state; the test below must see a command that was refused or set to be skipped.
                flags = command_state(command);
            }
            if ((flags & (kCommandStateSkip | kCommandStateConfig | kCommandStateOffline)) == 0) {
                // Taken before the handler runs and given back below, unless the handler defers
                // its answer; then the count stays until that answer is there.
                config.add_subscription_hash(kServerDomain, data.request_number);
                ICommandMapper* const state = command.mapper();
                char const* const symbol = state->source_name();
                // Two separate lookups: the symbol, by its source name or else the command's name,
                // must be configured, and the handler is found by the mapping. A configured symbol
                // under another name therefore still reaches the built-in command it is mapped to.
                // If either lookup fails, no handler runs and the outcome is INVALID_METHOD.
                bool const known =
                    config.symbol_settings(symbol != nullptr && *symbol != '\0' ? symbol : command.name()).has_value();
                auto const handler = table.find(command.mapping() != nullptr ? command.mapping() : "");
                ErrorValue const outcome = known && handler != table.end()
                                               ? handler->second(*this, context, request, command)
                                               : ErrorValue::INVALID_METHOD;
                // For a deferred command the finished flag, the results and the count are all left
                // alone here, as its answer is still to come.
                if (!request->is_deferred()) {
                    state->set_state_flags(state->state_flags() | kCommandStateAnswerFinished);
                    // An INVALID_SUBSYMBOL already set on the command is kept, and the handler's
                    // outcome does not replace it.
                    if (command.server_result() != ErrorValue::INVALID_SUBSYMBOL) {
                        state->set_server_result(outcome);
                        command.set_extension_result(static_cast<uint32_t>(outcome));
                    }
                    config.remove_subscription_hash(kServerDomain, data.request_number);
                }
            }
        }
        if (!request->is_deferred()) {
            // Skipped, offline and configuration commands come through here too, so that they are
            // counted as answered. Any result but IGNORE ends the loop and leaves the remaining
            // commands unrun, yet the group's count is still given back below.
            if (answer->command_done(context, &group, &command).result() != ErrorValue::IGNORE) break;
        }
    }

    // Starting from zero, a group of two table commands moves the count 1, 2, 1, 2, 1, 0 and
    // flushes here. If the second one is deferred, its count is still held, this call leaves 1,
    // and no flush happens here.
    if (config.remove_subscription_hash(kServerDomain, data.request_number)) {
        if (IOrvixSrvStorageExt* const storage = host_.storage()) {
            // A copy, so that setting the server domain for the flush does not change the context
            // of the request.
            Context flush_context = context;
            flush_context.set_domain(kServerDomain);
            ErrorValue const flushed = storage->flush(flush_context);
            // A failed flush becomes the result of the group, although its commands have already
            // gone through command_done with their own results.
            if (flushed != ErrorValue::SUCCESS) return ResultPair(flushed);
        }
    }
    return {};
}

}  // namespace OrvixSrv
