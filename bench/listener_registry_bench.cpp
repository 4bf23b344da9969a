// get_listeners on 8 threads over 1,000 registered listeners (four types, ten domains, 25 records per type
// and domain) while one more thread keeps registering and unregistering a listener, once through the
// ListenerRegistry and once over the same map behind std::shared_mutex, in the same run. Both readers copy
// the same records out (those of one type filed under one domain), as every caller of the registry does.
// items_per_second is the sum over the reader threads; "writes" counts the registrations and
// unregistrations that got through during the run. The last line compares the two times per read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "background_writer.h"
#include "bench_ratio.h"
#include "fake_domain.h"
#include "fake_listener.h"
#include "host/listener_registry.h"

using namespace OrvixSrv;

namespace {

constexpr int kReaders = 8;
constexpr int kDomains = 10;
constexpr int kPerTypeAndDomain = 25;
constexpr ListenerType kTypes[] = {ListenerType::Config, ListenerType::Request, ListenerType::Event,
                                   ListenerType::GlobalRequest};
constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];
static_assert(kDomains * kTypeCount * kPerTypeAndDomain == 1000);

class BenchHost : public IListenerRegistryHost {
public:
    BenchHost() {
        for (int i = 0; i < kDomains; ++i) {
            std::string name = "Domain" + std::to_string(i);
            domains.emplace(name, std::make_shared<Testing::FakeDomain>(name));
        }
    }
    HostState host_state() const override { return HostState::Running; }
    std::shared_ptr<IDomain> get_domain(std::string const& name) const override {
        auto const found = domains.find(name);
        return found != domains.end() ? found->second : nullptr;
    }
    bool is_special_name(std::string const& name) const override {
        return name == "OrvixSrv" || name == "__REMOTESERVER";
    }
    std::string listener_key_for_domain(char const* name) const override { return name; }
    Value domain_manifest(std::string const&) const override { return Value(); }
    FileHandler* file_handler() const override { return nullptr; }
    void update_auth_extension_hint(std::string const&) override {}
    std::shared_ptr<boost::asio::io_context> pool_context() const override { return pool; }

    std::map<std::string, std::shared_ptr<IDomain>> domains;
    std::shared_ptr<boost::asio::io_context> pool = std::make_shared<boost::asio::io_context>();
};

std::string domain_name(int index) { return "Domain" + std::to_string(index); }

// The listener objects and the registrations of the 1,000, and the one the writer keeps adding and removing.
struct Population {
    Population() {
        for (int d = 0; d < kDomains; ++d) {
            for (ListenerType const type : kTypes) {
                for (int i = 0; i < kPerTypeAndDomain; ++i) {
                    listeners.push_back(std::make_unique<Testing::FakeListener>(type));
                    owners.push_back(domain_name(d));
                }
            }
        }
    }
    std::vector<std::unique_ptr<Testing::FakeListener>> listeners;
    std::vector<std::string> owners;
    Testing::FakeListener churn{ListenerType::Request};
};

struct RegistryPeer {
    RegistryPeer() {
        for (std::size_t i = 0; i < population.listeners.size(); ++i) {
            registry.register_listener(Context(population.owners[i].c_str()), population.listeners[i].get(), nullptr,
                                       nullptr);
        }
    }
    std::vector<Listener> read(ListenerType type, char const* domain) const {
        return registry.get_listeners(type, domain);
    }
    void register_churn() { registry.register_listener(Context("Domain0"), &population.churn, nullptr, nullptr); }
    void unregister_churn() { registry.unregister_listener(&population.churn); }

    Population population;
    BenchHost host;
    ListenerRegistry registry{host};
};

// The same records in the same map, changed and read under a reader-writer mutex.
struct SharedMutexPeer {
    SharedMutexPeer() {
        RegistryPeer const filled;
        for (ListenerType const type : kTypes) {
            for (int d = 0; d < kDomains; ++d) {
                std::vector<Listener> records = filled.read(type, domain_name(d).c_str());
                auto& vector = map[type];
                vector.insert(vector.end(), records.begin(), records.end());
            }
        }
        churn = filled.registry.get_listeners(ListenerType::Request, "Domain0").front();
        churn.listener = &churn_listener;
    }
    std::vector<Listener> read(ListenerType type, char const* domain) const {
        std::string const key = domain;
        std::shared_lock const lock(mutex);
        std::vector<Listener> found;
        if (auto const entry = map.find(type); entry != map.end()) {
            std::copy_if(entry->second.begin(), entry->second.end(), std::back_inserter(found),
                         [&](Listener const& record) { return record.name == key; });
        }
        return found;
    }
    void register_churn() {
        std::unique_lock const lock(mutex);
        map[ListenerType::Request].push_back(churn);
    }
    void unregister_churn() {
        std::unique_lock const lock(mutex);
        std::erase_if(map[ListenerType::Request],
                      [this](Listener const& record) { return record.listener == &churn_listener; });
    }

    mutable std::shared_mutex mutex;
    ListenerMap map;
    Testing::FakeListener churn_listener{ListenerType::Request};
    Listener churn;
};

template <typename Peer>
void get_listeners_while_one_thread_registers(benchmark::State& state) {
    static Peer* peer = nullptr;
    static BackgroundWriter writer;
    if (state.thread_index() == 0) {
        peer = new Peer();
        writer.start([] {
            peer->register_churn();
            peer->unregister_churn();
            return 2;
        });
    }
    std::vector<std::string> names;
    for (int d = 0; d < kDomains; ++d) names.push_back(domain_name(d));
    int turn = state.thread_index() * 7;
    for (auto _ : state) {
        ListenerType const type = kTypes[turn % kTypeCount];
        benchmark::DoNotOptimize(peer->read(type, names[(turn / kTypeCount) % kDomains].c_str()));
        ++turn;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["writes"] = static_cast<double>(writer.stop());
        delete peer;
        peer = nullptr;
    }
}

BENCHMARK_TEMPLATE(get_listeners_while_one_thread_registers, RegistryPeer)->Threads(kReaders)->UseRealTime();
BENCHMARK_TEMPLATE(get_listeners_while_one_thread_registers, SharedMutexPeer)->Threads(kReaders)->UseRealTime();

}  // namespace

// The time per read of each peer, as the median over the repetitions (--benchmark_repetitions): the machine's
// load moves single runs a good deal.
int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv,
                            {{"get_listeners", "shared_mutex", "get_listeners_while_one_thread_registers<RegistryPeer>",
                              "get_listeners_while_one_thread_registers<SharedMutexPeer>"}});
}
