// The host as the session manager sees it, and the request entry's session expiry sweep.

#include <memory>

#include "Helper/secure_random.h"
#include "event_handler.h"
#include "host/ext_host.h"
#include "host/listener_call.h"
#include "host/request_entry.h"
#include "host/server_listeners.h"
#include "host/session_link.h"
#include "requests/request_data.h"

namespace OrvixSrv {

namespace {

// The pause between two sweeps, not a fixed rate: the timer is armed again only after a sweep has
// returned. A sweep that takes 200 ms therefore starts the next one about 700 ms after its own
// start.
constexpr int64_t kSessionSweepIntervalMs = 500;

using SessionEvents = EventHandler<IOrvixSrvSessionListener, ErrorValue, Context const&>;
using AuthEvents = EventHandler<IOrvixSrvAuthListener, ErrorValue, Context const&>;
using SubscriptionEvents = EventHandler<IOrvixSrvSubscriptionListener, ErrorValue, Context const&>;

}  // namespace

bool SessionLink::is_active() const { return host_.is_active(); }

bool SessionLink::is_ide_mode() const { return host_.is_ide_mode(); }

bool SessionLink::is_creator_or_ide_mode() const { return host_.is_creator_or_ide_mode(); }

IOrvixSrvExtHost& SessionLink::ext_host() { return host_; }

std::string SessionLink::publishing_session_id() { return host_.config_handler().publish_state().publishing_session(); }

bool SessionLink::has_event_subscription(uint32_t socket_id, double request_id) {
    return host_.events().has_event_subscription(socket_id, request_id);
}

// The id is random hex rather than a counter. The string is the caller's and is filled in place,
// so the returned error has to be checked before the id is used.
ErrorValue SessionLink::new_session_id(std::string& id) { return SSL::generate_random_hex(id); }

bool SessionLink::is_auth_required(Session const& session, std::string const& endpoint) {
    return host_.config_handler().is_auth_required(session, endpoint);
}

ErrorValue SessionLink::check_admin_password(Session const& session, std::string const& endpoint) {
    return host_.config_handler().check_admin_password(session, endpoint);
}

ErrorValue SessionLink::get_user_groups(Session const& session, SessionData const& record, ValueRecord& groups) {
    return host_.config_handler().get_user_groups(session, record, groups);
}

ErrorValue SessionLink::get_session_user_groups(Session const& session, ValueRecord& groups) {
    return host_.config_handler().get_session_user_groups(session, groups);
}

void SessionLink::persist_session(std::string const& session_id, SessionData const& record, bool keep) {
    host_.config_handler().persist_session(session_id, record, keep);
}

void SessionLink::remove_session_entry(std::string const& key) { host_.config_handler().remove_session_entry(key); }

// Starts from an empty value that the configuration fills through the reference, looking the
// record's settings keys up in the server's domain. No error is passed on: the caller gets
// whatever the value holds after the call.
Value SessionLink::user_settings(SessionData const& record) {
    Value settings;
    host_.config_handler().get_value_at(ValueRef(settings), record.user_settings_keys(), kServerDomain);
    return settings;
}

// Calls no listener itself: it builds one deferred login call for each listener of the domain, in
// the order the host lists them, and the caller decides when to run them. The time limit is read
// once here, so every call of one list runs with the same limit.
std::vector<AuthListenerCall> SessionLink::auth_listeners(std::string const& domain) {
    std::vector<AuthListenerCall> calls;
    std::chrono::milliseconds const timeout = host_.shutdown_timeout();
    for (Listener const& record : host_.get_listeners(ListenerType::Auth, domain.c_str())) {
        AuthListenerCall call;
        // A record without a listener still adds an entry to the list, but its call is not set
        // here, so the caller has to test for that before invoking it.
        if (record.listener != nullptr) {
            // The record is captured by copy because the closure is used after this loop, when the
            // reference to the list's element no longer holds.
            call.call = [record, timeout](Context const& context, Value& credentials) {
                return invoke_listener_now<IOrvixSrvAuthListener, Context const&, Value&>(
                    timeout, record, &IOrvixSrvAuthListener::on_login, context, credentials);
            };
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

ErrorValue SessionLink::get_user_group(std::string const& group, Value& out) {
    return host_.config_handler().get_user_group(group, out);
}

ErrorValue SessionLink::add_user_to_group(Context const& context, std::string const& domain, std::string const& group,
                                          std::string const& user) {
    return host_.config_handler().add_user_to_group(context, domain, group, user);
}

ErrorValue SessionLink::set_force_password_change(Context const& context, SessionData const& record) {
    return host_.config_handler().set_force_password_change(context, record);
}

ErrorValue SessionLink::set_force_2fa_init(Context const& context, SessionData const& record) {
    return host_.config_handler().set_force_2fa_init(context, record);
}

Context SessionLink::server_context() { return host_.server_context(); }

bool SessionLink::note_failed_login(std::string const& address, ErrorValue code, std::string const& user_name,
                                    bool own_entry) {
    return host_.connected_sessions().note_failed_login(address, code, user_name, own_entry);
}

// Stored under the server's domain, the same one remove_subscription_hash uses; the two have to
// stay in step or a hash would be looked for in the wrong place.
void SessionLink::add_subscription_hash(uint32_t hash) {
    host_.config_handler().add_subscription_hash(kServerDomain, hash);
}

bool SessionLink::remove_subscription_hash(uint32_t hash) {
    return host_.config_handler().remove_subscription_hash(kServerDomain, hash);
}

void SessionLink::flush_storage() {
    // Without a storage extension there is nothing to flush and the call does nothing.
    if (IOrvixSrvStorageExt* const storage = host_.storage()) storage->flush(Context(kServerDomain));
}

void SessionLink::forget_client(std::string const& address) { host_.connected_sessions().forget_client(address); }

void SessionLink::post_command(Context context, uint32_t request_hash) {
    ExtHost& host = host_;
    // The connection's step that registered the request ends with this call: the run carries it on in the
    // same pool thread rather than in another one woken for it.
    host_.threading().defer([&host, context = std::move(context), request_hash] {
        // The listeners are looked up when the task runs, not when it is queued. They are called
        // directly, one after the other in this thread, so a slow one delays those behind it; what
        // they return is not used.
        for (Listener const& record : host.get_listeners(ListenerType::Command, kServerDomain)) {
            // The cast gives null both for an empty record and for a listener of another type, so
            // this one test skips both.
            if (auto* const listener = dynamic_cast<IOrvixSrvCommandListener*>(record.listener)) {
                listener->on_command(context, request_hash);
            }
        }
    });
}

// Turns the session manager's event into the matching listener call, and does not wait for the
// answers. A logout is the one event that goes to two kinds of listeners, session and
// authentication.
void SessionLink::post_session_event(SessionEvent event, Context const& context) {
    // Fire and forget: the posted tasks keep their handler alive.
    auto sessions = SessionEvents::create(host_);
    switch (event) {
    case SessionEvent::Created:
        sessions->notify_all(ListenerType::Session, &IOrvixSrvSessionListener::on_create_session, context,
                             EventArgCount(1));
        break;
    case SessionEvent::Logout: {
        sessions->notify_all(ListenerType::Session, &IOrvixSrvSessionListener::on_logout, context, EventArgCount(1));
        auto auth = AuthEvents::create(host_);
        auth->notify_all(ListenerType::Auth, &IOrvixSrvAuthListener::on_logout, context, EventArgCount(1));
        // The authentication events have a handler of their own, which the clear_tasks at the end
        // of the function does not reach.
        auth->clear_tasks();
        break;
    }
    case SessionEvent::Login:
        sessions->notify_all(ListenerType::Session, &IOrvixSrvSessionListener::on_login, context, EventArgCount(1));
        break;
    case SessionEvent::Closed:
        sessions->notify_all(ListenerType::Session, &IOrvixSrvSessionListener::on_close_session, context,
                             EventArgCount(1));
        break;
    }
    sessions->clear_tasks();
}

// Unlike post_session_event this waits for each listener before it calls the next. A request with
// two domains of three listeners each makes up to six waits in a row. The results are dropped, so
// a listener that refuses does not keep the others from being told.
void SessionLink::call_subscription_listeners(bool subscribe, Context const& context, RequestData const& request) {
    auto const fn =
        subscribe ? &IOrvixSrvSubscriptionListener::on_subscribe : &IOrvixSrvSubscriptionListener::on_unsubscribe;
    for (auto const& [domain, group] : request.command_groups) {
        // Each listener sees the domain of the group it is called for, not the one the caller's
        // context came with.
        Context const copy = context.with_domain(domain.c_str());
        for (Listener const& record : host_.get_listeners(ListenerType::Subscription, domain.c_str())) {
            if (record.listener == nullptr) continue;
            SubscriptionEvents::create(host_)
                ->notify_one(record, fn, std::make_shared<HmiRef<Context const&>>(copy))
                ->wait_result(WaitLimit());
        }
    }
}

void RequestEntry::start_session_expiry_sweep() {
    Threading& pool = host_.threading();
    uint64_t const timer = pool.make_timer();
    if (timer == 0) return;
    uint64_t expected = 0;
    // Only one timer may drive the sweep, and 0 in the field means none yet. If two callers bring
    // timers 7 and 8 and 7 is stored first, the second finds 7 instead of 0, removes its own 8 and
    // leaves the running chain alone.
    if (!session_sweep_timer_.compare_exchange_strong(expected, timer)) {
        pool.remove_timer(timer);
        return;
    }
    // The callback holds a bare pointer to this entry, so the entry has to outlive the wait.
    pool.restart_delayed(timer, kSessionSweepIntervalMs, [this](TimerError error) { session_expiry_sweep(error); });
}

void RequestEntry::stop_session_expiry_sweep() {
    if (uint64_t const timer = session_sweep_timer_.load(); timer != 0) host_.threading().remove_timer(timer);
}

void RequestEntry::session_expiry_sweep(TimerError error) {
    // An aborted wait (the timer removed, the pool stopping) or a host that stopped ends the chain.
    if (error != TimerError::Expired || !host_.is_active()) return;
    host_.sessions().sweep_expired();
    // Armed as the last step, so one sweep is over before the next can begin.
    host_.threading().restart_delayed(session_sweep_timer_.load(), kSessionSweepIntervalMs,
                                      [this](TimerError next) { session_expiry_sweep(next); });
}

}  // namespace OrvixSrv
