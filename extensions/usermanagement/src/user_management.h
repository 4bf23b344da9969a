#pragma once

// The extension object: the accounts of its domain, the login check, the user and two-factor commands, and
// the server's per-user entries kept in step with the accounts.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "Helper/server_names.h"
#include "OrvixSrvExt.h"
#include "password_rules.h"
#include "totp.h"

namespace OrvixUserManagement {

// The extension's own result codes.
enum class UserResult : uint32_t {
    SUCCESS = 0,
    ERROR_SALT = 1,
    GROUP_ACCESS = 2,
    USER_NOT_FOUND = 3,
    PARAMETER = 4,
    ERROR_ADDUSER = 5,
    ENABLEUSER = 6,
    REMOVEUSER = 7,
    RENAMEUSER = 8,
    USER_ALREADY_EXISTS = 9,
    INVALID_PASSWORD_LENGTH = 10,
    PASSWORD_BLACKLISTED = 11,
    INSUFFICIENT_PASSWORD_COMPLEXITY = 12,
    INVALID_SYMBOL = 13,
    PASSWORD_IN_HISTORY = 14,
    PASSWORD_CHANGE_TOO_SOON = 15,
};

// The name of an own result code, empty for every other code.
char const* user_result_name(uint32_t code);

using OrvixSrv::kServerDomain;
inline constexpr char kAdministrator[] = "__SystemAdministrator";
inline constexpr int32_t kMinimumHashIterations = 210000;

class OrvixUserManagement final : public OrvixSrv::IOrvixSrvExt,
                                  public OrvixSrv::IOrvixSrvAuthListener,
                                  public OrvixSrv::IOrvixSrvRequestListener,
                                  public OrvixSrv::IOrvixSrvShutdownListener,
                                  public OrvixSrv::IOrvixSrvConfigListener {
public:
    using Context = OrvixSrv::Context;
    using Command = OrvixSrv::Command;
    using ResultPair = OrvixSrv::ResultPair;
    using ErrorValue = OrvixSrv::ErrorValue;
    using Value = OrvixSrv::Value;

    explicit OrvixUserManagement(OrvixSrv::IOrvixSrvExtHost* host);
    ~OrvixUserManagement() override;

    // IOrvixSrvExt
    ResultPair init(Context const& context, Value const& init_data) override;
    OrvixSrv::String error_string(ErrorValue code) override;

    // IOrvixSrvAuthListener
    ErrorValue on_login(Context const& context, Value& credentials) override;
    ErrorValue on_logout(Context const& context) override;

    // IOrvixSrvRequestListener
    void on_request(Context const& context, OrvixSrv::CommandGroup* group) override;

    // IOrvixSrvShutdownListener
    ErrorValue on_shutdown(Context const& context) override;

    // IOrvixSrvConfigListener
    ResultPair before_change(Context const& context, char const* path, OrvixSrv::ValueRef value,
                             char const* reference) override;
    ResultPair before_delete(Context const& context, char const* path, OrvixSrv::ConstValueRef value,
                             char const* reference) override;
    ResultPair on_change(Context const& context, char const* path, char const* reference) override;

private:
    // ---- Configuration access
    std::string own_domain() const { return own_context_.domain(); }
    Value config(std::string const& path) const;
    Value server_config(std::string const& path) const;
    ErrorValue write(Context const& context, std::string const& path, Value const* value) const;
    ErrorValue write_server(std::string const& path, Value const* value) const;
    static Context internal(Context const& context);
    std::string user_group_path(std::string const& name) const;
    // The session's user name without the "<domain>::" of the calling context.
    static std::string caller_account(Context const& context);
    // Internal callers, and the built-in administrator itself, may act on the built-in administrator.
    bool may_act_on_administrator(Context const& context) const;

    // ---- Accounts and user commands
    void add_user(Context const& caller, Command& command);
    void remove_user(Context const& caller, Command& command);
    void rename_user(Command& command);
    void change_password(Context const& caller, Command& command);
    void list_users(Command& command, bool disabled_only);
    void set_user_enabled(Command& command, bool enabled, Context const& caller);
    void force_logout(Context const& caller, std::string const& name, uint32_t socket_id);
    bool rename_user_group_entry(std::string const& old_name, std::string const& new_name);
    bool rename_account_entry(std::string const& old_name, std::string const& new_name);
    ResultPair delete_account_entries(std::string const& name);

    // ---- Login
    // What the password check found beside its answer.
    struct PasswordCheck {
        // FORCE_PASSWORD_CHANGE or the password aging asks for a new password now.
        bool force_change = false;
        // The password matched the account's hash, whatever the answer (a disabled account's too).
        bool password_right = false;
    };
    ResultPair check_password(std::string const& name, std::string const& password, PasswordCheck& found);
    // Writes the lockout that check_password decided, after it let go of the counter mutex.
    ResultPair lock_account(std::string const& name, int32_t count, int32_t limit);
    void upgrade_account_after_login(Value record, std::string const& name, std::string const& password);

    // ---- Password rules
    PasswordCheckResult check_complexity(std::string_view password);
    PasswordCheckResult validate_new_password(std::string_view password, OrvixSrv::ConstValueRef record);

    // ---- Hashes
    void update_outdated_hash_hint();
    ResultPair take_hash_iterations(Context const& context);

    // ---- Two-factor authentication
    ResultPair create_secret(std::string const& secret, std::string const& code, std::string const& name,
                             std::string const& password);
    ResultPair check_token(std::string const& code, std::string const& name, std::string const& password);
    void enable_2fa(Context const& caller, Command& command);
    void disable_2fa(Context const& caller, Command& command);
    void reset_2fa(Context const& context, Command& command);
    void get_2fa_status(Context const& caller, Command& command);
    ResultPair take_two_factor_mode(Context const& context);

    Context own_context_;
    // Of the scheme and cost of a new hash, and matched by no password: unknown names and accounts without a
    // password are checked against it, so that their answers take as long as a wrong password's.
    Value const unmatched_record_;
    std::mutex blacklist_mutex_;
    std::set<std::string> blacklist_;
    OrvixSrv::IOrvixSrvExtHost* host_;
    TOTP::ExpiringSet used_tokens_;
    std::atomic<uint8_t> two_factor_mode_{0};
    std::atomic<bool> first_two_factor_notification_{true};
    std::atomic<bool> benchmark_done_{false};
    std::mutex hint_mutex_;
    std::string last_hint_;
    std::atomic<int32_t> hash_iterations_{kMinimumHashIterations};
    // Guards the two maps below. Never held across a configuration write: a write holds the domain's writer
    // lock while it asks before_change, which takes this mutex.
    std::mutex counter_mutex_;
    std::map<std::string, int32_t> failed_logins_;
    // The lockouts decided but not yet written, per account: how many, and the count that the last one reached.
    struct PendingLockout {
        int32_t writers = 0;
        int32_t count = 0;
    };
    std::map<std::string, PendingLockout> pending_lockouts_;
};

}  // namespace OrvixUserManagement
