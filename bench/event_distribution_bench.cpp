// Events sent through the host to 4 event listeners and 200 filtered subscriptions of client connections,
// against a peer written here that does the same work by hand at its best: it matches the same filters,
// looks up the same language text once per locale, builds the same answers for the matching connections and
// posts the same on_change calls to the same kind of strands. Each iteration sends a batch of messages and
// waits until every listener call of the batch has run; 100 batches of 1,000 make the 100,000 messages.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Helper/request_helpers.h"
#include "Helper/string_helper.h"
#include "bench_ratio.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "null_connection.h"
#include "objects/json_schema.h"
#include "requests/request_data.h"
#include "scratch_directory.h"

namespace {

using namespace OrvixSrv;

// Times the same prepared messages through two fixtures carrying an equal load. HostSetup fills an
// ExtHost with listeners, sessions and subscriptions and leaves the distribution to its send,
// while PeerSetup::send does the matching, text lookup, posting and answer building in plain code.
// Both loops send on the benchmark thread and learn of finished listener calls only through atomic
// counters, which wait_for polls. The counters are never reset, so the expected total has to grow
// in each iteration by exactly the calls of one batch. At the end main hands both benchmark names
// to bench_ratio::run, which compares their times.
constexpr int kListeners = 4;
constexpr int kSubscriptions = 200;
// Must divide the load evenly to keep messages comparable: 200 subscriptions over 20 names give 10
// matches per name, and a batch of 1,000 carries each name 50 times.
constexpr int kNames = 20;
constexpr int kBatch = 1000;
constexpr int kBatches = 100;
constexpr char kDomain[] = "Line";

// Wraps around, so any index from 0 up is usable: 27 gives "E7", the same name as 7 and 187.
std::string event_name(int i) { return "E" + std::to_string(i % kNames); }

Value json(std::string const& text) {
    Value value;
    value.parse_json(text.c_str(), text.size());
    return value;
}

// Counts what it is handed; the answer itself is what a connection would encode.
class CountingConnection final : public Testing::NullConnection {
public:
    CountingConnection(uint32_t socket, char const* locale) : NullConnection(socket, "s") {
        session_.set_locale(locale);
    }
    using NullConnection::send_answer;
    // Only counts, so no encoding or socket cost enters either measurement; DoNotOptimize keeps
    // the compiler from treating the request as unused.
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        benchmark::DoNotOptimize(request.get());
        answers.fetch_add(1, std::memory_order_relaxed);
        return ErrorValue::SUCCESS;
    }
    std::atomic<uint64_t> answers{0};
};

class CountingListener final : public IOrvixSrvEventListener {
public:
    ErrorValue on_change(Context const&, Event event, String) override {
        benchmark::DoNotOptimize(event.name());
        // Atomic because the peer shares one listener among four strands, whose handlers can run
        // at the same time. Relaxed order is enough, as only the number is read.
        calls.fetch_add(1, std::memory_order_relaxed);
        return ErrorValue::SUCCESS;
    }
    std::atomic<uint64_t> calls{0};
};

// A list with a single condition on the event name; for i = 23 the value compared with is "E3".
Value name_filter(int i) {
    return json(R"([{"path": "name", "comparator": "==", "value": ")" + event_name(i) + R"("}])");
}

// The parameter "0" is what replaces {0} in the language text, so message 27 is named E7 and its
// English text becomes "en text 27".
Message make_message(int i) {
    Message message(Context(kDomain), Severity::Info, event_name(i).c_str());
    message.parameters().ensure_object().insert("0", Value(i));
    return message;
}

// The language texts of both setups: "<name>" -> "<locale> text {0}" for de and en.
std::map<std::string, std::map<std::string, std::string>> language_texts() {
    std::map<std::string, std::map<std::string, std::string>> texts;
    for (char const* locale : {"de", "en"}) {
        for (int i = 0; i < kNames; ++i) texts[locale][event_name(i)] = std::string(locale) + " text {0}";
    }
    return texts;
}

// Yields instead of sleeping, which lets pool threads run when they share one core with this
// thread and adds no sleep interval to the measured time. There is no timeout, so expected must be
// a count that the calls already sent will reach.
void wait_for(std::atomic<uint64_t> const& counter, uint64_t expected) {
    while (counter.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
}

// ---- Ours: the host with registered listeners and subscriptions

struct HostSetup {
    HostSetup() {
        Testing::seed_domain_or_abort(host, kServerDomain, server_schema_key("orvix:server"), R"({"type": "object"})",
                                      R"({"REQUIREAUTH": 0})");
        // The domain enters the registry already initialized and online; the registry's mutex is
        // held just for the insertion and released before the listeners are registered.
        auto domain = std::make_shared<Testing::IdleExtension>(GuardedDomainData(kDomain, Value()));
        domain->set_state(DomainState::Initialized);
        DomainEntry entry;
        entry.status = DomainEntryStatus::Online;
        entry.domain = domain;
        {
            MutexLock const lock(host.domain_registry().mutex());
            host.domain_registry().upsert_domain_entry(kDomain, std::move(entry));
        }
        for (CountingListener& listener : listeners)
            host.register_listener(Context(kDomain), &listener, nullptr, nullptr);

        {
            // The texts are read into the host at once; the files go with the directory.
            File::testing::ScratchDirectory const texts;
            std::string const& directory = texts.path();
            int n = 0;
            for (auto const& [locale, keys] : language_texts()) {
                // The number keeps the file names apart; the map is ordered by locale, so de goes
                // to Line.Language.0.json and en to Line.Language.1.json.
                std::ofstream file(directory + "/" + kDomain + ".Language." + std::to_string(n++) + ".json");
                file << R"({"locale": ")" << locale << R"(", "localizedText": {)";
                bool first = true;
                for (auto const& [key, text] : keys) {
                    file << (first ? "" : ",") << '"' << key << R"(": ")" << text << '"';
                    first = false;
                }
                file << "}}";
            }
            Value config;
            config.ensure_object().insert("NAME", kDomain);
            config.ensure_object().insert("PATH", directory.c_str());
            GuardedDomainData data(kDomain, std::move(config));
            host.events().load_localizations(data, directory);
        }

        for (int i = 0; i < kSubscriptions; ++i) {
            // Even indexes are German, odd ones English. As kNames is even too, all ten
            // subscriptions to one name share a locale: E7 belongs to 7, 27, up to 187, all "en".
            // PeerSetup has to use the same rule to stay comparable.
            auto connection =
                std::make_shared<CountingConnection>(static_cast<uint32_t>(i + 1), i % 2 == 0 ? "de" : "en");
            host.sessions().register_socket(connection->session().socket_id(), connection);
            SubscriptionInformation info;
            // The same id can serve every subscription because each connection has just one; the
            // peer puts the same 1 into its answers.
            info.id = 1;
            info.set_filter(name_filter(i));
            Context context;
            context.set_session(connection->session());
            host.events().subscribe_connection_events(context, info);
            connections.push_back(std::move(connection));
        }
    }
    // Stops the threads before any member goes, since listeners and connections are declared after
    // host and are therefore destroyed before it.
    ~HostSetup() { host.threading().stop(5000, false); }

    uint64_t calls() const {
        uint64_t total = 0;
        for (CountingListener const& listener : listeners) total += listener.calls.load();
        return total;
    }

    ExtHost host{&Testing::no_signing_key};
    CountingListener listeners[kListeners];
    std::vector<std::shared_ptr<CountingConnection>> connections;
};

void host_send(benchmark::State& state) {
    HostSetup setup;
    std::vector<Message> messages;
    // Messages are made before the timed loop, so building them is not part of the result.
    for (int i = 0; i < kBatch; ++i) messages.push_back(make_message(i));
    Context const sender(kDomain);
    uint64_t expected = 0;
    for (auto _ : state) {
        for (Message const& message : messages) {
            setup.host.send(sender, static_cast<ConstMessageView>(message), EventLifetime::Persistent);
        }
        expected += static_cast<uint64_t>(kBatch) * kListeners;
        // Each listener has its own counter and gets every message once, so its share is a quarter
        // of the total: after the second batch expected is 8,000 and each must reach 2,000.
        for (CountingListener const& listener : setup.listeners) wait_for(listener.calls, expected / kListeners);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- The peer: the same work written out by hand

struct PeerSubscription {
    std::shared_ptr<Filter const> filter;
    std::shared_ptr<CountingConnection> connection;
};

struct PeerSetup {
    // Takes the host's own thread count, so neither side gains from a larger pool.
    PeerSetup() : pool(ExtHost::kHostPoolThreads) {
        for (int i = 0; i < kListeners; ++i) strands.push_back(boost::asio::make_strand(*pool.io_context()));
        texts[kDomain] = language_texts();
        for (int i = 0; i < kSubscriptions; ++i) {
            Filter filter;
            Filter::parse(name_filter(i), filter);
            subscriptions.push_back(
                {std::make_shared<Filter const>(std::move(filter)),
                 std::make_shared<CountingConnection>(static_cast<uint32_t>(i + 1), i % 2 == 0 ? "de" : "en")});
        }
    }
    ~PeerSetup() { pool.stop(5000, false); }

    // Returns a copy, because the lock that guards the table ends with the call; an unknown
    // domain, locale or key gives an empty string.
    std::string find_text(std::string const& locale, std::string const& domain, std::string const& key) {
        std::lock_guard const lock(texts_mutex);
        auto const d = texts.find(domain);
        if (d == texts.end()) return {};
        auto const l = d->second.find(locale);
        if (l == d->second.end()) return {};
        auto const k = l->second.find(key);
        return k != l->second.end() ? k->second : std::string();
    }

    void send(Context const& context, Message const& message) {
        Event event = event_from_message(context, message);
        // The pointers into subscriptions stay valid because the vector is filled in the
        // constructor and not changed afterwards.
        std::vector<PeerSubscription const*> matched;
        for (PeerSubscription const& subscription : subscriptions) {
            FilterEventMatch const match = subscription.filter->match_event(event);
            if (match.result.result() == ErrorValue::SUCCESS && match.matched) matched.push_back(&subscription);
        }
        // The set reduces the matches to distinct locales, so the locked lookup runs once per
        // locale and not once per subscription.
        std::set<std::string> locales;
        for (PeerSubscription const* subscription : matched)
            locales.insert(subscription->connection->session().locale());
        std::map<std::string, std::string> made;
        for (std::string const& locale : locales) made[locale] = find_text(locale, kDomain, message.name());

        for (auto& strand : strands) {
            // Context and event are captured by value, as the handler may run after send has
            // returned. The captured this stays valid because the destructor stops the pool first.
            boost::asio::post(strand, [this, context, event] { listener.on_change(context, event, String()); });
        }
        for (PeerSubscription const* subscription : matched) {
            std::shared_ptr<RequestData> const data = RequestData::create();
            data->id = 1;
            data->request_type = RequestData::kEvent;
            CommandGroup& group = data->command_groups.try_emplace(kServerDomain, kServerDomain).first->second;
            // Every match gets its own copy of the event, since the members added below differ by
            // connection and the copy is moved into the command.
            Value read(static_cast<ConstEventView>(event));
            read.convert(ValueType::Struct);
            ObjectView const members = read.ensure_object();
            members.insert_or_update("sessionId", Value(""));
            // The entry exists for every match, as locales was collected from the same list. The
            // text is copied because replacing {0} must not change the one kept in made.
            std::string text = made[subscription->connection->session().locale()];
            Strings::replace_all(text, "{0}", Strings::value_to_text(message.parameters()["0"]));
            members.insert_or_update("localizedString", Value(std::string_view(text)));
            Command command("SubscribeEvents");
            command.set_read_value(std::move(read));
            group.add(std::move(command));
            subscription->connection->send_answer(data);
        }
    }

    // Declared first so that it is destroyed last, after the strands that refer to its io_context.
    Threading pool;
    std::vector<boost::asio::strand<boost::asio::io_context::executor_type>> strands;
    CountingListener listener;
    std::mutex texts_mutex;
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> texts;
    std::vector<PeerSubscription> subscriptions;
};

void peer_send(benchmark::State& state) {
    PeerSetup setup;
    std::vector<Message> messages;
    for (int i = 0; i < kBatch; ++i) messages.push_back(make_message(i));
    Context const sender(kDomain);
    uint64_t expected = 0;
    for (auto _ : state) {
        for (Message const& message : messages) setup.send(sender, message);
        expected += static_cast<uint64_t>(kBatch) * kListeners;
        // One listener takes the calls of all strands, so its counter is compared with the
        // undivided total, 4,000 per batch.
        wait_for(setup.listener.calls, expected);
    }
    // Items are messages, not listener calls, so both benchmarks report messages per second.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Real time is needed because much of the work runs on pool threads, which the CPU time of the
// benchmark thread would leave out.
BENCHMARK(host_send)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(peer_send)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The last two strings must equal the benchmark function names, without the iteration and
    // real-time suffixes; a name that matches no run has time 0 and its ratio line is skipped.
    return bench_ratio::run(argc, argv, {{"send", "hand-written distribution", "host_send", "peer_send"}});
}
