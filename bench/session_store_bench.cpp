// The session manager under load: binding a request's session (a live id, and a new id that creates a guest
// session) with 20,000 and 30,000 live sessions on 1 and 8 threads, registering and removing requests of
// 1,000 connections, and one expiry sweep over 30,000 sessions. The last line is
//   sweep_lock_ms <milliseconds the sweep held the session store's lock>
// which is to stay below 25: every request waits for that lock while the sweep holds it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrvExt.h"
#include "config/value_record.h"
#include "null_connection.h"
#include "null_host.h"
#include "requests/request_data.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {
namespace {

// Extension host whose configuration reads answer Null and whose messages go nowhere.
class QuietExtHost : public Testing::NullHost {
public:
    ErrorValue send(Context const&, ConstEventView, EventLifetime) override { return ErrorValue::SUCCESS; }
    ErrorValue send(Context const&, ConstMessageView, EventLifetime) override { return ErrorValue::SUCCESS; }
};

QuietExtHost& quiet_ext_host() {
    static QuietExtHost host;
    return host;
}

// A running host that needs authentication and whose configuration answers at once.
class BenchSessionHost final : public ISessionHost {
public:
    bool is_active() const override { return true; }
    bool is_ide_mode() const override { return false; }
    bool is_creator_or_ide_mode() const override { return false; }
    IOrvixSrvExtHost& ext_host() override { return quiet_ext_host(); }
    std::string publishing_session_id() override { return {}; }
    bool has_event_subscription(uint32_t, double) override { return false; }
    ErrorValue new_session_id(std::string& id) override {
        id = "n" + std::to_string(counter_.fetch_add(1));
        return ErrorValue::SUCCESS;
    }
    bool is_auth_required(Session const&, std::string const&) override { return true; }
    ErrorValue check_admin_password(Session const&, std::string const&) override { return ErrorValue::SUCCESS; }
    Value user_settings(SessionData const&) override { return Value(); }
    ErrorValue get_user_groups(Session const&, SessionData const&, ValueRecord&) override {
        return ErrorValue::SUCCESS;
    }
    ErrorValue get_session_user_groups(Session const&, ValueRecord&) override { return ErrorValue::SUCCESS; }
    void persist_session(std::string const&, SessionData const&, bool) override {}
    void remove_session_entry(std::string const&) override {}
    void set_request_count(std::size_t) override {}
    void refresh_subscription(uint32_t, std::string const&, Timestamp) override {}
    std::vector<AuthListenerCall> auth_listeners(std::string const&) override { return {}; }
    ErrorValue get_user_group(std::string const&, Value&) override { return ErrorValue::AUTH_GROUP_NOT_FOUND; }
    ErrorValue add_user_to_group(Context const&, std::string const&, std::string const&, std::string const&) override {
        return ErrorValue::SUCCESS;
    }
    ErrorValue set_force_password_change(Context const&, SessionData const&) override { return ErrorValue::SUCCESS; }
    ErrorValue set_force_2fa_init(Context const&, SessionData const&) override { return ErrorValue::SUCCESS; }
    Context server_context() override { return Context(); }
    void add_subscription_hash(uint32_t) override {}
    bool remove_subscription_hash(uint32_t) override { return false; }
    void flush_storage() override {}
    void forget_client(std::string const&) override {}
    bool note_failed_login(std::string const&, ErrorValue, std::string const&, bool) override { return true; }
    void post_session_event(SessionEvent, Context const&) override {}
    void post_command(Context, uint32_t) override {}
    void call_subscription_listeners(bool, Context const&, RequestData const&) override {}

private:
    std::atomic<uint64_t> counter_{0};
};

using BenchConnection = OrvixSrv::Testing::NullConnection;

std::string live_id(int64_t n) { return "live-" + std::to_string(n); }

// One store per size and use, filled once and shared by the threads of a benchmark.
struct Store {
    BenchSessionHost host;
    SessionManager manager{host};
};

Store& store_of(std::string const& use, int64_t sessions) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, int64_t>, std::unique_ptr<Store>> stores;
    std::lock_guard const lock(mutex);
    std::unique_ptr<Store>& store = stores[{use, sessions}];
    if (!store) {
        store = std::make_unique<Store>();
        SessionData record;
        record.user_name = "user";
        record.auth_domain = "Dom";
        for (int64_t n = 0; n < sessions; ++n) store->manager.add_session(live_id(n), record);
    }
    return *store;
}

void attach_live(benchmark::State& state) {
    int64_t const sessions = state.range(0);
    Store& store = store_of("live", sessions);
    int64_t n = state.thread_index() * 7919;
    for (auto _ : state) {
        Session session;
        session.set_id(live_id(n++ % sessions).c_str());
        SessionData record;
        benchmark::DoNotOptimize(store.manager.attach_session(session, record, true));
    }
}

void attach_new(benchmark::State& state) {
    Store& store = store_of("new", state.range(0));
    for (auto _ : state) {
        Session session;
        std::string id;
        store.host.new_session_id(id);
        session.set_id(id.c_str());
        SessionData record;
        benchmark::DoNotOptimize(store.manager.attach_session(session, record, true));
    }
}

constexpr int kConnections = 1000;

struct Registry {
    BenchSessionHost host;
    SessionManager manager{host};
    std::vector<std::shared_ptr<IOrvixSrvSyncHost>> connections;

    Registry() {
        for (int n = 0; n < kConnections; ++n) {
            auto connection =
                std::make_shared<BenchConnection>(static_cast<uint32_t>(n + 1), "session-" + std::to_string(n % 100));
            // Every connection holds a subscription, as an open panel does.
            auto request = RequestData::create();
            request->request_type = RequestData::kSubscription;
            request->id = 1;
            request->request_hash = 500;
            request->command_groups["Ext"].emplace("Ext.Value");
            manager.register_request(connection, request);
            connections.push_back(std::move(connection));
        }
    }
};

void register_request(benchmark::State& state) {
    Registry registry;
    Context context;
    context.set_request_type(RequestType::ReadWrite);
    double id = 10;
    std::size_t n = 0;
    for (auto _ : state) {
        auto request = RequestData::create();
        request->id = id;
        request->command_groups["Ext"].emplace("Ext.Write");
        benchmark::DoNotOptimize(registry.manager.register_request(registry.connections[n], request));
        // The run ends at once: the registry stays the size of its connections.
        registry.manager.finish_request(context, request);
        n = (n + 1) % kConnections;
        id += 1;
    }
}

// Each connection leaves its entry, which its session's other connections keep alive, and comes back with
// the same subscription: the registry stays as it was, and each iteration times one leave and one join.
void remove_connection(benchmark::State& state) {
    Registry registry;
    std::size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.manager.remove_connection(registry.connections[n]));
        auto request = RequestData::create();
        request->request_type = RequestData::kSubscription;
        request->id = 1;
        request->request_hash = 500;
        request->command_groups["Ext"].emplace("Ext.Value");
        registry.manager.register_request(registry.connections[n], request);
        n = (n + 1) % kConnections;
    }
}

// The sweep's lock hold time of the last sweep over 30,000 sessions, of which 1 in 100 have expired.
double sweep_lock_ms = 0;

void sweep(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        SessionData live;
        live.user_name = "user";
        live.auth_domain = "Dom";
        live.expires = Timestamp(Timestamp::now().nanoseconds() + 3'600'000'000'000);
        SessionData expired = live;
        expired.expires = Timestamp(1);
        for (int64_t n = 0; n < 30000; ++n) store->manager.add_session(live_id(n), n % 100 == 0 ? expired : live);
        state.ResumeTiming();
        store->manager.sweep_expired();
        state.PauseTiming();
        sweep_lock_ms = static_cast<double>(store->manager.last_sweep_lock_time().count()) / 1e6;
        store.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(attach_live)->Arg(20000)->Arg(30000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(attach_new)->Arg(20000)->Arg(30000)->Threads(1)->Threads(8)->Iterations(2000)->UseRealTime();
BENCHMARK(register_request);
BENCHMARK(remove_connection);
BENCHMARK(sweep)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace OrvixSrv

int main(int argc, char** argv) {
    OrvixSrv::initialize_api(&OrvixSrv::quiet_ext_host());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("sweep_lock_ms %.3f\n", OrvixSrv::sweep_lock_ms);
    return 0;
}
