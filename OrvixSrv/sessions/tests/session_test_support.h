/*
 * Lets a test set plain fields, drive the session manager and then read back what it did.
 * FakeSessionHost answers from its fields and keeps calls as lists and counters; its log entries
 * go to the one RecordingExtHost of the process, which outlives it. FakeConnection plays a client
 * in the same way, with its identity set in the constructor, and make_request builds a ready
 * request to feed in. As the recording host is shared, the entries of an earlier test stay until
 * clear() is called, while each FakeSessionHost starts with fresh records.
 */
#pragma once

// Fakes for the session manager's tests: a host that answers from plain fields and records what it is
// told, a web connection that records what it is sent, and an extension host that records log entries.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Helper/server_names.h"
#include "OrvixSrv/ConnectionHost.h"
#include "auth/connected_session_list.h"
#include "config/value_record.h"
#include "null_connection.h"
#include "null_host.h"
#include "requests/request_data.h"
#include "sessions/session_manager.h"

namespace OrvixSrv::Testing {

// Records every message; answers the server settings that user settings read from `config`.
class RecordingExtHost : public NullHost {
public:
    struct Entry {
        std::string name;
        std::string context_domain;
        std::string session_id;
        Value parameters;
    };

    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime) override {
        std::lock_guard const lock(mutex);
        entries.push_back({message.name(), context.domain(), context.session().id(), Value(message.parameters())});
        return ErrorValue::SUCCESS;
    }
    Value get_config_value(Context const&, char const* path) override {
        std::lock_guard const lock(mutex);
        auto const it = config.find(path);
        return it == config.end() ? Value() : it->second;
    }

    // Returns copies in the order of arrival, so a test can walk through them without the lock
    // while other threads go on sending.
    std::vector<Entry> named(std::string const& name) {
        std::lock_guard const lock(mutex);
        std::vector<Entry> result;
        for (Entry const& entry : entries) {
            if (entry.name == name) result.push_back(entry);
        }
        return result;
    }
    // Leaves config as it is, so a setting made by one test still answers in the next unless it is
    // removed.
    void clear() {
        std::lock_guard const lock(mutex);
        entries.clear();
    }

    // Held inside the methods above only. A test that changes config or reads entries directly
    // while other threads run must take it itself.
    std::mutex mutex;
    std::vector<Entry> entries;
    std::map<std::string, Value> config;
};

// The host pointer is process-wide and never cleared, so this host outlives every test.
inline RecordingExtHost& recording_ext_host() {
    static RecordingExtHost host;
    initialize_api(&host);
    return host;
}

// Set the switches and tables before the call under test. Calls such as post_command or
// flush_storage are only noted, so a test that needs their effect must bring it about itself.
class FakeSessionHost : public ISessionHost {
public:
    // Log entries go to the recording host.
    FakeSessionHost() { recording_ext_host(); }

    bool is_active() const override { return active; }
    bool is_ide_mode() const override { return ide_mode; }
    bool is_creator_or_ide_mode() const override { return ide_mode || creator_mode; }
    IOrvixSrvExtHost& ext_host() override { return recording_ext_host(); }
    std::string publishing_session_id() override {
        std::lock_guard const lock(mutex);
        return publishing;
    }
    bool has_event_subscription(uint32_t socket_id, double request_id) override {
        std::lock_guard const lock(mutex);
        return event_subscriptions.contains({socket_id, request_id});
    }
    // The number keeps ids apart and the padding brings each to 128 characters: the first is "id1"
    // followed by 125 times 'f'. As 'f' is no decimal digit, a padded "id1" cannot equal a padded
    // "id11". With fail_new_id set, no number is used up and id stays untouched.
    ErrorValue new_session_id(std::string& id) override {
        if (fail_new_id) return ErrorValue::CREATE_SESSION;
        std::lock_guard const lock(mutex);
        id = "id" + std::to_string(++ids_drawn);
        id.resize(128, 'f');
        return ErrorValue::SUCCESS;
    }

    bool is_auth_required(Session const&, std::string const&) override { return auth_required; }
    ErrorValue check_admin_password(Session const&, std::string const&) override { return admin_password; }
    Value user_settings(SessionData const&) override { return Value(); }
    // Looks up groups by the record's qualified name, while get_session_user_groups uses the
    // session's user. Both reach the same entry only if the session's user is that qualified name,
    // in the "domain::user" form that add_user_to_group writes.
    ErrorValue get_user_groups(Session const&, SessionData const& record, ValueRecord& groups) override {
        fill_groups(record.qualified_user_name(), groups);
        return ErrorValue::SUCCESS;
    }
    ErrorValue get_session_user_groups(Session const& session, ValueRecord& groups) override {
        fill_groups(session.user(), groups);
        return ErrorValue::SUCCESS;
    }
    // Takes the persistent flag as it is at this moment; later changes to the record do not show
    // in persisted.
    void persist_session(std::string const& session_id, SessionData const& record, bool keep) override {
        std::lock_guard const lock(mutex);
        persisted.push_back({session_id, record.persistent, keep});
    }
    void remove_session_entry(std::string const& key) override {
        std::lock_guard const lock(mutex);
        removed_entries.push_back(key);
    }
    void set_request_count(std::size_t count) override { request_count = count; }
    void refresh_subscription(uint32_t hash, std::string const& session_id, Timestamp) override {
        refreshed.emplace_back(hash, session_id);
    }

    // Hands out a copy, so the mutex is free again when the caller runs the listeners, and one
    // that calls back into this host does not block on it.
    std::vector<AuthListenerCall> auth_listeners(std::string const& domain) override {
        std::lock_guard const lock(mutex);
        auto const found = auth.find(domain);
        return found != auth.end() ? found->second : std::vector<AuthListenerCall>{};
    }
    // A disabled group is still found: the call succeeds and out is a map with ENABLED false. Only
    // a name missing from user_groups gives AUTH_GROUP_NOT_FOUND, and then out keeps what it held.
    ErrorValue get_user_group(std::string const& group, Value& out) override {
        std::lock_guard const lock(mutex);
        auto const found = user_groups.find(group);
        if (found == user_groups.end()) return ErrorValue::AUTH_GROUP_NOT_FOUND;
        out = Value();
        out.set_type(ValueType::Map).get_object().insert("ENABLED", Value(found->second));
        return ErrorValue::SUCCESS;
    }
    ErrorValue add_user_to_group(Context const&, std::string const& domain, std::string const& group,
                                 std::string const& user) override {
        std::lock_guard const lock(mutex);
        // User "bob" of domain "D" put into "G" is noted as "D::bob G", and groups["D::bob"] gains
        // "G", so later group queries see it. That happens whatever add_to_group_result says, and
        // a second call adds the group a second time.
        added_to_groups.push_back(domain + "::" + user + " " + group);
        groups[domain + "::" + user].push_back(group);
        return add_to_group_result;
    }
    ErrorValue set_force_password_change(Context const&, SessionData const& record) override {
        std::lock_guard const lock(mutex);
        forced.push_back("password " + record.qualified_user_name());
        return ErrorValue::SUCCESS;
    }
    ErrorValue set_force_2fa_init(Context const&, SessionData const& record) override {
        std::lock_guard const lock(mutex);
        forced.push_back("2fa " + record.qualified_user_name());
        return ErrorValue::SUCCESS;
    }
    Context server_context() override {
        Context context(kServerDomain);
        context.session().set_id(server_session_id.c_str());
        return context;
    }
    void add_subscription_hash(uint32_t hash) override {
        std::lock_guard const lock(mutex);
        ++hash_uses[hash];
    }
    // True only when the last use goes. After two adds of 77 the first remove leaves 1 and returns
    // false, the second leaves 0 and returns true. The entry stays in the map at 0, so a test
    // reads the count there, not the map's size.
    bool remove_subscription_hash(uint32_t hash) override {
        std::lock_guard const lock(mutex);
        return --hash_uses[hash] == 0;
    }
    void flush_storage() override {
        std::lock_guard const lock(mutex);
        ++flushes;
    }
    void forget_client(std::string const& address) override {
        std::lock_guard const lock(mutex);
        forgotten_clients.push_back(address);
    }
    // The throttle of the real connection list, on `flood_clock_ms`.
    bool note_failed_login(std::string const& address, ErrorValue code, std::string const& user_name,
                           bool own_entry) override {
        return connected.note_failed_login(address, code, user_name, own_entry);
    }

    void post_session_event(SessionEvent event, Context const& context) override {
        std::lock_guard const lock(mutex);
        session_events.emplace_back(event, context.session().id());
    }
    void post_command(Context, uint32_t hash) override {
        std::lock_guard const lock(mutex);
        commands.push_back(hash);
    }
    void call_subscription_listeners(bool subscribe, Context const&, RequestData const&) override {
        (subscribe ? subscribed : unsubscribed) += 1;
    }

    int events_of(SessionEvent event) {
        std::lock_guard const lock(mutex);
        int count = 0;
        for (auto const& [kind, id] : session_events) count += kind == event ? 1 : 0;
        return count;
    }

    struct Persisted {
        std::string id;
        bool persistent = false;
        bool keep = false;
    };

    bool active = true;
    bool ide_mode = false;
    bool creator_mode = false;
    bool auth_required = true;
    bool fail_new_id = false;
    ErrorValue admin_password = ErrorValue::SUCCESS;
    std::string publishing;
    std::set<std::pair<uint32_t, double>> event_subscriptions;
    // Qualified user -> groups; a user not listed has none.
    std::map<std::string, std::vector<std::string>> groups;
    // Auth domain -> its authentication listeners.
    std::map<std::string, std::vector<AuthListenerCall>> auth;
    // USERGROUPS: name -> ENABLED.
    std::map<std::string, bool> user_groups{{"__SystemUsers", true}, {"__SystemGuests", true}};
    ErrorValue add_to_group_result = ErrorValue::SUCCESS;
    std::string server_session_id = std::string(128, 's');
    // The connection list's monotonic milliseconds; its log interval is its default of 1000 ms.
    std::shared_ptr<int64_t> flood_clock_ms = std::make_shared<int64_t>(1'000'000);
    // The lambda holds its own share of the clock pointer, so time moves by writing through it:
    // adding 1000 takes the list from 1'000'000 to 1'001'000 ms. Pointing flood_clock_ms at a new
    // number would leave the list on the old clock. Members are initialised in declaration order,
    // so this one must stay below flood_clock_ms.
    ConnectedSessionList connected{[clock = flood_clock_ms] { return *clock; }};

    std::mutex mutex;
    int ids_drawn = 0;
    std::vector<Persisted> persisted;
    std::vector<std::string> removed_entries;
    std::size_t request_count = 0;
    std::vector<std::pair<uint32_t, std::string>> refreshed;
    std::vector<std::pair<SessionEvent, std::string>> session_events;
    std::vector<uint32_t> commands;
    std::vector<std::string> added_to_groups;
    std::vector<std::string> forced;
    std::map<uint32_t, int> hash_uses;
    int flushes = 0;
    std::vector<std::string> forgotten_clients;
    int subscribed = 0;
    int unsubscribed = 0;

private:
    void fill_groups(std::string const& user, ValueRecord& record) {
        record.auth_required = auth_required;
        // Cleared first, so a reused record does not keep the groups of an earlier user. An
        // unlisted user leaves a default Value here; a listed user without groups gets a vector
        // with nothing in it.
        record.groups = Value();
        auto const it = groups.find(user);
        if (it == groups.end()) return;
        record.groups.set_type(ValueType::Vector);
        for (std::string const& group : it->second) record.groups.get_vector().push_back().set(std::string_view(group));
    }
};

// A web connection that keeps its session and records what it is sent.
class FakeConnection : public Testing::NullConnection {
public:
    FakeConnection(uint32_t socket_id, std::string const& session_id, std::string const& user = "",
                   std::string const& locale = "en")
        : NullConnection(socket_id, session_id) {
        session_.set_user(user.c_str());
        session_.set_locale(locale.c_str());
    }

    using NullConnection::send_answer;
    // Keeps the sender's object itself, not a copy: changes made to the request after sending show
    // in answers too.
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        std::lock_guard const lock(mutex_);
        answers.push_back(std::move(request));
        return ErrorValue::SUCCESS;
    }
    void close(int32_t code, char const* text) override {
        std::lock_guard const lock(mutex_);
        closes.emplace_back(code, text);
    }
    ClientInfo client_info() const override {
        std::lock_guard const lock(mutex_);
        return client;
    }
    bool is_websocket() const override { return websocket; }
    bool is_internal() const override { return internal; }

    std::vector<std::shared_ptr<RequestData>> answers;
    std::vector<std::pair<int32_t, std::string>> closes;
    ClientInfo client;
    bool websocket = true;
    bool internal = false;

private:
    mutable std::mutex mutex_;
};

// A subscription (or, with kReadWrite, a read-write request) of one command.
inline std::shared_ptr<RequestData> make_request(double id, uint16_t type = RequestData::kSubscription,
                                                 uint32_t hash = 77, uint32_t interval = 1000,
                                                 char const* customer_data = "") {
    std::shared_ptr<RequestData> request = RequestData::create();
    request->id = id;
    request->request_type = type;
    // The hash is taken as given, not computed from the command below. Two calls with the defaults
    // share hash 77, so a test that wants separate subscriptions passes different ones.
    request->request_hash = hash;
    request->interval_time = interval;
    request->customer_data = customer_data;
    request->command_groups["Ext"].emplace("Ext.Value");
    return request;
}

}  // namespace OrvixSrv::Testing
