#include "user_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "auth/user_settings.h"
#include "config/server_config_keys.h"
#include "host/ext_host.h"
#include "nested_requests.h"
#include "request_engine/request_objects.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace users {

constexpr std::string_view kSeparator{"::"};
constexpr char kParametersMember[] = "parameters";
constexpr char kSettingsMember[] = "settings";
constexpr char kUserNameMember[] = "userName";
constexpr char kChangePasswordMember[] = "changePassword";
constexpr char kCurrentPasswordMember[] = "currentPassword";
constexpr char kNewPasswordMember[] = "newPassword";
constexpr char kAddUserSuffix[] = ".AddUser";
constexpr char kRemoveUserSuffix[] = ".RemoveUser";
constexpr char kChangePasswordSuffix[] = ".ChangePassword";
constexpr char kListUsersSuffix[] = ".ListUsers";
constexpr char kServerConfigPrefix[] = "OrvixSrv.Config::";

std::string qualified(std::string const& domain, std::string const& name) {
    return domain + std::string(kSeparator) + name;
}

// The user a command names. Both parts must be non-empty and free of the separator: a part holding "::" would
// make the user's configuration path, and the account path of its extension, name a member below another
// user's entry instead of an entry of its own.
UserArgument named_user(ConstValueRef argument, bool allow_qualified) {
    UserArgument user = parse_user_argument(argument, allow_qualified);
    if (user.result != ErrorValue::SUCCESS) return user;
    if (user.name.empty() || user.domain.empty() || user.name.find(kSeparator) != std::string::npos ||
        user.domain.find(kSeparator) != std::string::npos) {
        user.result = ErrorValue::INVALID_PARAMETER;
    }
    return user;
}

// Runs one command of `domain` through the host's execution with the caller's context, as the caller's own
// request would run it, and takes its outcome into `target`. An answer that the extension refused counts as
// a failure even when the run itself succeeded, so that it is never reported as success.
ErrorValue exec_into(ExtHost& host, Context const& caller, std::string const& domain, std::string const& name,
                     Value write_value, Command& target, std::optional<CommandOption> options = std::nullopt) {
    CommandGroup group;
    group.set_domain(domain.c_str());
    Command& command = group.emplace(name);
    command.set_customer_data(target.customer_data());
    command.set_write_value(std::move(write_value));
    if (options) {
        command.set_options(
            static_cast<CommandOption>(static_cast<uint32_t>(command.options()) | static_cast<uint32_t>(*options)));
    }
    Context context = caller;
    ErrorValue const run = host.exec(context, &group);
    ErrorValue const outcome = take_group_outcome(group, target, run, false);
    if (outcome != ErrorValue::SUCCESS) return outcome;
    return target.extension_result() != 0 ? ErrorValue::EXTENSION : ErrorValue::SUCCESS;
}

std::string text_of(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

}  // namespace users
}  // namespace

// ---- AddOrChangeUser

ErrorValue add_or_change_user_command(CommandHandler& handler, Context const& context,
                                      CommandHandlerRequestPtr const& request, Command& command) {
    command.set_read_value(Value().set_type(ValueType::Struct));
    ConstValueRef const argument = std::as_const(command).write_value();
    UserArgument const user = users::named_user(argument, false);
    if (user.result != ErrorValue::SUCCESS) return user.result;

    ConstValueRef const parameters = argument[users::kParametersMember];
    if (!parameters.bound()) {
        Value const settings = user_settings_to_value(argument[users::kSettingsMember]);
        return handler.host().config_handler().update_user_group_users(
            settings, users::qualified(user.domain, user.name), command, false, true);
    }

    Value given(parameters);
    if (is_object_type(given.type())) {
        given.get_object().insert_or_update(users::kUserNameMember, Value(std::string_view(user.name)));
    }
    std::optional<NestedRequestParent> parent = server_group_parent(request, command);
    if (!parent) return ErrorValue::INVALID_PARAMETER;
    // The caller's context and user groups, not the server's: the extension then sees who asks (the built-in
    // administrator's account, for one, is the administrator's own), and the caller's right to add users is
    // checked like any other command of the caller's.
    auto const nested = AddOrChangeUserNestedRequest::create(handler, std::move(*parent), context, user.domain,
                                                             user.domain + users::kAddUserSuffix, std::move(given));
    nested->shared_request_data()->user_groups = request->request_data()->user_groups;
    nested->start_first_group();
    return ErrorValue::SUCCESS;
}

// ---- ChangeUserSettings

ErrorValue change_user_settings_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    bool const auth_required = request->request_data()->user_groups.auth_required;
    char const* const session_user = context.session().user();
    bool const has_user = session_user != nullptr && *session_user != '\0';
    std::string const name = auth_required || has_user ? std::string(has_user ? session_user : "") : kSystemUser;
    UserArgument const user = users::named_user(Value(std::string_view(name)), true);
    if (user.result != ErrorValue::SUCCESS) return user.result;

    ConstValueRef const written = std::as_const(command).write_value();
    bool const writes = written.bound() && written.type() != ValueType::Null;
    if (writes && auth_required) {
        Value groups;
        config.get_value_at(ValueRef(groups), {kUserGroupUsers, user.domain, user.name, kUserGroupsKey}, kServerDomain);
        if (groups.type() != ValueType::Vector) return ErrorValue::INSUFFICIENT_ACCESS;
        for (uint64_t i = 0; i < groups.size(); ++i) {
            if (users::text_of(ConstValueRef(groups)[i]) == kGuestsGroup) return ErrorValue::INSUFFICIENT_ACCESS;
        }
    }

    ConstValueRef const change = writes ? written[users::kChangePasswordMember] : ConstValueRef();
    if (change.bound()) {
        if (Value(change[users::kNewPasswordMember]) == Value(change[users::kCurrentPasswordMember])) {
            return ErrorValue::INVALID_PARAMETER;
        }
        ErrorValue const changed = users::exec_into(host, context, user.domain,
                                                    user.domain + users::kChangePasswordSuffix, Value(change), command);
        if (changed != ErrorValue::SUCCESS) return changed;
        SessionData record;
        if (host.sessions().get_session_data(context.session(), record) == ErrorValue::SUCCESS &&
            record.force_password_change) {
            record.force_password_change = false;
            (void)config.set_force_password_change(host.server_context(), record);
            (void)host.sessions().update_session(context.session().id(), record);
        }
    }

    Value const settings = user_settings_to_value(written);
    return config.update_user_group_users(settings, users::qualified(user.domain, user.name), command, true, false);
}

// ---- DefaultAuthExtension, DefaultUserGroup

ErrorValue default_auth_extension_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                          Command& command) {
    ExtHost& host = handler.host();
    std::string const configured = users::text_of(host.get_value(kDefaultAuthExtensionKey, kServerDomain));
    std::shared_ptr<IDomain> const domain = host.get_domain(configured.c_str());
    bool usable = false;
    if (domain) {
        DomainState const state = domain->state();
        usable = (state == DomainState::Loaded || state == DomainState::Initialized) && domain->is_valid();
    }
    command.set_read_value(Value(usable ? domain->name() : kUserManagementDomain));
    return ErrorValue::SUCCESS;
}

ErrorValue default_user_group_command(CommandHandler&, Context const&, CommandHandlerRequestPtr const&,
                                      Command& command) {
    command.set_read_value(Value(kUsersGroup));
    return ErrorValue::SUCCESS;
}

// ---- RemoveUser

ErrorValue remove_user_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const&,
                               Command& command) {
    ExtHost& host = handler.host();
    UserArgument const user = users::named_user(std::as_const(command).write_value(), true);
    if (user.result != ErrorValue::SUCCESS) return user.result;

    // Both removals run with the caller's context, so that the extension's own checks of who asks and the
    // caller's write access apply as they would to the caller's own commands.
    std::string const function = user.domain + users::kRemoveUserSuffix;
    bool const in_domain = host.config_handler().get_write_value_schema(function.c_str(), command.version()) != nullptr;
    if (in_domain) {
        ErrorValue const removed =
            users::exec_into(host, context, user.domain, function, Value(std::string_view(user.name)), command);
        if (removed != ErrorValue::SUCCESS) return removed;
    }
    std::string const entry =
        std::string(users::kServerConfigPrefix) + kUserGroupUsers + "::" + users::qualified(user.domain, user.name);
    ErrorValue const deleted =
        users::exec_into(host, context, kServerDomain, entry, Value(), command, CommandOption::Delete);
    // A domain may take the user's entry with its account (the user management does): once the account has
    // gone, an entry that is gone too is the removal done, not a failure.
    if (deleted == ErrorValue::ENTRY_NOT_FOUND && in_domain) {
        command.mapper()->set_server_result(ErrorValue::SUCCESS);
        command.set_extension_result(0);
        command.set_reason("");
        return ErrorValue::SUCCESS;
    }
    return deleted;
}

// ---- ListUserGroups, ListUserNames, ListUsers

ErrorValue list_user_groups_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                    Command& command) {
    Value groups;
    handler.host().config_handler().get_value_at(ValueRef(groups), {kUserGroups}, kServerDomain);
    Value names;
    VectorView const list = names.set_type(ValueType::Vector).get_vector();
    if (is_object_type(groups.type())) {
        for (auto const& [name, entry] : ConstValueRef(groups).get_object().entries()) list << Value(name);
    }
    command.set_read_value(std::move(names));
    return ErrorValue::SUCCESS;
}

ErrorValue list_user_names_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                                   Command& command) {
    ExtHost& host = handler.host();
    Value domains;
    host.config_handler().get_value_at(ValueRef(domains), {kUserGroupUsers}, kServerDomain);
    if (!is_object_type(domains.type())) return ErrorValue::INVALID_PARAMETER;
    std::string const default_domain = users::text_of(host.get_value(kDefaultAuthExtensionKey, kServerDomain));

    Value names;
    VectorView const list = names.set_type(ValueType::Vector).get_vector();
    for (auto const& [domain, accounts] : ConstValueRef(domains).get_object().entries()) {
        if (!is_object_type(accounts.type())) continue;
        bool const bare = std::string_view(domain) == default_domain;
        for (auto const& [name, settings] : accounts.get_object().entries()) {
            std::string_view const user(name);
            if (user == kGuestUserName || user == kSystemUserName) continue;
            list << Value(bare ? std::string(user) : users::qualified(std::string(domain), std::string(user)));
        }
    }
    command.set_read_value(std::move(names));
    return ErrorValue::SUCCESS;
}

ErrorValue list_users_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command) {
    ExtHost& host = handler.host();
    ConfigHandler& config = host.config_handler();
    std::optional<NestedRequestParent> parent = server_group_parent(request, command);
    if (!parent) return ErrorValue::INVALID_PARAMETER;

    std::shared_ptr<RequestData> record = nested_record(request);
    for (std::string const& name : host.list_domain_names()) {
        std::shared_ptr<IDomain> const domain = host.get_domain(name.c_str());
        if (!domain || domain->state() != DomainState::Initialized || !domain->is_auth_extension()) continue;
        // Only a listing the domain serves itself: a configured symbol of that name mapped elsewhere would
        // hand the users of another domain out under this one.
        std::string const symbol = name + users::kListUsersSuffix;
        if (config.find_symbol_domain(symbol.c_str()) != name) continue;
        internal_group(*record, name).emplace(symbol);
    }
    if (record->command_groups.empty()) return ErrorValue::UNEXPECTED;
    auto const nested = ListUsersNestedRequest::create(handler, std::move(*parent), context, std::move(record));
    nested->start();
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv
