#pragma once

// A host for the web server's connections in tests and in the test server: it admits every connection,
// gives a connection without a session a fresh id of 128 hex digits, serves the server configuration from
// a map whose timestamp the test advances, and records every log entry raised through it. It owns the pool
// the connections run on. Install it with OrvixSrv::initialize_api before a connection raises an entry.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/log.h"
#include "Helper/log_value.h"
#include "Helper/numbers.h"
#include "Helper/ssl/tls.h"
#include "Helper/threading.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrvExt.h"
#include "WebSrv/command_host.h"
#include "WebSrv/http_request.h"
#include "WebSrv/internal_ext_host.h"
#include "WebSrv/settings_host.h"
#include "null_host.h"
#include "patience.h"
#include "request_codec_for_tests.h"

namespace OrvixWebSrv::testing {

using OrvixSrv::Testing::kPatience;

// The file host of the fake: every target is answered 200 without a body of its own, a POST with its body
// echoed; nothing is cacheable and nothing has file facts.
class EchoFileHost final : public OrvixSrv::IFileHost {
public:
    void handle_request(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvHost&, OrvixSrv::BinaryData& answer,
                        HttpRequest const&, OrvixSrv::FileFacts const*) override {
        answer.set_status_code(200);
    }
    OrvixSrv::FileRule find_rule(std::string_view) override { return {}; }
    OrvixSrv::FileFacts file_information(OrvixSrv::BinaryData const&) override { return {}; }
    std::string entity_tag(OrvixSrv::BinaryData const&, uint32_t, std::string_view,
                           OrvixSrv::FileFacts const&) override {
        return {};
    }
    void on_file_request(OrvixSrv::Context context, std::shared_ptr<HttpRequest> request,
                         std::shared_ptr<OrvixSrv::BinaryData> answer,
                         std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection) override {
        if (!request || !answer || !connection) return;
        answer->set_body(post_body(*request));
        connection->send_response(answer, context.session(),
                                  request->flags() | HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk,
                                  request, nullptr);
    }

    // The body of a POST without the zero byte that lets it be read as text: its declared length, or all but
    // that byte of a decoded chunked body; nothing for any other method.
    static std::vector<uint8_t> post_body(HttpRequest& request) {
        if (request.method() != "POST") return {};
        std::vector<uint8_t> const& body = request.data();
        std::size_t length = body.empty() ? 0 : body.size() - 1;
        if (request.find_header("Content-Length")) {
            length =
                std::min<std::size_t>(OrvixSrv::Strings::to_uint64(request.get_header("Content-Length")), body.size());
        }
        return std::vector<uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
    }
};

// One raised log entry with its parameters as texts, in order.
struct LoggedEntry {
    std::string name;
    OrvixSrv::Severity severity = OrvixSrv::Severity::Info;
    std::vector<std::string> parameters;
};

class FakeCommandHost : public OrvixSrv::Testing::NullHost,
                        public OrvixSrv::ICommandHost,
                        public OrvixSrv::IOrvixSrvSessionListener,
                        public OrvixSrv::IInternalExtHost,
                        public OrvixSrv::IWebSettingsHost {
public:
    explicit FakeCommandHost(unsigned threads = 2) : pool_(threads) {
        // OpenSSL frees its per-thread state at exit only for threads that end before its own cleanup runs:
        // set up first, it is cleaned up after this host (and its pool's threads) are gone.
        OrvixSrv::SSL::OpenSslInit::instance();
    }
    ~FakeCommandHost() override { stop_pool(); }

    // Ends the pool's threads once; later calls do nothing. A connection that ends on a pool thread still
    // calls its host, so a derived host whose overrides the connections reach calls this first in its own
    // destructor: by the time this one runs, those overrides and the members they use are gone.
    void stop_pool() { pool_.stop(5000, false); }

    // ---- Configuration of the server domain
    void set_config(std::string const& name, OrvixSrv::Value value) {
        std::lock_guard<std::mutex> const lock(mutex_);
        config_[name] = std::move(value);
    }
    void set_number(std::string const& name, int64_t number) {
        OrvixSrv::Value value;
        OrvixSrv::ValueRef(value).set(number);
        set_config(name, std::move(value));
    }
    void set_duration_ms(std::string const& name, int64_t milliseconds) {
        OrvixSrv::Value value;
        OrvixSrv::ValueRef(value).set(OrvixSrv::Timespan(milliseconds * 1'000'000));
        set_config(name, std::move(value));
    }
    void clear_config() {
        std::lock_guard<std::mutex> const lock(mutex_);
        config_.clear();
    }
    // The configuration has changed: connections read it again at their next head.
    void advance_timestamp() {
        std::lock_guard<std::mutex> const lock(mutex_);
        timestamp_ = OrvixSrv::Timestamp::from_milliseconds(timestamp_.milliseconds() + 1);
    }

    // ---- Log entries
    // Called for every entry as it is raised (the test server prints them).
    void set_entry_callback(std::function<void(LoggedEntry const&)> callback) {
        std::lock_guard<std::mutex> const lock(mutex_);
        entry_callback_ = std::move(callback);
    }
    std::vector<LoggedEntry> entries() const {
        std::lock_guard<std::mutex> const lock(mutex_);
        return entries_;
    }
    std::vector<LoggedEntry> entries_named(std::string const& name) const {
        std::vector<LoggedEntry> found;
        for (LoggedEntry const& entry : entries()) {
            if (entry.name == name) found.push_back(entry);
        }
        return found;
    }
    std::size_t count(std::string const& name) const { return entries_named(name).size(); }
    // Waits until `wanted` entries of that name have been raised; false when `limit` passes first.
    bool wait_for(std::string const& name, std::size_t wanted, std::chrono::milliseconds limit = kPatience) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (LoggedEntry const& entry : entries_) seen += entry.name == name ? 1 : 0;
            return seen >= wanted;
        });
    }
    // As above, counting only the entries of that name that `matches` accepts.
    template <typename Matches>
    bool wait_for(std::string const& name, std::size_t wanted, Matches matches,
                  std::chrono::milliseconds limit = kPatience) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (LoggedEntry const& entry : entries_) seen += entry.name == name && matches(entry) ? 1 : 0;
            return seen >= wanted;
        });
    }
    void clear_entries() {
        std::lock_guard<std::mutex> const lock(mutex_);
        entries_.clear();
    }

    // The state every connection test starts from: roomy limits, idle and read waits as long as the patience
    // (so that a close a test waits for is the connection's own decision, never its idle timer's), everything
    // admitted, the echoing file host, diagnostics and creator mode off, no entries. A test changes what it
    // needs and advances the timestamp again.
    void reset_for_connection_tests() {
        clear_config();
        set_number("MAXHTTPHEADERSIZE", 8192);
        set_number("MAXREQUESTSIZE", 1000);
        set_number("MAXSESSIONS", -1);
        set_duration_ms("KEEP_ALIVE", kPatience.count());
        set_duration_ms("SOCKET_TIMEOUT", kPatience.count());
        advance_timestamp();
        diagnostics = false;
        creator_mode = false;
        admission = OrvixSrv::ErrorValue::SUCCESS;
        flood_result = OrvixSrv::ErrorValue::SUCCESS;
        preprocess_result = OrvixSrv::ErrorValue::SUCCESS;
        bind_result = OrvixSrv::ErrorValue::SUCCESS;
        file_host_ = &echo_host_;
        hold_requests = false;
        drop_held();
        clear_entries();
    }

    OrvixSrv::ErrorValue send(OrvixSrv::Context const&, OrvixSrv::ConstMessageView message,
                              OrvixSrv::EventLifetime) override {
        LoggedEntry entry;
        entry.name = message.name();
        entry.severity = message.severity();
        OrvixSrv::ConstValueRef const parameters = message.parameters();
        for (int index = 0; index < 10; ++index) {
            OrvixSrv::ConstValueRef const parameter = parameters[std::to_string(index)];
            if (!parameter.bound()) break;
            entry.parameters.push_back(parameter_text(parameter));
        }
        std::function<void(LoggedEntry const&)> callback;
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            entries_.push_back(entry);
            callback = entry_callback_;
        }
        changed_.notify_all();
        if (callback) callback(entry);
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    using NullHost::send;

    OrvixSrv::Value get_config_value(OrvixSrv::Context const&, char const* name) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        auto const found = config_.find(name);
        return found == config_.end() ? OrvixSrv::Value() : found->second;
    }

    // ---- IWebSettingsHost and IInternalHost
    OrvixSrv::Context server_context() const override { return OrvixSrv::Context(OrvixSrv::kServerDomain); }
    OrvixSrv::Timestamp config_timestamp(std::string const&) override {
        std::lock_guard<std::mutex> const lock(mutex_);
        return timestamp_;
    }
    void list_endpoints(OrvixSrv::Value& out, uint32_t) override { out = OrvixSrv::Value(); }
    bool is_ide_mode() const override { return false; }
    bool webserver_diagnostics() const override { return diagnostics.load(); }
    // As the server's host: the entries of every request only while the web server's diagnostics are on.
    bool takes_session_diagnostics() const override { return diagnostics.load(); }
    int64_t uptime() const override { return 0; }
    OrvixSrv::JsonSchemaStorage& schema_storage() override { throw std::logic_error("no schemas here"); }

    // ---- ICommandHost
    bool is_stopping() const override { return false; }
    std::chrono::milliseconds init_timeout() const override { return std::chrono::milliseconds(10000); }
    std::chrono::milliseconds shutdown_timeout() const override { return std::chrono::milliseconds(10000); }
    OrvixSrv::IFileHost* file_host() override { return file_host_.load(); }
    bool is_creator_mode() const override { return creator_mode.load(); }
    bool is_creator_or_ide_mode() const override { return creator_mode.load(); }
    bool extension_process_diagnostics() const override { return false; }
    bool endpoints_from_command_line() const override { return false; }
    std::string server_version() const override { return "0.0.0"; }
    OrvixSrv::Threading& threading() override { return pool_; }

    OrvixSrv::ResultPair admit_client(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> connection) override {
        ++admitted;
        if (admission != OrvixSrv::ErrorValue::SUCCESS) return admission.load();
        OrvixSrv::Session session = connection->session();
        if (session.id()[0] == '\0' && admit_gives_session_id.load()) {
            std::string const id = fresh_id();
            session.set_id(id.c_str());
            connection->set_session(session);
        }
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    OrvixSrv::ErrorValue request_dequeue_command(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>) override {
        ++dequeued;
        return release_result.load();
    }
    OrvixSrv::ErrorValue prepare_login_session(OrvixSrv::Session&, OrvixSrv::ClientInfo const& client) override {
        std::function<void(OrvixSrv::ClientInfo const&)> callback;
        {
            std::lock_guard<std::mutex> const lock(bind_mutex_);
            callback = bind_callback_;
        }
        if (callback) callback(client);
        return bind_result.load();
    }
    // Whether admission gives a connection without a session id a fresh one; the real host gives none, so
    // a connection's first handshake sees an empty id.
    std::atomic<bool> admit_gives_session_id{true};
    // Called with the client record of every session binding; null for none.
    void set_bind_callback(std::function<void(OrvixSrv::ClientInfo const&)> callback) {
        std::lock_guard<std::mutex> const lock(bind_mutex_);
        bind_callback_ = std::move(callback);
    }
    OrvixSrv::ErrorValue update_session_record(OrvixSrv::Session const&, OrvixSrv::ClientInfo const&) override {
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    OrvixSrv::ResultPair preprocess_request(OrvixSrv::ResultPair& result, std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>,
                                            std::shared_ptr<OrvixSrv::RequestData>, OrvixSrv::Session&) override {
        result = preprocess_result.load();
        return result;
    }
    // Answers the request at once, as it came, through the connection's answer slot; with `hold_requests`
    // set, keeps it unanswered until answer_held() or drop_held().
    OrvixSrv::ErrorValue execute_request(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost> connection,
                                         std::shared_ptr<OrvixSrv::RequestData> request,
                                         OrvixSrv::Threading&) override {
        ++executed;
        OrvixSrv::Testing::make_json_request_codec()->set_error(*request, OrvixSrv::ErrorValue::SUCCESS, nullptr);
        if (hold_requests.load()) {
            std::lock_guard<std::mutex> const lock(held_mutex_);
            held_.emplace_back(std::move(connection), std::move(request));
            return OrvixSrv::ErrorValue::SUCCESS;
        }
        return connection->send_answer(std::move(request));
    }
    std::size_t held_count() {
        std::lock_guard<std::mutex> const lock(held_mutex_);
        return held_.size();
    }
    // Answers the held requests, as execute_request would have.
    void answer_held() {
        std::vector<std::pair<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>, std::shared_ptr<OrvixSrv::RequestData>>>
            held;
        {
            std::lock_guard<std::mutex> const lock(held_mutex_);
            held.swap(held_);
        }
        for (auto& [connection, request] : held) connection->send_answer(std::move(request));
    }
    // Lets go of the held requests unanswered.
    void drop_held() {
        std::lock_guard<std::mutex> const lock(held_mutex_);
        held_.clear();
    }
    void cancel_delayed(uint64_t timer_id) override { pool_.remove_timer(timer_id); }
    OrvixSrv::ISymbolStorage* symbol_storage() override { return nullptr; }
    // No event subscriptions or language texts behind the connections under test.
    OrvixSrv::ErrorValue subscribe_events(OrvixSrv::IOrvixEvent*, OrvixSrv::Value const&) override {
        return OrvixSrv::ErrorValue::NOT_IMPLEMENTED;
    }
    OrvixSrv::ErrorValue subscribe_events(OrvixSrv::IOrvixEvent*, OrvixSrv::SubscriptionInformation const&) override {
        return OrvixSrv::ErrorValue::NOT_IMPLEMENTED;
    }
    OrvixSrv::ErrorValue unsubscribe_events(uint32_t, double) override { return OrvixSrv::ErrorValue::NOT_IMPLEMENTED; }
    void get_localizations(OrvixSrv::Value& out, char const*, char const*) override { out = OrvixSrv::Value(); }
    OrvixSrv::Value& get_symbol_categories(OrvixSrv::Value& out, char const*) override {
        return out = OrvixSrv::Value();
    }
    void add_connection_statistics(int64_t open_delta, int64_t total_delta, uint64_t received, uint64_t sent) override {
        open_connections += open_delta;
        total_connections += total_delta;
        bytes_received += received;
        bytes_sent += sent;
    }
    void mark_session_disconnected(OrvixSrv::Session const&) override { ++disconnected; }
    // Raised at once, as it comes: each test sees its own refusal (the host's throttle is tested with it).
    void log_connection_refusal(std::string const&, char const* name, OrvixSrv::Value const& parameters) override {
        OrvixSrv::Log entry(OrvixSrv::Severity::Warning, name, OrvixSrv::kServerDomain);
        OrvixSrv::ConstValueRef const values(parameters);
        for (uint64_t i = 0; i < values.size(); ++i) OrvixSrv::add_value_parameter(entry, values[i]);
    }

    // ---- IOrvixSrvSessionListener
    OrvixSrv::ErrorValue on_create_websocket(OrvixSrv::Context const&) override {
        ++websockets_created;
        return OrvixSrv::ErrorValue::SUCCESS;
    }
    OrvixSrv::ErrorValue on_close_websocket(OrvixSrv::Context const&) override {
        ++websockets_closed;
        return OrvixSrv::ErrorValue::SUCCESS;
    }

    // ---- IInternalExtHost
    OrvixSrv::ResultPair check_flood_protection(std::string const&, std::optional<std::string> const&,
                                                uint16_t) override {
        ++flood_checks;
        return flood_result.load();
    }
    OrvixSrv::ResultPair check_login(OrvixSrv::Context const&, std::string const&, std::string const&,
                                     std::string const&, bool, OrvixSrv::ConstValueRef) override {
        return OrvixSrv::ResultPair(OrvixSrv::ErrorValue::NOT_IMPLEMENTED);
    }

    // What the host was told and how it answers.
    std::atomic<bool> diagnostics{false};
    std::atomic<bool> creator_mode{false};
    EchoFileHost echo_host_;
    // What file_host() hands out: the echoing host unless a test sets another.
    std::atomic<OrvixSrv::IFileHost*> file_host_{&echo_host_};
    std::mutex bind_mutex_;
    std::mutex held_mutex_;
    std::vector<std::pair<std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>, std::shared_ptr<OrvixSrv::RequestData>>> held_;
    std::function<void(OrvixSrv::ClientInfo const&)> bind_callback_;
    std::atomic<OrvixSrv::ErrorValue> admission{OrvixSrv::ErrorValue::SUCCESS};
    std::atomic<OrvixSrv::ErrorValue> release_result{OrvixSrv::ErrorValue::SUCCESS};
    std::atomic<int> admitted{0};
    std::atomic<int> dequeued{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> websockets_created{0};
    std::atomic<int> websockets_closed{0};
    std::atomic<int> flood_checks{0};
    std::atomic<OrvixSrv::ErrorValue> flood_result{OrvixSrv::ErrorValue::SUCCESS};
    // What the request entry answers; it binds nothing.
    std::atomic<OrvixSrv::ErrorValue> preprocess_result{OrvixSrv::ErrorValue::SUCCESS};
    std::atomic<int> executed{0};
    std::atomic<bool> hold_requests{false};
    // What prepare_login_session reports.
    std::atomic<OrvixSrv::ErrorValue> bind_result{OrvixSrv::ErrorValue::SUCCESS};
    std::atomic<int64_t> open_connections{0};
    std::atomic<int64_t> total_connections{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> bytes_sent{0};

private:
    static std::string parameter_text(OrvixSrv::ConstValueRef parameter) {
        switch (parameter.type()) {
        case OrvixSrv::ValueType::String: return parameter.get_string();
        case OrvixSrv::ValueType::Bool: return parameter.get_bool() ? "true" : "false";
        case OrvixSrv::ValueType::Null: return "null";
        default: {
            std::string text;
            parameter.encode_json(text);
            return text;
        }
        }
    }

    std::string fresh_id() {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::lock_guard<std::mutex> const lock(mutex_);
        std::string id;
        id.reserve(128);
        while (id.size() < 128) {
            uint64_t bits = random_();
            for (int i = 0; i < 16 && id.size() < 128; ++i, bits >>= 4) id.push_back(kDigits[bits & 0xF]);
        }
        return id;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, OrvixSrv::Value> config_;
    OrvixSrv::Timestamp timestamp_ = OrvixSrv::Timestamp::from_milliseconds(1);
    std::vector<LoggedEntry> entries_;
    std::function<void(LoggedEntry const&)> entry_callback_;
    std::mt19937_64 random_{std::random_device{}()};
    OrvixSrv::Threading pool_;
};

// The host pointer of the SDK is process-wide and never cleared, so the connection tests share one host that
// outlives every test.
inline FakeCommandHost& fake_host() {
    static FakeCommandHost host;
    return host;
}

using OrvixSrv::Testing::eventually;

}  // namespace OrvixWebSrv::testing
