// Configuration reads on 8 threads while one more thread commits a two-command change every millisecond,
// once through ConfigHandler::get_value (the per-domain left-right store) and, in the same run, over the
// same configuration in two peers whose writers readers cannot starve: a writer-preferring reader-writer
// lock, and an atomic shared_ptr snapshot that readers load without a lock and a writer replaces with a
// changed copy. A read takes a nested key of the server's "default" configuration and copies its value
// out. A change writes two keys: in the configuration manager a group of two configuration commands
// through the change flow (the editor, its schema walk and check, one publish and a synchronous commit to
// a committer that accepts), in the peers the same two keys.
//
// Each peer runs for a fixed time, alternating, several rounds; the figures are the medians of the rounds.
// Pinned to one core (as scripts/bench.sh runs it) the readers are often preempted inside a read, which is
// what a writer must not wait out. The last lines give ours divided by the peer's, per second:
// `ratio commits vs writer-preferring-rwlock: <n>`, `ratio reads vs writer-preferring-rwlock: <n>` and the
// same two against `atomic-snapshot`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Helper/server_names.h"
#include "Helper/symbol_path.h"
#include "Helper/value_paths.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/Value.h"
#include "config/command_mapping.h"
#include "config/config_change_walk.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "objects/json_schema.h"
#include "objects/json_schema_storage.h"

using namespace OrvixSrv;

namespace {

constexpr int kReaders = 8;
constexpr int kRounds = 5;
constexpr auto kRoundTime = std::chrono::milliseconds(600);
constexpr auto kCommitPause = std::chrono::milliseconds(1);
constexpr auto const& kDomain = kServerDomain;
constexpr auto const& kConfiguration = kDefaultConfiguration;
// The keys readers take, three levels down.
constexpr char const* kPaths[] = {"USERS::user17::ENABLED", "VIRTUALDIRECTORIES::dir3::PATH", "FILES::f42::ACCESS",
                                  "COUNTERS::A"};

// A server configuration of some size: users, virtual directories, file rules and the two counters the
// changes write.
// The member of that name, made (Null) when missing; the node becomes a Map first when it is Null.
ValueRef member(ValueRef node, std::string const& name) {
    if (node.type() == ValueType::Null) node.set_type(ValueType::Map);
    ValueRef const found = node[name];
    return found.bound() ? found : node.get_object().emplace(name);
}

Value make_configuration() {
    Value config;
    ValueRef const root = config;
    for (int i = 0; i < 50; ++i) {
        std::string const name = "user" + std::to_string(i);
        ValueRef const user = member(member(root, "USERS"), name);
        member(user, "ENABLED") = (i % 3) != 0;
        member(user, "NAME") = name.c_str();
        member(user, "GROUPS").set_type(ValueType::Vector).get_vector() << Value("__SystemUsers");
    }
    for (int i = 0; i < 10; ++i) {
        std::string const name = "dir" + std::to_string(i);
        std::string path = "/srv/data/";
        path += name;
        member(member(member(root, "VIRTUALDIRECTORIES"), name), "PATH") = path.c_str();
    }
    for (int i = 0; i < 100; ++i) {
        member(member(member(root, "FILES"), std::string("f").append(std::to_string(i))), "ACCESS") = i % 4;
    }
    member(root, "REQUIREAUTH") = true;
    member(member(root, "COUNTERS"), "A") = 0;
    member(member(root, "COUNTERS"), "B") = 0;
    return config;
}

// The two commands of one change.
void apply_change(Value& config, int64_t n) {
    config["COUNTERS"]["A"] = n;
    config["COUNTERS"]["B"] = n;
}

// The configuration's schema: what the walk converts a written value to and what the editor checks the
// whole configuration against after each change.
constexpr char kSchema[] = R"({
    "type": "object",
    "properties": {
        "USERS": {"type": "object", "additionalProperties": {"type": "object", "properties": {
            "ENABLED": {"type": "boolean"}, "NAME": {"type": "string"},
            "GROUPS": {"type": "array", "items": {"type": "string"}}}}},
        "VIRTUALDIRECTORIES": {"type": "object", "additionalProperties": {"type": "object", "properties": {
            "PATH": {"type": "string"}}}},
        "FILES": {"type": "object", "additionalProperties": {"type": "object", "properties": {
            "ACCESS": {"type": "integer"}}}},
        "REQUIREAUTH": {"type": "boolean"},
        "COUNTERS": {"type": "object", "properties": {"A": {"type": "integer"}, "B": {"type": "integer"}}}
    }
})";

// Takes every commit as done.
class AcceptingCommitter final : public IConfigCommitter {
public:
    ResultPair commit(Context const&, ChangeSet const&, Value const&, std::string const&,
                      std::optional<double>) override {
        return ResultPair();
    }
};

// The host side of the change flow: the server's domain has a configuration, nothing is stored and no
// listener is asked; the commits are synchronous, so nothing is posted (a posted job would run at once).
class BenchFlowHost final : public IConfigFlowHost {
public:
    void find_session_data(Session const&, SessionData&) override {}
    std::optional<std::string> extension_guid(char const* domain) override {
        return std::string_view(domain) == kDomain ? std::optional<std::string>("guid-server") : std::nullopt;
    }
    std::string domain_key(char const*) override { return {}; }
    std::vector<std::string> domain_names() override { return {}; }
    Context server_context() override { return Context(kDomain); }
    bool creator_mode() override { return false; }
    IStorageHost* storage_host() override { return nullptr; }
    IConfigStorage* storage() override { return nullptr; }
    IConfigCommitter* committer() override { return &committer_; }
    JsonSchemaStorage& schema_store() override { return schemas; }
    void post(std::function<void()> job) override { job(); }
    // The benchmark runs its commands itself; nothing writes through the server's own write path.
    ErrorValue check_write_access_for_command(Context const&, ValueRecord const&, Command&, bool,
                                              ConfigWriteOptions const&, std::optional<double>) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }

    JsonSchemaStorage schemas;

private:
    AcceptingCommitter committer_;
};

// A configuration command of the server's domain at `path` as the symbol mapping leaves it.
Command config_command(char const* path, int64_t value) {
    Command command("OrvixSrv.Config");
    command.mapper()->set_domain(kDomain);
    command.mapper()->set_path(path);
    command.mapper()->set_state_flags(kCommandStateConfig);
    command.set_write_value(Value(value));
    return command;
}

struct StorePeer {
    StorePeer() {
        JsonSchemaResult const created =
            JsonSchema::from_text(host.schemas, server_schema_key("orvix:server"), kSchema, 0);
        if (!created.schema) {
            std::fprintf(stderr, "error: schema: %s\n", created.result.text());
            std::exit(1);
        }
        // Loaded as the server loads it: converted to the schema's types.
        Value config = make_configuration();
        ChangeSet ignored;
        ResultPair const converted =
            ConfigChangeWalker::run(nullptr, host.schemas, Context(kDomain), ValueRef(config), nullptr, ConstValueRef(),
                                    "", created.schema, 0, ignored, true);
        if (converted != ErrorValue::SUCCESS) {
            std::fprintf(stderr, "error: conversion: %s\n", converted.text());
            std::exit(1);
        }
        handler.find_domain_config(kDomain)->write([&](DataPair* data, UpdateIndex) {
            data->schema = created.schema;
            data->configurations[kConfiguration] = config;
            return ErrorValue::SUCCESS;
        });
        handler.set_flow_host(&host);
    }
    Value read(char const* path) {
        Value value;
        handler.get_value(value, path, kDomain, kConfiguration);
        return value;
    }
    void commit(int64_t n) {
        CommandGroup group(kDomain);
        group.add(config_command("COUNTERS::A", n));
        group.add(config_command("COUNTERS::B", n));
        ErrorValue const result =
            handler.execute_config_group(Context(kDomain), group, kConfiguration, nullptr, true, false, std::nullopt);
        if (result != ErrorValue::SUCCESS) failures.fetch_add(1, std::memory_order_relaxed);
    }
    BenchFlowHost host;
    ConfigHandler handler;
    std::atomic<int64_t> failures{0};
};

// The same tables (domain -> configuration name -> value) and the same path walk as the store's.
using Tables = std::map<std::string, std::map<std::string, Value>, std::less<>>;

Value read_tables(Tables const& domains, char const* path) {
    auto const domain = domains.find(kDomain);
    if (domain == domains.end()) return {};
    auto const found = domain->second.find(kConfiguration);
    if (found == domain->second.end()) return {};
    SymbolPath walker(path);
    ConstValueRef current = found->second;
    while (walker.next()) {
        current = SymbolPath::const_child(current, walker.current());
        if (!current.bound()) return {};
    }
    return Value(current);
}

// The tables under a reader-writer lock that lets no new reader in while a writer waits.
struct WriterPreferringPeer {
    WriterPreferringPeer() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        domains[kDomain][kConfiguration] = make_configuration();
    }
    ~WriterPreferringPeer() { pthread_rwlock_destroy(&lock); }
    WriterPreferringPeer(WriterPreferringPeer const&) = delete;
    WriterPreferringPeer& operator=(WriterPreferringPeer const&) = delete;
    Value read(char const* path) {
        pthread_rwlock_rdlock(&lock);
        Value value = read_tables(domains, path);
        pthread_rwlock_unlock(&lock);
        return value;
    }
    void commit(int64_t n) {
        pthread_rwlock_wrlock(&lock);
        apply_change(domains[kDomain][kConfiguration], n);
        pthread_rwlock_unlock(&lock);
    }
    pthread_rwlock_t lock;
    Tables domains;
};

// The tables as an immutable snapshot: readers load it without a lock, the writer publishes a changed copy.
struct AtomicSnapshotPeer {
    AtomicSnapshotPeer() {
        auto tables = std::make_shared<Tables>();
        (*tables)[kDomain][kConfiguration] = make_configuration();
        snapshot.store(std::move(tables));
    }
    Value read(char const* path) { return read_tables(*snapshot.load(), path); }
    void commit(int64_t n) {
        auto changed = std::make_shared<Tables>(*snapshot.load());
        apply_change((*changed)[kDomain][kConfiguration], n);
        snapshot.store(std::move(changed));
    }
    std::atomic<std::shared_ptr<Tables const>> snapshot;
};

struct Figures {
    double reads_per_second = 0;
    double changes_per_second = 0;
};

template <typename Peer>
Figures run_round(Peer& peer) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<int64_t> reads{0};
    std::atomic<int64_t> torn{0};
    int64_t changes = 0;

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            ready.fetch_add(1);
            while (ready.load() <= kReaders) std::this_thread::yield();
            int64_t count = 0;
            std::size_t turn = static_cast<std::size_t>(r);
            while (!stop.load(std::memory_order_relaxed)) {
                Value const value = peer.read(kPaths[turn % std::size(kPaths)]);
                if (value.type() == ValueType::Null) torn.fetch_add(1);
                ++turn;
                ++count;
            }
            reads.fetch_add(count);
        });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    auto const start = std::chrono::steady_clock::now();
    ready.fetch_add(1);
    auto const end = start + kRoundTime;
    while (std::chrono::steady_clock::now() < end) {
        peer.commit(++changes);
        std::this_thread::sleep_for(kCommitPause);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (torn.load() != 0) std::printf("error: %lld reads found nothing\n", static_cast<long long>(torn.load()));
    return {static_cast<double>(reads.load()) / seconds, static_cast<double>(changes) / seconds};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

struct Medians {
    double reads = 0;
    double changes = 0;
};

}  // namespace

int main() {
    StorePeer store;
    WriterPreferringPeer rwlock;
    AtomicSnapshotPeer snapshot;
    std::vector<Figures> ours;
    std::vector<Figures> rwlocks;
    std::vector<Figures> snapshots;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(run_round(store));
        rwlocks.push_back(run_round(rwlock));
        snapshots.push_back(run_round(snapshot));
    }
    if (store.failures.load() != 0) {
        std::printf("error: %lld changes failed\n", static_cast<long long>(store.failures.load()));
    }
    auto medians = [](std::vector<Figures> const& rounds) {
        std::vector<double> reads;
        std::vector<double> changes;
        for (Figures const& figures : rounds) {
            reads.push_back(figures.reads_per_second);
            changes.push_back(figures.changes_per_second);
        }
        return Medians{median(reads), median(changes)};
    };
    Medians const a = medians(ours);
    Medians const b = medians(rwlocks);
    Medians const c = medians(snapshots);
    std::printf("get_value (left-right store): %.0f reads/s on %d threads, %.0f changes/s\n", a.reads, kReaders,
                a.changes);
    std::printf("writer-preferring rwlock:     %.0f reads/s on %d threads, %.0f changes/s\n", b.reads, kReaders,
                b.changes);
    std::printf("atomic shared_ptr snapshot:   %.0f reads/s on %d threads, %.0f changes/s\n", c.reads, kReaders,
                c.changes);
    std::printf("ratio commits vs writer-preferring-rwlock: %.2f\n", a.changes / b.changes);
    std::printf("ratio reads vs writer-preferring-rwlock: %.2f\n", a.reads / b.reads);
    std::printf("ratio commits vs atomic-snapshot: %.2f\n", a.changes / c.changes);
    std::printf("ratio reads vs atomic-snapshot: %.2f\n", a.reads / c.reads);
    return 0;
}
