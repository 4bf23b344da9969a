/*
 * Puts recorders in place of the host, log and endpoint sides of a configuration change, so a test
 * can drive a ConfigHandler and then compare what was asked of them. The apply host keeps calls as
 * text lines in the order they came and hands out the extension-facing host it was built with,
 * which stores events and log lines and reads values back from the handler. The endpoint factory
 * makes listeners that open nothing and keeps a share in each. Mutexes guard the event, message,
 * call and listener lists.
 */
#pragma once

// The host side of applying committed changes as the tests give it: a host that records every call the
// apply steps make, and an extension-facing host over the handler's own server configuration that records
// the events it is sent and hands their alarms back to the handler, as the host's distribution does.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/Records.h"
#include "config/config_apply_host.h"
#include "config/config_handler.h"
#include "config/endpoint_listeners.h"
#include "json_values.h"
#include "null_host.h"

namespace OrvixSrv::Testing {

class HandlerBackedHost : public NullHost {
public:
    explicit HandlerBackedHost(ConfigHandler& handler) : handler_(handler) {}

    ErrorValue send(Context const& context, ConstEventView event, EventLifetime) override {
        // The payload refers to this local copy and not to the element in events_, so it stays
        // valid after the lock is released even if the list is cleared.
        Event copy(event);
        ConstValueRef const payload = copy.payload();
        {
            std::lock_guard const lock(mutex_);
            events_.push_back(copy);
        }
        // Runs after mutex_ is released: should the handler send another event through this host
        // while it takes the alarm, the same thread would otherwise lock mutex_ twice.
        if (payload.type() == ValueType::Alarm) handler_.update_server_alarm(context, payload.get_alarm());
        return ErrorValue::SUCCESS;
    }
    // Log entries, as "NAME\tparameter\t...".
    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        std::string line = message.name();
        ConstValueRef const parameters = message.parameters();
        // Parameters are looked up by the keys "0" to "9", and the first missing one ends the
        // line. A message LOGIN with the string bob and the number 7 gives LOGIN, bob and 7 with
        // tabs between them; strings go in without JSON quotes.
        for (int index = 0; index < 10; ++index) {
            ConstValueRef const parameter = parameters[std::to_string(index).c_str()];
            if (!parameter.bound()) break;
            line += "\t" + (parameter.type() == ValueType::String ? std::string(parameter.get_string())
                                                                  : json_text(parameter));
        }
        std::lock_guard const lock(mutex_);
        messages_.push_back(std::move(line));
        return ErrorValue::SUCCESS;
    }

    Value get_config_value(Context const&, char const* name) override {
        Value value;
        handler_.get_value(ValueRef(value), name, "OrvixSrv");
        return value;
    }

    std::vector<Event> events() {
        std::lock_guard const lock(mutex_);
        return events_;
    }
    std::vector<std::string> messages() {
        std::lock_guard const lock(mutex_);
        return messages_;
    }
    void clear() {
        std::lock_guard const lock(mutex_);
        messages_.clear();
        events_.clear();
    }
    // The alarms of the events sent with that alarm name.
    std::vector<Alarm> alarms(std::string const& name) {
        std::vector<Alarm> found;
        for (Event const& event : events()) {
            ConstValueRef const payload = event.payload();
            if (payload.type() == ValueType::Alarm && name == payload.get_alarm().name()) {
                found.emplace_back(payload.get_alarm());
            }
        }
        return found;
    }

private:
    // Held by reference: the handler must outlive this host.
    ConfigHandler& handler_;
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> messages_;
};

// Log entries go to the process-wide host pointer, which is never cleared; this relay stays for the whole
// run and hands them to the current test's host while that host exists.
class LogRelay : public NullHost {
public:
    static LogRelay& instance() {
        static LogRelay relay;
        return relay;
    }
    // The relay keeps a bare pointer, so a test attaches nullptr before its host is destroyed.
    // Entries that come while nothing is attached are dropped with SUCCESS.
    void attach(IOrvixSrvExtHost* host) {
        std::lock_guard const lock(mutex_);
        target_ = host;
    }
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) override {
        // The lock is held for the whole forwarded call, so attach(nullptr) returns only once a
        // running send has finished with the old host. The target must not log through this relay
        // from within its send, as that would lock mutex_ twice on one thread.
        std::lock_guard const lock(mutex_);
        return target_ != nullptr ? target_->send(context, message, lifetime) : ErrorValue::SUCCESS;
    }
    using NullHost::send;

private:
    std::mutex mutex_;
    IOrvixSrvExtHost* target_ = nullptr;
};

// Listeners that only count, probed free: endpoints without sockets.
class CountingEndpoints final : public IEndpointFactory {
public:
    // The fields have no lock of their own, so a test reads them once the calls it waits for are
    // done.
    class Listener final : public IEndpointListener {
    public:
        void start() override { ++started; }
        void stop_accepting() override { ++stopped_accepting; }
        void stop(int64_t) override { ++stopped; }
        std::size_t mark_sessions_for_closing(int32_t kind) override {
            marked.push_back(kind);
            return 0;
        }
        void set_oauth_origins(std::vector<std::string> const& given) override { origins = given; }
        int started = 0;
        int stopped_accepting = 0;
        int stopped = 0;
        std::vector<int32_t> marked;
        // Without a value until set_oauth_origins is called, which tells no call apart from a call
        // with an empty list.
        std::optional<std::vector<std::string>> origins;
    };

    OrvixWebSrv::EndpointStatus probe(std::string const&, std::string const&) override { return {}; }
    std::shared_ptr<IEndpointListener> create(bool tls, std::string const& address, std::string const& port) override {
        auto listener = std::make_shared<Listener>();
        std::lock_guard const lock(mutex_);
        // The factory shares the listener with the caller, so its counts can still be read after
        // the caller has let go of it.
        made.push_back({std::string(tls ? "https://" : "http://") + address + ":" + port, listener});
        return listener;
    }
    // The listener made last for that URL.
    std::shared_ptr<Listener> last(std::string const& url) {
        std::lock_guard const lock(mutex_);
        // Goes from the newest entry back, as a URL may get a listener more than once: after two
        // creations count gives 2 and last gives the second.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->first == url) return it->second;
        }
        return nullptr;
    }
    std::size_t count(std::string const& url) {
        std::lock_guard const lock(mutex_);
        std::size_t found = 0;
        for (auto const& entry : made) found += entry.first == url ? 1 : 0;
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<Listener>>> made;
};

class RecordingApplyHost : public IConfigApplyHost {
public:
    explicit RecordingApplyHost(IOrvixSrvExtHost& ext) : ext_(ext) {}

    bool is_starting() const override { return starting; }
    bool is_stopping() const override { return stopping; }
    std::string service_name() const override { return {}; }
    bool endpoints_from_command_line() const override { return command_line_endpoints; }
    bool is_creator_or_ide_mode() const override { return false; }
    IOrvixSrvExtHost& ext_host() override { return ext_; }

    ResultPair load_extensions(std::string const& name) override {
        record("load " + name);
        return load_answer;
    }
    ErrorValue unload_extension(std::string const& name) override {
        record("unload " + name);
        return ErrorValue::SUCCESS;
    }
    void set_diagnostics_domains(Value& list) override { record("diagnostics " + json_text(list)); }
    void set_disabled_hints(Value& list) override { record("disabled hints " + json_text(list)); }
    void refresh_server_timeouts() override { record("timeouts"); }
    void refresh_flood_protection() override { record("flood protection"); }
    void remember_persisted_session(std::string const& key, SessionData const& record_data) override {
        // For the key k1, the domain Corp and the user ann, a persistent session is recorded as
        // "remember k1 Corp::ann persistent"; otherwise the last word is missing.
        record("remember " + key + " " + record_data.auth_domain + "::" + record_data.user_name +
               (record_data.persistent ? " persistent" : ""));
    }
    void end_persisted_session(std::string const& key, Context const&) override { record("end " + key); }
    void apply_settings_change(std::string const& path, std::string const& user, std::string const& locale,
                               std::string const& time_format_locale, std::string const& time_zone) override {
        // The bars stay for empty parts, so each part keeps its place: a locale "en" alone gives
        // "settings ||en||".
        record("settings " + path + "|" + user + "|" + locale + "|" + time_format_locale + "|" + time_zone);
    }
    ErrorValue set_session_locale(Session const& session) override {
        record(std::string("session locale ") + session.locale());
        return ErrorValue::SUCCESS;
    }
    void check_default_auth_extension() override { record("check auth extension"); }
    void set_auth_required_mark(bool some_clients_exempt) override {
        record(std::string("auth required mark ") + (some_clients_exempt ? "true" : "false"));
    }
    void update_discovery() override { record("update discovery"); }
    void apply_discovery_mode() override { record("apply discovery mode"); }
    // Only recorded: remote_domain_names goes on returning the list the test has put into
    // remote_domains.
    void add_remote_domain(std::string const& name) override { record("remote domain " + name); }
    std::vector<std::string> remote_domain_names() const override { return remote_domains; }
    void update_remote_connections() override { record("update remote connections"); }

    std::vector<std::string> calls() {
        std::lock_guard const lock(mutex_);
        return calls_;
    }
    // Forgets the calls but leaves the public switches and answers as they are, so a test can drop
    // what its setup caused and look at the next step alone.
    void clear() {
        std::lock_guard const lock(mutex_);
        calls_.clear();
    }

    // What this host answers to the apply steps. These fields are not guarded by mutex_, so set
    // them before the handler is put to work.
    bool starting = false;
    bool stopping = false;
    bool command_line_endpoints = false;
    ResultPair load_answer;
    // The remote domains registered before the call.
    std::vector<std::string> remote_domains;

private:
    void record(std::string call) {
        std::lock_guard const lock(mutex_);
        calls_.push_back(std::move(call));
    }

    IOrvixSrvExtHost& ext_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace OrvixSrv::Testing
