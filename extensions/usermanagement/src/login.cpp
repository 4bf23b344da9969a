// The login check: the password against the stored hash, the count of wrong passwords with the lockout, the
// password aging, the upgrade of old records and the two-factor code.

#include "Helper/log.h"
#include "account_record.h"
#include "user_management.h"
#include "value_reads.h"

namespace OrvixUserManagement {

using OrvixSrv::ConstValueRef;
using OrvixSrv::EndpointInfo;
using OrvixSrv::ErrorValue;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

constexpr char kLockedText[] = "This user account has been locked due to too many invalid login attempts.";
constexpr char kDisabledText[] = "Authentication is disabled for this user account.";
constexpr char kInvalidPassword[] = "Invalid password.";

// What a login hears of a refused check. That an account is disabled or locked (or that its lock could not be
// written) is told only to a caller who gave its password: anyone else would learn that the name is an
// account, so they hear of a wrong password. An unknown name keeps its own code, which the server logs and
// answers as a wrong password. The built-in administrator exists on every server, so its answers hide nothing,
// and its INITIALIZE_PASSWORD asks for the first password.
ErrorValue login_refusal(std::string_view name, ErrorValue checked, bool password_right) {
    if (password_right || checked == ErrorValue::AUTH_USER_NOT_FOUND || name == kAdministrator) return checked;
    return ErrorValue::AUTH_FAILED;
}

}  // namespace

OrvixSrv::ErrorValue OrvixUserManagement::on_logout(Context const&) { return ErrorValue::SUCCESS; }

OrvixSrv::ErrorValue OrvixUserManagement::on_login(Context const& context, Value& credentials) {
    ConstValueRef const user_value = ConstValueRef(credentials)["userName"];
    ConstValueRef const password_value = ConstValueRef(credentials)["password"];
    if (!user_value.isset() || !password_value.isset()) return ErrorValue::INVALID_PARAMETER;
    std::string const name = text_of(user_value);
    std::string const password = text_of(password_value);

    PasswordCheck found;
    ResultPair const checked = check_password(name, password, found);
    if (checked != ErrorValue::SUCCESS) return login_refusal(name, checked.result(), found.password_right);
    if (found.force_change) ValueRef(credentials).ensure_object().insert_or_update("forcePasswordChange", Value(true));

    std::string const path = "USERS::" + name;
    if (!config(path + "::" + Member::kTwoFactorEnabled).get_bool()) return ErrorValue::SUCCESS;

    ConstValueRef const secret = ConstValueRef(credentials)["secret"];
    ConstValueRef const token = ConstValueRef(credentials)["twoFactorToken"];
    if (secret.isset() && token.isset()) {
        return create_secret(text_of(secret), text_of(token), name, password).result();
    }
    if (!has_secret(config(path + "::" + Member::kSecret))) {
        ValueRef(credentials).ensure_object().insert_or_update("forceTotpInit", Value(true));
        return ErrorValue::SUCCESS;
    }
    bool const local = (context.session().endpoint_info() & EndpointInfo::Local) == EndpointInfo::Local;
    if (two_factor_mode_.load() == 2 && local && name != kAdministrator) return ErrorValue::SUCCESS;
    if (token.type() == ValueType::String) return check_token(text_of(token), name, password).result();
    return ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION;
}

OrvixSrv::ResultPair OrvixUserManagement::check_password(std::string const& name, std::string const& password,
                                                         PasswordCheck& found) {
    bool const admin = name == kAdministrator;
    ResultPair const disabled(admin ? ErrorValue::INITIALIZE_PASSWORD : ErrorValue::AUTH_DISABLED, kDisabledText);
    std::string const path = "USERS::" + name;
    Value const record = config(path);
    if (!record.isset()) {
        // One hash as for an account, or the time of the answer would tell the names apart.
        verify_password_hash(unmatched_record_, password);
        return ResultPair(ErrorValue::AUTH_USER_NOT_FOUND, "Unable to find a user account with the given name");
    }
    int32_t const limit = config("MAX_INVALID_LOGIN_ATTEMPTS").get_int32();
    bool const exclude_admin = config("EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT").get_bool();
    bool const lockout = limit >= 1 && !(exclude_admin && admin);

    ConstValueRef const enabled = ConstValueRef(record)[Member::kEnabled];
    bool const is_disabled = enabled.type() == ValueType::Bool && !enabled.get_bool();
    ConstValueRef const stored = ConstValueRef(record)[Member::kPassword];
    bool const has_password = stored.type() == ValueType::String && !stored.empty();
    // Every check costs one hash, of a disabled account and of one without a password too: the time of the
    // answer must not tell an account's state to a caller without its password. The hash is computed before
    // the counter mutex is taken: it takes tens of milliseconds and 19 MiB, and under the mutex every login of
    // every account would wait for it. The counting below still sees each wrong password once.
    bool const right =
        verify_password_hash(has_password ? ConstValueRef(record) : ConstValueRef(unmatched_record_), password) &&
        has_password;
    found.password_right = right;
    int32_t locked_at = 0;
    {
        std::lock_guard const lock(counter_mutex_);
        int32_t& count = failed_logins_[name];
        if (is_disabled) {
            if (limit < 1 || count < limit) return disabled;
            return ResultPair(ErrorValue::AUTH_DISABLED, kLockedText);
        }
        if (!has_password) return disabled;
        // A login that read the record before a lockout of the account was written is refused as the ones
        // after it will be.
        if (pending_lockouts_.contains(name)) return ResultPair(ErrorValue::AUTH_DISABLED, kLockedText);

        if (!right) {
            if (!lockout) return ResultPair(ErrorValue::AUTH_FAILED, kInvalidPassword);
            ++count;
            if (count < limit) return ResultPair(ErrorValue::AUTH_FAILED, kInvalidPassword);
            PendingLockout& pending = pending_lockouts_[name];
            ++pending.writers;
            pending.count = count;
            locked_at = count;
        } else if (count > 0 && limit >= 1) {
            count = 0;
        }
    }
    // The write takes the domain's writer lock, under which every change of the configuration asks
    // before_change, which takes the counter mutex: so the write comes only after that mutex is let go.
    if (locked_at > 0) return lock_account(name, locked_at, limit);

    found.force_change = ConstValueRef(record)[Member::kForcePasswordChange].get_bool();
    if (config("PASSWORD_ENABLE_AGING").get_bool() && !found.force_change) {
        OrvixSrv::Timespan const maximum = config("PASSWORD_MAXIMUM_AGE").get_timespan();
        ConstValueRef const changed = ConstValueRef(record)[Member::kLastPasswordChange];
        if (changed.type() == ValueType::DateTime) {
            int64_t const age = OrvixSrv::Timestamp::now().nanoseconds() - changed.get_timestamp().nanoseconds();
            found.force_change = age > maximum.nanoseconds();
        } else {
            found.force_change = true;
        }
    }
    upgrade_account_after_login(record, name, password);
    return ResultPair();
}

OrvixSrv::ResultPair OrvixUserManagement::lock_account(std::string const& name, int32_t count, int32_t limit) {
    Value const locked(false);
    ErrorValue const written = write(internal(own_context_), "USERS::" + name + "::" + Member::kEnabled, &locked);
    {
        std::lock_guard const lock(counter_mutex_);
        auto const pending = pending_lockouts_.find(name);
        if (pending != pending_lockouts_.end() && --pending->second.writers == 0) pending_lockouts_.erase(pending);
    }
    if (written == ErrorValue::SUCCESS) {
        OrvixSrv::Log(OrvixSrv::Severity::Warning, "MSG_USER_LOCKED_AFTER_FAILED_LOGINS", own_context_)
            << name << count << limit;
        return ResultPair(ErrorValue::AUTH_DISABLED, kLockedText);
    }
    OrvixSrv::Log(OrvixSrv::Severity::Error, "MSG_USER_LOCK_FAILED_AFTER_FAILED_LOGINS", own_context_)
        << name << count << limit << static_cast<int32_t>(written);
    return ResultPair(written, "Unable to lock the user account after too many invalid login attempts.");
}

void OrvixUserManagement::upgrade_account_after_login(Value record, std::string const& name,
                                                      std::string const& password) {
    AccountRecord account(ValueRef(record), name);
    bool const outdated = account.has_outdated_hash();
    bool const old_secret = is_old_secret(ConstValueRef(record)[Member::kSecret]);
    if (!outdated && !old_secret) return;

    Value secret{ConstValueRef(record)[Member::kSecret]};
    bool const has_copy = secret.isset();
    if (old_secret) {
        std::optional<std::string> const plain = decrypt_secret(secret, password);
        if (plain) {
            Value encrypted = encrypt_secret(*plain, password);
            if (encrypted.type() == ValueType::Struct) secret = std::move(encrypted);
        }
    }
    if (outdated) {
        ConstValueRef const enabled = ConstValueRef(record)[Member::kEnabled];
        ConstValueRef const two_factor = ConstValueRef(record)[Member::kTwoFactorEnabled];
        if (account.rebuild(password, enabled.isset() ? enabled.get_bool() : true,
                            two_factor.isset() ? two_factor.get_bool() : true,
                            config("PASSWORD_HISTORY_SIZE").get_int32()) != 0) {
            return;
        }
    }
    if (has_copy) ValueRef(record).get_object().insert_or_update(Member::kSecret, std::move(secret));
    write(internal(own_context_), "USERS::" + name, &record);
}

}  // namespace OrvixUserManagement
