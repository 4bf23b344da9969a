// The user commands addressed to the domain, and what the extension does on the server for them.

#include <string_view>

#include "Helper/log.h"
#include "account_record.h"
#include "user_management.h"
#include "value_reads.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::EndpointInfo;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

constexpr char kUnknownCommand[] =
    "Unknown command. Command handler missing. Please check the version of the extension.";
constexpr char kUserNotFound[] = "Unable to find a user account with the given name";
constexpr char kAdministratorRefused[] = "Only the built-in administrator may change the built-in administrator.";
// 300 seconds are the 5 minutes named in the message of change_password; the two must change
// together.
constexpr int64_t kMinimumSecondsBetweenChanges = 300;

// An empty reason leaves the command's reason untouched, so the code alone is reported.
void fail(OrvixSrv::Command& command, uint32_t code, std::string const& reason = std::string()) {
    command.set_extension_result(code);
    if (!reason.empty()) command.set_reason(reason);
}

void fail(OrvixSrv::Command& command, UserResult code, std::string const& reason = std::string()) {
    fail(command, static_cast<uint32_t>(code), reason);
}

bool is_map(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }

}  // namespace

void OrvixUserManagement::on_request(Context const& context, OrvixSrv::CommandGroup* group) {
    if (group == nullptr) return;
    // Commands are answered one by one, each with its own result; a refused or unknown command
    // does not keep the later ones from running.
    for (auto it = group->begin_vector(); it != group->end_vector(); ++it) {
        Command& command = *it;
        std::string_view const name = command.mapping();
        if (name == "AddUser") {
            add_user(Context(context), command);
        } else if (name == "RemoveUser") {
            remove_user(Context(context), command);
        } else if (name == "RenameUser") {
            // This check stands here because rename_user is not given the caller. Both names
            // matter: renaming another account to the administrator's name would put that account
            // in its place.
            if (!may_act_on_administrator(context) &&
                (text_of(command.write_value()["currentUserName"]) == kAdministrator ||
                 text_of(command.write_value()["newUserName"]) == kAdministrator)) {
                fail(command, static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS), kAdministratorRefused);
                continue;
            }
            rename_user(command);
        } else if (name == "ChangePassword") {
            change_password(Context(context), command);
        } else if (name == "ListUsers") {
            list_users(command, false);
        } else if (name == "ListDisabledUsers") {
            list_users(command, true);
        } else if (name == "EnableUser") {
            set_user_enabled(command, true, context);
        } else if (name == "DisableUser") {
            set_user_enabled(command, false, context);
        } else if (name == "GetComplexityRules") {
            command.set_read_value(make_complexity_rules(config("PASSWORD_FORCE_COMPLEX").get_int32(),
                                                         config("PASSWORD_MINIMUM_LENGTH").get_int32(),
                                                         RuleForm::Client));
            command.set_extension_result(0);
        } else if (name == "Enable2FA") {
            enable_2fa(context, command);
        } else if (name == "Disable2FA") {
            disable_2fa(context, command);
        } else if (name == "Reset2FA") {
            reset_2fa(context, command);
        } else if (name == "Get2FAStatus") {
            get_2fa_status(context, command);
        } else {
            fail(command, UserResult::INVALID_SYMBOL, kUnknownCommand);
        }
    }
}

// ---- Helpers on the server

void OrvixUserManagement::force_logout(Context const& caller, std::string const& name, uint32_t socket_id) {
    // The command runs under the extension's own context, moved to the server domain, but carries
    // the socket id and the user of the caller's session.
    Context context = own_context_.with_domain(kServerDomain);
    context.session().set_socket_id(socket_id);
    context.session().set_user(caller.session().user());
    Command command("ForceLogout");
    command.set_write_value(Value(own_domain() + "::" + name));
    // The outcome is not looked at, so a logout that fails does not turn a stored account change
    // into an error.
    host_->exec(context, &command);
}

bool OrvixUserManagement::rename_user_group_entry(std::string const& old_name, std::string const& new_name) {
    Context const context = own_context_.with_domain(kServerDomain);
    Command command("Rename");
    Value request;
    OrvixSrv::ObjectView const fields = ValueRef(request).ensure_object();
    fields.insert("domain", Value(kServerDomain));
    fields.insert("old", Value(user_group_path(old_name)));
    fields.insert("new", Value(user_group_path(new_name)));
    command.set_write_value(std::move(request));
    // Two results count: exec may succeed in delivering the command while the command itself
    // reports a failure.
    return host_->exec(context, &command) == ErrorValue::SUCCESS && command.result() == ErrorValue::SUCCESS;
}

bool OrvixUserManagement::rename_account_entry(std::string const& old_name, std::string const& new_name) {
    // The counterpart of rename_user_group_entry for the extension's own domain. rename_user calls
    // both with the names swapped to undo a rename.
    Command command("Rename");
    Value request;
    OrvixSrv::ObjectView const fields = ValueRef(request).ensure_object();
    fields.insert("domain", Value(own_domain()));
    fields.insert("old", Value("USERS::" + old_name));
    fields.insert("new", Value("USERS::" + new_name));
    command.set_write_value(std::move(request));
    return host_->exec(own_context_, &command) == ErrorValue::SUCCESS && command.result() == ErrorValue::SUCCESS;
}

OrvixSrv::ResultPair OrvixUserManagement::delete_account_entries(std::string const& name) {
    ErrorValue const deleted = write_server(user_group_path(name), nullptr);
    // An entry that is already gone counts as deleted, so the call can be repeated. Another error
    // returns before the counter is touched.
    if (deleted != ErrorValue::SUCCESS && deleted != ErrorValue::ENTRY_NOT_FOUND) return deleted;
    // The count of failed logins goes with the account, or a new account of the same name would
    // start with it.
    std::lock_guard const lock(counter_mutex_);
    failed_logins_.erase(name);
    return ResultPair();
}

// ---- Account commands

void OrvixUserManagement::add_user(Context const& caller, Command& command) {
    std::string const name = text_of(command.write_value()["userName"]);
    std::string const password = text_of(command.write_value()["password"]);
    ConstValueRef const enabled_value = command.write_value()["enabled"];
    // A command without the member creates an enabled account.
    bool const enabled = enabled_value.isset() ? enabled_value.get_bool() : true;
    // Replacing the built-in administrator's record would hand the account to whoever sent the command.
    if (name == kAdministrator && !may_act_on_administrator(caller)) {
        fail(command, static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS), kAdministratorRefused);
        return;
    }

    std::string const path = "USERS::" + name;
    Value record = host_->get_config_value(caller, path.c_str());
    // With no usable record under this name the work starts from an empty object; an existing one
    // is kept for now, because its password history is needed below.
    if (!is_map(record)) {
        record = Value();
        ValueRef(record).ensure_object();
    }
    if (has_secret(ConstValueRef(record)[Member::kSecret])) {
        Value const empty("");
        write(caller, path + "::SECRET::value", &empty);
    }
    // The check runs against the existing record, so adding a user again under the same name does
    // not get round the password history.
    PasswordCheckResult const checked = validate_new_password(password, record);
    if (checked.code != 0) {
        fail(command, checked.code, checked.message);
        return;
    }
    int32_t const history_size = config("PASSWORD_HISTORY_SIZE").get_int32();
    // The rebuild works on the local value, which reaches the configuration only through the write
    // below. Two-factor authentication starts switched on whenever the mode is not 0.
    int const rebuilt =
        AccountRecord(ValueRef(record), name).rebuild(password, enabled, two_factor_mode_.load() != 0, history_size);
    if (rebuilt != 0) {
        // The codes of rebuild, 4 for an empty password and 1 for a failure, are passed on as they
        // are.
        fail(command, static_cast<uint32_t>(rebuilt));
        return;
    }
    if (write(internal(caller), path, &record) != ErrorValue::SUCCESS) {
        fail(command, UserResult::ERROR_ADDUSER,
             "Unable to set the user account configuration in the '" + own_domain() + "' domain");
        return;
    }
    // An existing entry is left alone, so a user who is added again keeps the groups already
    // assigned. Only a new one is placed in __SystemUsers.
    if (!server_config(user_group_path(name)).isset()) {
        Value entry;
        Value groups;
        ValueRef(groups).ensure_vector() << Value("__SystemUsers");
        ValueRef(entry).ensure_object().insert("USERGROUPUSERS_GROUPS", std::move(groups));
        if (write_server(user_group_path(name), &entry) != ErrorValue::SUCCESS) {
            fail(command, UserResult::GROUP_ACCESS,
                 std::string("Unable to set the user account configuration in the '") + kServerDomain + "' domain");
            return;
        }
    }
    // Comes last, when both entries are stored, so that a new login already meets the new record.
    force_logout(caller, name, caller.session().socket_id());
    OrvixSrv::Log(OrvixSrv::Severity::Diagnostics, "MSG_ADDUSER_SUCCESS", caller) << name;
    command.set_extension_result(0);
}

void OrvixUserManagement::remove_user(Context const& caller, Command& command) {
    // Here the write value is the name itself and not an object with a member for it, as in
    // set_user_enabled.
    std::string const name = text_of(command.write_value());
    if (name == kAdministrator && !may_act_on_administrator(caller)) {
        fail(command, static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS), kAdministratorRefused);
        return;
    }
    std::string const path = "USERS::" + name;
    // Asked first, so that an unknown name gets its own result code and not that of a failed
    // removal.
    if (!host_->get_config_value(caller, path.c_str()).isset()) {
        fail(command, UserResult::USER_NOT_FOUND, kUserNotFound);
        return;
    }
    // A null value stands for the removal of the entry.
    if (write(caller, path, nullptr) != ErrorValue::SUCCESS) {
        fail(command, UserResult::REMOVEUSER,
             "Unable to remove the user account from the authentication extension's configuration");
        return;
    }
    command.set_extension_result(0);
}

void OrvixUserManagement::rename_user(Command& command) {
    std::string const current = text_of(command.write_value()["currentUserName"]);
    std::string const next = text_of(command.write_value()["newUserName"]);
    if (!config("USERS::" + current).isset()) {
        fail(command, UserResult::USER_NOT_FOUND, kUserNotFound);
        return;
    }
    // Giving an account its present name also ends here, because the entry found is its own.
    if (config("USERS::" + next).isset()) {
        fail(command, UserResult::USER_ALREADY_EXISTS, "The new name is already used by an existing user account");
        return;
    }
    // The user group entry is renamed first, then the account, then the auto-login setting. A step
    // that fails undoes the earlier ones in reverse order, so that both domains go on using the
    // same name.
    if (!rename_user_group_entry(current, next)) {
        fail(command, UserResult::RENAMEUSER,
             std::string("Unable to rename the user account configuration in the '") + kServerDomain +
                 "' domain using the global 'Rename' function symbol");
        return;
    }
    if (!rename_account_entry(current, next)) {
        // Only the user group entry has been renamed at this point, so it alone is turned back.
        rename_user_group_entry(next, current);
        fail(command, UserResult::RENAMEUSER,
             "Unable to rename the user account in the extension's configuration using the global 'Rename' function "
             "symbol");
        return;
    }
    // The setting refers to the user by name and would otherwise point to an account that no
    // longer exists. It is changed only if it names the renamed user.
    Value const auto_login = server_config("AUTO_LOGINUSER");
    if (auto_login.type() == ValueType::String && text_of(auto_login) == current) {
        Value const renamed(next);
        if (write_server("AUTO_LOGINUSER", &renamed) != ErrorValue::SUCCESS) {
            // Both renames are taken back, the later one first. The results are not checked, and
            // the command reports the failed step either way.
            rename_account_entry(next, current);
            rename_user_group_entry(next, current);
            fail(command, UserResult::RENAMEUSER,
                 std::string("Unable to change the auto-login user configuration in the '") + kServerDomain +
                     "' domain");
            return;
        }
    }
    command.set_extension_result(0);
}

void OrvixUserManagement::change_password(Context const& caller, Command& command) {
    // The account comes from the caller's session and not from the command, so callers can change
    // only their own password.
    std::string const name = caller_account(caller);
    std::string const current = text_of(command.write_value()["currentPassword"]);
    std::string const next = text_of(command.write_value()["newPassword"]);
    ConstValueRef const token = command.write_value()["twoFactorToken"];

    // The rules need neither the record nor a hash, so an unsuitable password is turned away
    // before the costly check of the current one.
    PasswordCheckResult const complexity = check_complexity(next);
    if (complexity.code != 0) {
        fail(command, complexity.code, complexity.message);
        return;
    }
    PasswordCheck found;
    ResultPair const checked = check_password(name, current, found);
    if (checked != ErrorValue::SUCCESS) {
        fail(command, UserResult::PARAMETER, checked.text());
        return;
    }

    std::string const path = "USERS::" + name;
    bool const local = (caller.session().endpoint_info() & EndpointInfo::Local) == EndpointInfo::Local;
    // Loaded once, so that the conditions below work with the same mode even if it is changed
    // meanwhile.
    uint8_t const mode = two_factor_mode_.load();
    bool token_needed = false;
    // Traced: in mode 0 the account's own flag decides. In mode 1 a token is needed from everyone.
    // In mode 2 a remote caller needs one and a local caller does not, except for the
    // administrator, who needs it locally too.
    if (!(mode == 2 && local && name != kAdministrator)) {
        token_needed = config(path + "::" + Member::kTwoFactorEnabled).get_bool() || mode != 0;
    }
    if (token_needed) {
        // A missing token gets a different code from a wrong one, so the client can ask for it and
        // send the command again.
        if (!token.isset()) {
            fail(command, static_cast<uint32_t>(ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION),
                 "Two-factor authentication is enabled for this user. Please provide a token.");
            return;
        }
        // The current password is passed along because the two-factor secret is stored encrypted
        // under it.
        if (check_token(text_of(token), name, current) != ErrorValue::SUCCESS) {
            fail(command, static_cast<uint32_t>(ErrorValue::AUTH_FAILED), "The provided token is invalid.");
            return;
        }
    }

    Value record = config(path);
    int32_t const history_size = config("PASSWORD_HISTORY_SIZE").get_int32();
    ConstValueRef const changed = ConstValueRef(record)[Member::kLastPasswordChange];
    // The wait applies only while a history is kept. Without it a user could run through enough
    // changes in a row to push an old password out of the history and take it again. A record
    // without a change time is not held back.
    if (history_size >= 1 && changed.type() == ValueType::DateTime) {
        int64_t const elapsed = OrvixSrv::Timestamp::now().nanoseconds() - changed.get_timestamp().nanoseconds();
        // Both sides are nanoseconds: 299 seconds are refused, 300 pass. If the clock was set
        // back, the difference is negative and the change is refused as well.
        if (elapsed < kMinimumSecondsBetweenChanges * 1000000000LL) {
            fail(command, UserResult::PASSWORD_CHANGE_TOO_SOON,
                 "Password was changed too recently. Please wait 5 minutes before changing it again.");
            return;
        }
    }
    // The rules are checked a second time here, now together with the history, which needs the
    // record.
    PasswordCheckResult const validated = validate_new_password(next, record);
    if (validated.code != 0) {
        fail(command, validated.code, validated.message);
        return;
    }
    // An empty password is refused at this point whatever the configured rules allow.
    if (next.empty()) {
        fail(command, UserResult::PARAMETER);
        return;
    }
    Value secret = config(path + "::" + Member::kSecret);
    // The current password is added to this separate copy only, where set_password needs it to
    // decrypt the secret. The record receives a newly encrypted secret without that member.
    if (is_map(secret)) ValueRef(secret).get_object().insert_or_update("old_password", Value(current));
    if (!AccountRecord(ValueRef(record), name).set_password(next, secret, history_size)) {
        fail(command, UserResult::ERROR_SALT);
        return;
    }
    // Written as a whole record, so that hash, salt, settings, history and secret change together.
    if (host_->set_config_value(internal(own_context_), path.c_str(), ConstValueRef(record)) != ErrorValue::SUCCESS) {
        fail(command, UserResult::PARAMETER,
             "Unable to update the user account in the authentication extension's configuration");
        return;
    }
    force_logout(caller, name, caller.session().socket_id());
    command.set_extension_result(0);
}

void OrvixUserManagement::list_users(Command& command, bool disabled_only) {
    Value names;
    OrvixSrv::VectorView const list = ValueRef(names).ensure_vector();
    Value const users = config("USERS");
    // Without any stored users the answer is an empty list and still a success.
    if (is_map(users)) {
        for (auto const& [name, record] : ConstValueRef(users).get_object().entries()) {
            // Only a boolean true keeps an account out of the list of disabled ones; an account
            // whose ENABLED is missing or of another type is listed.
            if (disabled_only && record[Member::kEnabled].type() == ValueType::Bool &&
                record[Member::kEnabled].get_bool()) {
                continue;
            }
            list << Value(std::string_view(name));
        }
    }
    command.set_read_value(std::move(names));
    command.set_extension_result(0);
}

void OrvixUserManagement::set_user_enabled(Command& command, bool enabled, Context const& caller) {
    std::string const name = text_of(command.write_value());
    // Only disabling the administrator is restricted; enabling that account takes the normal path.
    if (!enabled && name == kAdministrator && !may_act_on_administrator(caller)) {
        fail(command, static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS), kAdministratorRefused);
        return;
    }
    std::string const path = "USERS::" + name;
    // Checked first, because the write below addresses a member under the account and should not
    // bring an entry into being that consists of ENABLED alone.
    if (!config(path).isset()) {
        fail(command, UserResult::USER_NOT_FOUND, kUserNotFound);
        return;
    }
    Value const value(enabled);
    // Only the one member is written, so the rest of the record needs no reading or merging.
    if (write(internal(own_context_), path + "::" + Member::kEnabled, &value) != ErrorValue::SUCCESS) {
        fail(command, UserResult::ENABLEUSER,
             "Unable to change the state of the user account in the authentication extension's configuration");
        return;
    }
    command.set_extension_result(0);
}

// ---- Password rules

PasswordCheckResult OrvixUserManagement::check_complexity(std::string_view password) {
    int32_t const force_complex = config("PASSWORD_FORCE_COMPLEX").get_int32();
    int32_t const minimum_length = config("PASSWORD_MINIMUM_LENGTH").get_int32();
    // Taken after the configuration reads, so that the lock covers just the check that uses the
    // blacklist.
    std::lock_guard const lock(blacklist_mutex_);
    return check_password_rules(password, blacklist_, minimum_length, force_complex);
}

PasswordCheckResult OrvixUserManagement::validate_new_password(std::string_view password, ConstValueRef record) {
    PasswordCheckResult result = check_complexity(password);
    // A broken rule is reported before the history is looked at, so the comparison with old
    // passwords is reached only by one that meets the rules.
    if (result.code != 0) return result;
    int32_t const history_size = config("PASSWORD_HISTORY_SIZE").get_int32();
    // A size below 1 switches the history check off, even if the record still holds older entries.
    if (history_size < 1) return {};
    if (is_in_password_history(record, password, history_size)) return {14, Messages::kInHistory};
    return {};
}

}  // namespace OrvixUserManagement
