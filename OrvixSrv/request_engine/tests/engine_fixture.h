#pragma once

// A real host with a server configuration that needs no login, the command listener over it, request
// listeners of the kinds extensions register, and a connection that records the answers it is handed. A
// request is decoded from its JSON text, registered for the connection in the session manager and started
// through the command listener, as the request entry does it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvixSrv/ConnectionHost.h"
#include "config/domain_data.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "json_values.h"
#include "null_connection.h"
#include "objects/json_schema.h"
#include "request_engine/command_handler.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"

namespace OrvixSrv::Testing {

// A web connection that keeps its session and records what it is handed.
class RecordingConnection : public Testing::NullConnection {
public:
    using NullConnection::NullConnection;
    using NullConnection::send_answer;

    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        std::lock_guard const lock(mutex_);
        // What the connection would encode: the answer as it stands when it is handed over.
        answers_.push_back(RequestData::copy(*request));
        times_.push_back(std::chrono::steady_clock::now());
        return ErrorValue::SUCCESS;
    }

    std::size_t answer_count() const {
        std::lock_guard const lock(mutex_);
        return answers_.size();
    }
    std::shared_ptr<RequestData> answer(std::size_t index) const {
        std::lock_guard const lock(mutex_);
        return answers_.at(index);
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard const lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RequestData>> answers_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// Answers every command in place with its name as the read value.
class SyncRequestListener : public IOrvixSrvRequestListener {
public:
    void on_request(Context const&, CommandGroup* group) override {
        ++calls;
        for (std::size_t i = 0; i < group->size(); ++i) (*group)[i]->set_read_value(Value((*group)[i]->name()));
    }
    std::atomic<int> calls{0};
};

// Answers later through the response, from a thread of its own after `delay`, per command or per group.
class AsyncRequestListener : public IOrvixSrvAsyncRequestListener {
public:
    explicit AsyncRequestListener(bool per_command = false, std::chrono::milliseconds delay = {})
        : per_command_(per_command), delay_(delay) {}
    ~AsyncRequestListener() override { join(); }

    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        int const inside = ++in_flight;
        if (inside > most_in_flight) most_in_flight = inside;
        ++calls;
        {
            std::lock_guard const lock(mutex_);
            starts.push_back(std::chrono::steady_clock::now());
        }
        if (!answer || refusal.result() != ErrorValue::SUCCESS) {
            --in_flight;
            return refusal;
        }
        auto reply = [this, context, response, group] {
            if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
            for (std::size_t i = 0; i < group->size(); ++i) (*group)[i]->set_read_value(Value(7));
            --in_flight;
            {
                std::lock_guard const lock(mutex_);
                answered.push_back(std::chrono::steady_clock::now());
            }
            if (per_command_) {
                // The last answer may end the request and its group with it: nothing of it is read after that.
                std::vector<Command*> commands;
                for (std::size_t i = 0; i < group->size(); ++i) commands.push_back((*group)[i]);
                for (Command* command : commands) response->command_done(context, group, command);
            } else {
                response->done(context, group);
            }
        };
        if (delay_.count() == 0) {
            reply();
        } else {
            std::lock_guard const lock(mutex_);
            threads_.emplace_back(reply);
        }
        return refusal;
    }
    bool answers_per_command() const override { return per_command_; }

    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard const lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
    }
    std::vector<std::chrono::steady_clock::time_point> start_times() {
        std::lock_guard const lock(mutex_);
        return starts;
    }
    std::vector<std::chrono::steady_clock::time_point> answer_times() {
        std::lock_guard const lock(mutex_);
        return answered;
    }

    std::atomic<int> calls{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    // False: the listener never answers.
    bool answer = true;
    ResultPair refusal;

private:
    bool per_command_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::vector<std::chrono::steady_clock::time_point> answered;
    std::vector<std::thread> threads_;
};

// An extension's callback of an asynchronous execution: the results it is told and the threads it is told on.
class RecordingCallback : public IAsyncExecCallback {
public:
    void on_done(ErrorValue result) override {
        std::lock_guard const lock(mutex_);
        results_.push_back(result);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<ErrorValue> results() {
        std::lock_guard const lock(mutex_);
        return results_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard const lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<ErrorValue> results_;
    std::vector<std::thread::id> threads_;
};

// The server configuration of the tests: no login needed, the symbols of the tests' domains.
inline constexpr char kEngineServerConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "Line.Speed": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Speed"},
        "Line.Mode": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Mode"},
        "Line.Count": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Count"},
        "Line.Tagged": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Tagged", "EXTENSION_DATA_DOMAINS": ["X"]},
        "Press.Force": {"ACCESS": 3, "DOMAIN": "Press", "MAPPING": "Force"},
        "X.Thing": {"ACCESS": 3, "DOMAIN": "X", "MAPPING": "Thing"},
        "Drill.Depth": {"ACCESS": 3, "DOMAIN": "Drill", "MAPPING": "Depth"},
        "Saw.Blade": {"ACCESS": 3, "DOMAIN": "Saw", "MAPPING": "Blade"},
        "Mill.Feed": {"ACCESS": 3, "DOMAIN": "Mill", "MAPPING": "Feed"},
        "Lathe.Spin": {"ACCESS": 3, "DOMAIN": "Lathe", "MAPPING": "Spin"},
        "ListDomains": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ListDomains"},
        "Heartbeat": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Heartbeat"},
        "listdomains": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "listdomains"},
        "Unlisted": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "NoSuchCommand"}
    }
})";

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            seed_domain(host_, kServerDomain, server_schema_key("orvix:server"), kOpenSchema, kEngineServerConfig));
    }

    // Replaces the server's configuration and the configured symbols it holds.
    void write_server_config(char const* text) {
        host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(text);
            return ErrorValue::SUCCESS;
        });
        host_.config_handler().reload_configured_symbols();
    }

    // Queued runs end before the listeners on the test's stack go.
    void TearDown() override { host_.threading().stop(5000, false); }

    // An initialised extension domain, online in the registry.
    std::shared_ptr<IDomain> add_domain(std::string const& name, DomainState state = DomainState::Initialized) {
        auto domain = std::make_shared<IdleExtension>(GuardedDomainData(name, Value()));
        domain->set_state(DomainState::Initialized);
        register_domain(name, domain);
        domain->set_state(state);
        return domain;
    }
    // The domain object, online in the registry under the name (replacing what was there).
    void register_domain(std::string const& name, std::shared_ptr<IDomain> domain) {
        DomainEntry entry;
        entry.extension_name = name;
        entry.status = DomainEntryStatus::Online;
        entry.domain = std::move(domain);
        MutexLock const lock(host_.domain_registry().mutex());
        host_.domain_registry().upsert_domain_entry(name, std::move(entry));
    }

    void listen(std::string const& domain, IOrvixSrvListener& listener) {
        ASSERT_EQ(host_.register_listener(Context(domain.c_str()), &listener, nullptr, nullptr), ErrorValue::SUCCESS);
    }

    std::shared_ptr<RequestData> decode(std::string const& text) {
        std::shared_ptr<RequestData> request = RequestData::create();
        Session session;
        OrvixJsonProtocol protocol(false);
        protocol.set_symbol_storage(&host_.config_handler());
        EXPECT_EQ(protocol.decode_request(text, *request, session), ErrorValue::SUCCESS) << request->error_reason;
        return request;
    }

    // Registers the request for the connection and starts it as the command listener is told to.
    void start(std::shared_ptr<RecordingConnection> const& connection, std::shared_ptr<RequestData> const& request) {
        ASSERT_EQ(host_.sessions().register_request(connection, request), ErrorValue::SUCCESS);
        Context context;
        context.set_session(connection->session());
        context.set_request_type(static_cast<RequestType>(request->request_type));
        EXPECT_EQ(handler_->on_command(context, request->request_hash), ErrorValue::SUCCESS);
    }

    // One read-write request of the given commands ("symbol" texts), run to its answer.
    std::shared_ptr<RequestData> run_once(std::vector<std::string> const& symbols) {
        std::string commands = "[";
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i != 0) commands += ',';
            commands += R"({"symbol": ")" + symbols[i] + R"("})";
        }
        return run_commands(commands + "]");
    }

    // One read-write request of the commands (the JSON text of its "commands" array), run to its answer.
    std::shared_ptr<RequestData> run_commands(std::string const& commands) {
        ++socket_ids_;
        return run_commands(commands, "session-" + std::to_string(socket_ids_), "");
    }

    // The same from a connection of the session `session_id` whose session carries `user` (none when empty).
    std::shared_ptr<RequestData> run_commands(std::string const& commands, std::string const& session_id,
                                              std::string const& user) {
        std::string const text = R"({"requestType": "ReadWrite", "id": 4, "commands": )" + commands + "}";
        ++socket_ids_;
        auto const connection = std::make_shared<RecordingConnection>(socket_ids_, session_id);
        if (!user.empty()) {
            Session session = connection->session();
            session.set_user(user.c_str());
            connection->set_session(session);
        }
        start(connection, decode(text));
        if (!eventually([&] { return connection->answer_count() == 1; })) {
            ADD_FAILURE() << "no answer to " << text;
            return nullptr;
        }
        return connection->answer(0);
    }

    // One read-write request of one command (its JSON object) on the connection under the client id `id`, run
    // to its answer: the server domain's command as the client gets it.
    Command run_server_command(std::shared_ptr<RecordingConnection> const& connection, std::string const& command,
                               int id) {
        std::string const text =
            R"({"requestType": "ReadWrite", "id": )" + std::to_string(id) + R"(, "commands": [)" + command + "]}";
        std::size_t const before = connection->answer_count();
        start(connection, decode(text));
        if (!eventually([&] { return connection->answer_count() == before + 1; })) {
            ADD_FAILURE() << "no answer to " << text;
            return Command("");
        }
        return command_of(*connection->answer(before), kServerDomain);
    }

    static Command const& command_of(RequestData const& answer, std::string const& domain, std::size_t index = 0) {
        return *answer.command_groups.at(domain)[index];
    }

    ExtHost host_{&no_signing_key};
    std::shared_ptr<CommandHandler> handler_ = std::make_shared<CommandHandler>(host_);
    uint32_t socket_ids_ = 100;
};

}  // namespace OrvixSrv::Testing
