#pragma once

// The session manager's view of the host and its configuration: the host's state and modes, the configuration's
// answers on authentication, user groups and stored sessions, and the listeners that hear of sessions, commands
// and subscriptions. The host owns it and hands it to its session manager; it never outlives the host.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sessions/session_host.h"

namespace OrvixSrv {

class ExtHost;

class SessionLink final : public ISessionHost {
public:
    explicit SessionLink(ExtHost& host) noexcept : host_(host) {}

    bool is_active() const override;
    bool is_ide_mode() const override;
    bool is_creator_or_ide_mode() const override;
    IOrvixSrvExtHost& ext_host() override;
    std::string publishing_session_id() override;
    bool has_event_subscription(uint32_t socket_id, double request_id) override;
    ErrorValue new_session_id(std::string& id) override;
    bool is_auth_required(Session const& session, std::string const& endpoint) override;
    ErrorValue check_admin_password(Session const& session, std::string const& endpoint) override;
    Value user_settings(SessionData const& record) override;
    ErrorValue get_user_groups(Session const& session, SessionData const& record, ValueRecord& groups) override;
    // The groups of the session's record in the store (its cached groups or the user's configured ones).
    ErrorValue get_session_user_groups(Session const& session, ValueRecord& groups) override;
    void persist_session(std::string const& session_id, SessionData const& record, bool keep) override;
    void remove_session_entry(std::string const& key) override;
    // The configuration keeps no request count or refresh list yet.
    void set_request_count(std::size_t) override {}
    void refresh_subscription(uint32_t, std::string const&, Timestamp) override {}
    // Each listener is called through its domain's call gate, on the caller's thread.
    std::vector<AuthListenerCall> auth_listeners(std::string const& domain) override;
    ErrorValue get_user_group(std::string const& group, Value& out) override;
    ErrorValue add_user_to_group(Context const& context, std::string const& domain, std::string const& group,
                                 std::string const& user) override;
    ErrorValue set_force_password_change(Context const& context, SessionData const& record) override;
    ErrorValue set_force_2fa_init(Context const& context, SessionData const& record) override;
    Context server_context() override;
    bool note_failed_login(std::string const& address, ErrorValue code, std::string const& user_name,
                           bool own_entry) override;
    void add_subscription_hash(uint32_t hash) override;
    bool remove_subscription_hash(uint32_t hash) override;
    // The storage extension's flush in the server domain's context; nothing before the storage is loaded.
    void flush_storage() override;
    void forget_client(std::string const& address) override;
    void post_session_event(SessionEvent event, Context const& context) override;
    // Tells the command listeners of the server domain on the host pool: the registry never waits for a run.
    void post_command(Context context, uint32_t request_hash) override;
    void call_subscription_listeners(bool subscribe, Context const& context, RequestData const& request) override;

private:
    ExtHost& host_;
};

}  // namespace OrvixSrv
