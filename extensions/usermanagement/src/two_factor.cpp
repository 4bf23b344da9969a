// Two-factor authentication: the stored secret, the code checks and the four commands, and the mode that
// ENABLE_TWO_FACTOR_AUTHENTICATION spreads over the accounts.

#include "account_record.h"
#include "user_management.h"
#include "value_reads.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::EndpointInfo;
using OrvixSrv::ValueType;

namespace {

std::string force_init_path(std::string const& group_path) { return group_path + "::USERGROUPUSERS_FORCE_2FA_INIT"; }

}  // namespace

// Stores a first secret and never replaces one. has_secret looks at the value text alone, so a
// struct whose value is empty does not block a new enrolment. The password must be the account's
// current one, since check_token later decrypts with it.
OrvixSrv::ResultPair OrvixUserManagement::create_secret(std::string const& secret, std::string const& code,
                                                        std::string const& name, std::string const& password) {
    Context const context = internal(own_context_);
    std::string const path = "USERS::" + name + "::" + Member::kSecret;
    if (has_secret(host_->get_config_value(context, path.c_str()))) {
        return ResultPair(ErrorValue::FAIL, "Secret already exists");
    }
    // A matching code shows that the user's device already holds the secret before anything is
    // stored. It also enters used_tokens_, so a login right afterwards needs a different code.
    if (!TOTP::verify(code, secret, name, used_tokens_)) return ResultPair(ErrorValue::AUTH_FAILED, "Invalid token");
    Value const stored = encrypt_secret(secret, password);
    if (!stored.isset()) return ResultPair(ErrorValue::FAIL, "Unable to create secret");
    if (write(context, path, &stored) != ErrorValue::SUCCESS) return ErrorValue::FAIL;
    return ResultPair();
}

// Needs the plain password besides the code, because the secret is sealed under it. Each step
// reports AUTH_FAILED with its own text. A successful check uses up the code, so calling this
// twice with the same one fails the second time.
OrvixSrv::ResultPair OrvixUserManagement::check_token(std::string const& code, std::string const& name,
                                                      std::string const& password) {
    Value const stored = config("USERS::" + name + "::" + Member::kSecret);
    if (!stored.isset()) return ResultPair(ErrorValue::AUTH_FAILED, "No secret found for this user.");
    std::optional<std::string> const secret = decrypt_secret(stored, password);
    if (!secret) return ResultPair(ErrorValue::AUTH_FAILED, "Failed to decrypt the secret");
    if (!TOTP::verify(code, *secret, name, used_tokens_)) return ResultPair(ErrorValue::AUTH_FAILED, "Invalid token.");
    return ResultPair();
}

// Enrols the calling account in a fixed order: password, secret with its code, account flag, group
// flag, logout. Each failure ends the command with a code and, apart from missing parameters, a
// reason.
void OrvixUserManagement::enable_2fa(Context const& caller, Command& command) {
    ConstValueRef const request = command.write_value();
    if (!request["secret"].isset() || !request["twoFactorToken"].isset() || !request["password"].isset()) {
        command.set_extension_result(static_cast<uint32_t>(UserResult::PARAMETER));
        return;
    }
    // The account comes from the caller's context and not from the request, so a client cannot
    // name another account to enrol.
    std::string const name = caller_account(caller);
    std::string const password = text_of(request["password"]);
    PasswordCheck found;
    // The password is checked before create_secret seals the secret with it; a mistyped one would
    // leave a secret that the real password cannot open.
    ResultPair const checked = check_password(name, password, found);
    if (checked != ErrorValue::SUCCESS) {
        command.set_extension_result(static_cast<uint32_t>(checked.result()));
        command.set_reason("Invalid username or password");
        return;
    }
    ResultPair const created =
        create_secret(text_of(request["secret"]), text_of(request["twoFactorToken"]), name, password);
    if (created != ErrorValue::SUCCESS) {
        command.set_extension_result(static_cast<uint32_t>(created.result()));
        command.set_reason(created.text());
        return;
    }
    std::string const flag_path = "USERS::" + name + "::" + Member::kTwoFactorEnabled;
    // The flag may already be set, for instance by take_two_factor_mode, and is then not written
    // again.
    if (!config(flag_path).get_bool()) {
        Value const on(true);
        ErrorValue const written = write(internal(own_context_), flag_path, &on);
        if (written != ErrorValue::SUCCESS) {
            command.set_extension_result(static_cast<uint32_t>(written));
            command.set_reason("Unable to set the 2FA status");
            return;
        }
    }
    // take_two_factor_mode sets this group flag when a mode is switched on; a finished enrolment
    // clears it here.
    Value const off(false);
    ErrorValue const reset = write_server(force_init_path(user_group_path(name)), &off);
    if (reset != ErrorValue::SUCCESS) {
        command.set_extension_result(static_cast<uint32_t>(reset));
        command.set_reason("Unable to reset force totp status");
        return;
    }
    // Comes after all the writes, so an enrolment that fails on the way ends no sessions.
    force_logout(caller, name, caller.session().socket_id());
    command.set_read_value(Value(true));
    command.set_extension_result(0);
}

// Asks for both the password and a valid code, then leaves the change to reset_2fa. Whatever the
// cause, a failed check is reported as AUTH_FAILED, whereas enable_2fa passes on the code it
// received.
void OrvixUserManagement::disable_2fa(Context const& caller, Command& command) {
    Context context = internal(own_context_);
    // The change runs under the extension's own context, but reset_2fa hands the context's socket
    // id to force_logout, so the caller's id has to be carried over first.
    context.session().set_socket_id(caller.session().socket_id());
    std::string const name = caller_account(caller);
    std::string const password = text_of(command.write_value()["password"]);
    PasswordCheck found;
    if (check_password(name, password, found) != ErrorValue::SUCCESS) {
        command.set_extension_result(static_cast<uint32_t>(ErrorValue::AUTH_FAILED));
        command.set_reason("Wrong Password");
        return;
    }
    if (check_token(text_of(command.write_value()["twoFactorToken"]), name, password) != ErrorValue::SUCCESS) {
        command.set_extension_result(static_cast<uint32_t>(ErrorValue::AUTH_FAILED));
        command.set_reason("Wrong TOTP Token");
        return;
    }
    // Running the command internally keeps the administrator check, the logout and the handling of
    // the mode in one place. Its code and reason are copied to the outer command on failure.
    Command inner("Reset2FA");
    inner.set_write_value(Value(name));
    reset_2fa(context, inner);
    if (inner.extension_result() != 0) {
        command.set_extension_result(inner.extension_result());
        command.set_reason(inner.reason());
        return;
    }
    command.set_read_value(Value(true));
    command.set_extension_result(0);
}

// Clears the secret of the account named by the write value, and its flag where the mode allows.
// It asks for neither password nor code itself; disable_2fa checks both before calling it.
void OrvixUserManagement::reset_2fa(Context const& context, Command& command) {
    std::string const name = text_of(command.write_value());
    // Emptying the built-in administrator's secret from outside would let the next login set a new one.
    if (name == kAdministrator && !may_act_on_administrator(context)) {
        command.set_extension_result(static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS));
        command.set_reason("Only the built-in administrator may change the built-in administrator.");
        return;
    }
    std::string const path = "USERS::" + name;
    Value const empty("");
    // Only the value member is overwritten. The other members of the secret stay, and has_secret
    // ignores them.
    ErrorValue const emptied = write(context, path + "::" + Member::kSecret + "::value", &empty);
    if (emptied != ErrorValue::SUCCESS) {
        command.set_extension_result(static_cast<uint32_t>(emptied));
        command.set_reason("Unable to reset the 2FA secret");
        return;
    }
    force_logout(context, name, context.session().socket_id());
    // While a mode is active, ordinary accounts keep their flag, as the mode and not the account
    // decides it. The built-in administrator is outside the mode, so that flag is cleared below in
    // any case.
    if (two_factor_mode_.load() != 0 && name != kAdministrator) {
        command.set_extension_result(0);
        return;
    }
    Value const off(false);
    ErrorValue const written = write(context, path + "::" + Member::kTwoFactorEnabled, &off);
    command.set_extension_result(static_cast<uint32_t>(written));
    if (written != ErrorValue::SUCCESS) command.set_reason("Unable to disable 2FA");
}

// The built-in administrator's status follows the account flag alone, 3 if set and 1 if not. For
// others mode 1 gives 0, mode 2 gives 4 on a local endpoint and 0 elsewhere, and any other mode
// falls back to the flag.
void OrvixUserManagement::get_2fa_status(Context const& caller, Command& command) {
    if (std::string_view(caller.session().user()) == "OrvixUserManagement::__SystemUser") {
        command.set_read_value(Value(2));
        return;
    }
    std::string const name = caller_account(caller);
    bool const flag = config("USERS::" + name + "::" + Member::kTwoFactorEnabled).get_bool();
    int32_t const mode = config("ENABLE_TWO_FACTOR_AUTHENTICATION").get_int32();
    command.set_extension_result(0);
    int status = 0;
    if (name == kAdministrator) {
        status = flag ? 3 : 1;
    } else if (mode == 1) {
        status = 0;
    } else if (mode == 2) {
        // endpoint_info is a set of bits, so it is masked before the comparison; other bits may be
        // set as well.
        bool const local = (caller.session().endpoint_info() & EndpointInfo::Local) == EndpointInfo::Local;
        status = local ? 4 : 0;
    } else {
        status = flag ? 3 : 1;
    }
    command.set_read_value(Value(status));
}

// Takes over the configured mode and, from the second call on, writes it to the accounts. The
// first call only loads the mode, so the stored flags stay as they are.
OrvixSrv::ResultPair OrvixUserManagement::take_two_factor_mode(Context const& context) {
    // exchange reads and clears the marker in one step, so even with concurrent calls exactly one
    // counts as the first.
    bool const first = first_two_factor_notification_.exchange(false);
    if (first) update_outdated_hash_hint();
    // Only the low byte is kept: 2 stays 2, while 256 becomes 0 and counts as off.
    uint8_t const mode = static_cast<uint8_t>(config("ENABLE_TWO_FACTOR_AUTHENTICATION").get_int32() & 0xff);
    two_factor_mode_.store(mode);
    if (first) return ResultPair();

    bool const flag = mode != 0;
    Value const users = config("USERS");
    if (users.type() != ValueType::Map && users.type() != ValueType::Struct) return ResultPair();
    // The names are copied before the loop, which then reads and writes each account by path
    // instead of walking the entries during the writes.
    std::vector<std::string> names;
    for (auto const& [name, record] : ConstValueRef(users).get_object().entries()) names.emplace_back(name);
    for (std::string const& name : names) {
        if (name == "__SystemGuest" || name == kAdministrator || name == "__SystemUser") continue;
        std::string const flag_path = "USERS::" + name + "::" + Member::kTwoFactorEnabled;
        // Must be read before the write below. Only accounts going from off to on are logged out;
        // those already on keep their sessions when the mode changes from 1 to 2.
        bool const old_flag = config(flag_path).get_bool();
        Value const next(flag);
        ErrorValue const written = write(context, flag_path, &next);
        // The first failed write ends the run: accounts handled before it have the new flag, later
        // ones keep the old.
        if (written != ErrorValue::SUCCESS) return written;
        if (flag && !old_flag) force_logout(context, name, context.session().socket_id());
        // The group flag gets the same value, so switching a mode on asks for enrolment and
        // switching it off withdraws that.
        write_server(force_init_path(user_group_path(name)), &next);
    }
    return ResultPair();
}

}  // namespace OrvixUserManagement
