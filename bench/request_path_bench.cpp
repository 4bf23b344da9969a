// The request path through the engine against its peer, the bare listener call, in the same run.
//
// path: a read-write request of 20 commands is decoded, run through the command listener's run (access
// check, counts, dispatch, the collection of the answer, the run statistics) to an asynchronous request
// listener that answers at once, and encoded. The peer decodes the same text, calls the same listener
// directly with the group and encodes. The ratio line is the peer's time divided by ours (at least 0.5 is
// the aim: the engine costs no more than the bare work).
//
// subscriptions: 1,000 subscriptions of 100 ms run on the host pool for two seconds; the program prints
// the runs per second, how many runs of one subscription overlapped (must be 0) and how many came earlier
// than their interval after the previous one.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "config/domain_data.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "null_connection.h"
#include "objects/json_schema.h"
#include "request_engine/command_handler.h"
#include "requests/json_protocol.h"
#include "requests/request_data.h"

namespace {

using namespace OrvixSrv;

// Answers the whole group at once, inside its call.
class AnsweringListener : public IOrvixSrvAsyncRequestListener {
public:
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        for (std::size_t i = 0; i < group->size(); ++i) (*group)[i]->set_read_value(Value(42));
        response->done(context, group);
        return {};
    }
    bool answers_per_command() const override { return false; }
};

// Stands for the request object when the listener is called directly.
class NoResponse : public IAsyncRequestResponse {
public:
    ResultPair command_done(Context const&, CommandGroup*, Command*) override { return {}; }
    ResultPair done(Context const&, CommandGroup*) override { return {}; }
};

// Keeps, per subscription, whether a run is inside the listener and when the last one began.
class SubscriptionListener : public IOrvixSrvAsyncRequestListener {
public:
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        auto const now = std::chrono::steady_clock::now();
        uint32_t const id = context.subscription_id();
        {
            std::lock_guard const lock(mutex_);
            Entry& entry = entries_[id];
            if (entry.inside) ++overlapping;
            if (entry.runs > 0 && now - entry.last < std::chrono::milliseconds(100)) ++early;
            entry.inside = true;
            entry.last = now;
            ++entry.runs;
        }
        ++runs;
        for (std::size_t i = 0; i < group->size(); ++i) (*group)[i]->set_read_value(Value(1));
        {
            std::lock_guard const lock(mutex_);
            entries_[id].inside = false;
        }
        response->done(context, group);
        return {};
    }
    bool answers_per_command() const override { return false; }

    std::atomic<uint64_t> runs{0};
    std::atomic<uint64_t> overlapping{0};
    std::atomic<uint64_t> early{0};

private:
    struct Entry {
        bool inside = false;
        uint64_t runs = 0;
        std::chrono::steady_clock::time_point last;
    };
    std::mutex mutex_;
    std::map<uint32_t, Entry> entries_;
};

// A connection that takes every answer.
using TakingConnection = OrvixSrv::Testing::NullConnection;

// A host whose server configuration needs no login and maps the symbols "Line.S0" ... "Line.S999" onto the
// initialised domain "Line".
struct Bench {
    Bench() {
        std::string config = R"({"REQUIREAUTH": 0, "SYMBOLS": {)";
        for (int i = 0; i < 1000; ++i) {
            if (i != 0) config += ',';
            config += "\"Line.S" + std::to_string(i) + R"(": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "S)" +
                      std::to_string(i) + "\"}";
        }
        config += "}}";
        Testing::seed_domain_or_abort(host, kServerDomain, server_schema_key("orvix:server"),
                                      R"({"type": "object", "additionalProperties": true})", config);
        Testing::add_online_domain(host, "Line", domain);
    }
    ~Bench() { host.threading().stop(5000, false); }

    void listen(IOrvixSrvListener& listener) {
        if (host.register_listener(Context("Line"), &listener, nullptr, nullptr) != ErrorValue::SUCCESS) std::abort();
    }

    // Before the host: runs still under way when the pool stops find them alive.
    AnsweringListener answering;
    SubscriptionListener subscribing;
    ExtHost host{&Testing::no_signing_key};
    std::shared_ptr<Testing::IdleExtension> domain =
        std::make_shared<Testing::IdleExtension>(GuardedDomainData("Line", Value()));
    std::shared_ptr<CommandHandler> handler = std::make_shared<CommandHandler>(host);
};

std::string request_text(int commands, int first) {
    std::string text = R"({"requestType": "ReadWrite", "id": 9, "commands": [)";
    for (int i = 0; i < commands; ++i) {
        if (i != 0) text += ',';
        text += R"({"symbol": "Line.S)" + std::to_string(first + i) + R"("})";
    }
    return text + "]}";
}

std::shared_ptr<RequestData> decode(OrvixJsonProtocol& protocol, std::string const& text) {
    std::shared_ptr<RequestData> request = RequestData::create();
    Session session;
    if (protocol.decode_request(text, *request, session) != ErrorValue::SUCCESS) std::abort();
    return request;
}

Bench& path_bench() {
    static Bench bench;
    static bool const listening = (bench.listen(bench.answering), true);
    (void)listening;
    return bench;
}

// One pass of the engine's path. The user groups are read as the session registry reads them when it takes
// a request in; without them every command would be refused and the listener never reached.
void run_path(Bench& bench, std::string const& text, std::string& out) {
    OrvixJsonProtocol protocol(false);
    protocol.set_symbol_storage(&bench.host.config_handler());
    std::shared_ptr<RequestData> const request = decode(protocol, text);
    bench.host.config_handler().get_session_user_groups(request->session, request->user_groups);
    auto const run = AsyncRequest::create(*bench.handler, Context(), request, 0);
    benchmark::DoNotOptimize(bench.handler->run_request(run, Context(), RunOptions{}));
    out.clear();
    benchmark::DoNotOptimize(protocol.encode_response(*request, request->session, "bench", out));
}

void BM_RequestPath(benchmark::State& state) {
    Bench& bench = path_bench();
    std::string const text = request_text(20, 0);
    std::string out;
    // The path must reach the listener and carry its answers, or it measures a refusal.
    run_path(bench, text, out);
    if (out.find(R"("error")") != std::string::npos || out.find(R"("readValue":42)") == std::string::npos) {
        std::fprintf(stderr, "the request path did not answer: %s\n", out.c_str());
        std::abort();
    }
    for (auto _ : state) run_path(bench, text, out);
}

void BM_DirectListener(benchmark::State& state) {
    Bench& bench = path_bench();
    std::string const text = request_text(20, 0);
    AnsweringListener listener;
    NoResponse response;
    std::string out;
    for (auto _ : state) {
        OrvixJsonProtocol protocol(false);
        protocol.set_symbol_storage(&bench.host.config_handler());
        std::shared_ptr<RequestData> const request = decode(protocol, text);
        CommandGroup& group = request->command_groups.at("Line");
        benchmark::DoNotOptimize(listener.on_request(Context("Line"), &response, &group));
        out.clear();
        benchmark::DoNotOptimize(protocol.encode_response(*request, request->session, "bench", out));
    }
}

BENCHMARK(BM_RequestPath);
BENCHMARK(BM_DirectListener);

void run_subscriptions() {
    Bench bench;
    SubscriptionListener& listener = bench.subscribing;
    bench.listen(listener);
    std::vector<std::shared_ptr<TakingConnection>> connections;
    OrvixJsonProtocol protocol(false);
    protocol.set_symbol_storage(&bench.host.config_handler());
    for (uint32_t i = 0; i < 1000; ++i) {
        auto connection = std::make_shared<TakingConnection>(i + 1, "subscriber-" + std::to_string(i));
        std::string text = R"({"requestType": "Subscription", "intervalTime": 100, "commands": [{"symbol": "Line.S)" +
                           std::to_string(i) + R"("}]})";
        std::shared_ptr<RequestData> const request = decode(protocol, text);
        if (bench.host.sessions().register_request(connection, request) != ErrorValue::SUCCESS) std::abort();
        Context context;
        context.set_session(connection->session());
        context.set_request_type(RequestType::Subscription);
        bench.handler->on_command(context, request->request_hash);
        connections.push_back(std::move(connection));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t const before = listener.runs.load();
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t const after = listener.runs.load();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto const& connection : connections) bench.host.sessions().remove_connection(connection);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("subscriptions: 1000 of 100 ms, %.0f runs/s (at most 10000), overlapping runs %llu, early runs %llu\n",
                static_cast<double>(after - before) / seconds,
                static_cast<unsigned long long>(listener.overlapping.load()),
                static_cast<unsigned long long>(listener.early.load()));
}

}  // namespace

int main(int argc, char** argv) {
    // A filter that does not name "subscriptions" leaves the subscription run out.
    bool subscriptions = true;
    for (int i = 1; i < argc; ++i) {
        std::string const argument = argv[i];
        if (argument.rfind("--benchmark_filter=", 0) == 0 && argument.find("subscriptions") == std::string::npos) {
            subscriptions = false;
        }
    }
    int const result =
        bench_ratio::run(argc, argv, {{"path", "direct-listener", "BM_RequestPath", "BM_DirectListener"}});
    if (subscriptions) run_subscriptions();
    return result;
}
