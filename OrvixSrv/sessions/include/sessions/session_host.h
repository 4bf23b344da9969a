#pragma once

// What the session manager needs of the rest of the server: the host's state and modes, the configuration's
// answers and writes, and the posting of listener calls. The host implements it over itself and its
// configuration manager; tests give a fake. The session manager calls it only after releasing its own locks,
// except for the posting of listener tasks (posting does not block) and the configuration's count and
// refresh records, which take only the configuration's own lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

struct RequestData;
struct SessionData;
struct ValueRecord;

// The calls of IOrvixSrvSessionListener (and, for Logout, IOrvixSrvAuthListener) that the session manager
// and the login post.
enum class SessionEvent : uint8_t { Created, Logout, Closed, Login };

// One authentication listener of a domain as the login calls it: `call` runs the listener's on_login with the
// context and the credentials, synchronously and while the listener's domain is held against unloading; it is
// empty when the registry entry has no listener object.
struct AuthListenerCall {
    std::function<ErrorValue(Context const&, Value&)> call;
};

class ISessionHost {
public:
    ISessionHost() = default;
    ISessionHost(ISessionHost const&) = delete;
    ISessionHost& operator=(ISessionHost const&) = delete;
    virtual ~ISessionHost() = default;

    // ---- The host

    // Created, starting, running or stopping: the request registry refuses work otherwise.
    virtual bool is_active() const = 0;
    virtual bool is_ide_mode() const = 0;
    virtual bool is_creator_or_ide_mode() const = 0;
    // The host as extensions see it: the user settings read the server's defaults through it.
    virtual IOrvixSrvExtHost& ext_host() = 0;
    // The id of the session that is publishing a project; empty when none.
    virtual std::string publishing_session_id() = 0;
    // Whether the host's own event subscriptions hold that request id for the socket.
    virtual bool has_event_subscription(uint32_t socket_id, double request_id) = 0;
    // A new session id (128 lower-case hexadecimal characters); CREATE_SESSION when no random bytes came.
    virtual ErrorValue new_session_id(std::string& id) = 0;

    // ---- The configuration

    virtual bool is_auth_required(Session const& session, std::string const& endpoint) = 0;
    virtual ErrorValue check_admin_password(Session const& session, std::string const& endpoint) = 0;
    // The user's entry USERGROUPUSERS / auth domain / name of the server's "default"; Null when absent.
    virtual Value user_settings(SessionData const& record) = 0;
    virtual ErrorValue get_user_groups(Session const& session, SessionData const& record, ValueRecord& groups) = 0;
    virtual ErrorValue get_session_user_groups(Session const& session, ValueRecord& groups) = 0;
    virtual void persist_session(std::string const& session_id, SessionData const& record, bool keep) = 0;
    virtual void remove_session_entry(std::string const& key) = 0;
    // The number of registry entries changed. Called with the registry's lock held.
    virtual void set_request_count(std::size_t count) = 0;
    // A subscription of a session whose user or locale changed is to be refreshed. Called with the
    // registry's lock held.
    virtual void refresh_subscription(uint32_t request_hash, std::string const& session_id, Timestamp at) = 0;

    // ---- The login (it calls these without any lock of the session manager held)

    // The authentication listeners registered under the domain, in registration order.
    virtual std::vector<AuthListenerCall> auth_listeners(std::string const& domain) = 0;
    // The group's entry of USERGROUPS; AUTH_GROUP_NOT_FOUND when the group does not exist.
    virtual ErrorValue get_user_group(std::string const& group, Value& out) = 0;
    // Appends the group to the user's USERGROUPUSERS_GROUPS and commits it.
    virtual ErrorValue add_user_to_group(Context const& context, std::string const& domain, std::string const& group,
                                         std::string const& user) = 0;
    // Write the record's forced password change (resp. forced two-factor set-up) into the user's settings.
    virtual ErrorValue set_force_password_change(Context const& context, SessionData const& record) = 0;
    virtual ErrorValue set_force_2fa_init(Context const& context, SessionData const& record) = 0;
    // The server's own context; its session is the host's own, which no forced logout ends.
    virtual Context server_context() = 0;
    // A failed login of the client at `address` with the result `code` for the qualified `user_name`: true when
    // the login is to write its entry now; otherwise the failure is counted into a summary that goes out at most
    // once per log interval for the client and code (the connection-admission list's throttle). Without
    // `own_entry` the failure is always counted.
    virtual bool note_failed_login(std::string const& address, ErrorValue code, std::string const& user_name,
                                   bool own_entry) = 0;

    // ---- Forced logout

    // The configuration writes of a forced logout are flushed once: the caller's hash is counted for the
    // server domain while they run, and the storage is flushed when the last use of it is removed.
    virtual void add_subscription_hash(uint32_t hash) = 0;
    // True when that was the last use of the hash.
    virtual bool remove_subscription_hash(uint32_t hash) = 0;
    virtual void flush_storage() = 0;
    // The connection-admission list forgets the client address.
    virtual void forget_client(std::string const& address) = 0;

    // ---- Listener calls

    // Posted to every session listener (Logout also to every authentication listener); not awaited.
    virtual void post_session_event(SessionEvent event, Context const& context) = 0;
    // IOrvixSrvCommandListener::on_command for a new run; posted, not awaited. The context is taken over
    // by the posted call.
    virtual void post_command(Context context, uint32_t request_hash) = 0;
    // on_subscribe or on_unsubscribe of the subscription listeners of each command group's domain, called
    // synchronously.
    virtual void call_subscription_listeners(bool subscribe, Context const& context, RequestData const& request) = 0;
};

}  // namespace OrvixSrv
