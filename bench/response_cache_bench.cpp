// Cache hits on 4 threads over 64 cached files (a 64 KiB plain and a 16 KiB gzip body each) while one more
// thread stores a file every 100 microseconds, once through ResponseCache and once through the plain form
// of a cache that shares what it stores: a map of shared pointers to immutable entries behind
// std::shared_mutex, whose hits copy the pointer under the shared lock. Both look the entry up by URI and
// encoding and touch the body they would send.
// items_per_second is the sum over the reader threads; "writes" counts the stores made during the run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "WebSrv/response_cache.h"
#include "background_writer.h"
#include "bench_ratio.h"

using OrvixWebSrv::CacheBody;
using OrvixWebSrv::CacheEntry;
using OrvixWebSrv::ResponseCache;

namespace {

constexpr int kFiles = 64;
constexpr int kReaders = 4;
constexpr std::size_t kPlainSize = 64 * 1024;
constexpr std::size_t kGzipSize = 16 * 1024;

std::string file_key(int index) { return "/app/file" + std::to_string(index) + ".js"; }

CacheEntry make_file(int index) {
    CacheEntry entry;
    entry.key = file_key(index);
    entry.content_type = "text/javascript";
    entry.etag = "\"" + std::to_string(index) + "\"";
    entry.size = kPlainSize;
    entry.stored = OrvixSrv::Timestamp::now();
    entry.bodies.emplace("", std::make_shared<std::vector<uint8_t> const>(kPlainSize, uint8_t(index)));
    entry.bodies.emplace("gzip", std::make_shared<std::vector<uint8_t> const>(kGzipSize, uint8_t(index)));
    return entry;
}

struct SharedBodiesPeer {
    SharedBodiesPeer() {
        cache.set_max_size(-1);
        cache.set_max_entry_size(-1);
        cache.set_max_age(OrvixSrv::Timespan(3600LL * 1'000'000'000));
        for (int i = 0; i < kFiles; ++i) cache.insert(make_file(i));
    }
    uint8_t hit(std::string const& key, std::string_view encoding) {
        OrvixWebSrv::CacheHit const found = cache.find_valid(key, encoding, "");
        return found ? found->bodies.find(encoding)->second->back() : 0;
    }
    void store(int index) { cache.insert(make_file(index)); }

    ResponseCache cache;
};

struct SharedPointerMapPeer {
    SharedPointerMapPeer() {
        for (int i = 0; i < kFiles; ++i) store(i);
    }
    uint8_t hit(std::string const& key, std::string_view encoding) {
        std::shared_ptr<CacheEntry const> found;
        {
            std::shared_lock const lock(mutex);
            auto const it = entries.find(key);
            if (it != entries.end() && it->second->bodies.contains(encoding)) found = it->second;
        }
        return found ? found->bodies.find(encoding)->second->back() : 0;
    }
    void store(int index) {
        auto entry = std::make_shared<CacheEntry const>(make_file(index));
        std::unique_lock const lock(mutex);
        entries.insert_or_assign(entry->key, std::move(entry));
    }

    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<CacheEntry const>, std::less<>> entries;
};

template <typename Peer>
void hits_while_one_thread_stores(benchmark::State& state) {
    static Peer* peer = nullptr;
    static BackgroundWriter writer;
    if (state.thread_index() == 0) {
        peer = new Peer();
        writer.start([index = 0]() mutable {
            peer->store(index);
            index = (index + 1) % kFiles;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            return 1;
        });
    }
    std::vector<std::string> keys;
    for (int i = 0; i < kFiles; ++i) keys.push_back(file_key(i));
    // Every thread enters the timed loop together, after the first has set up the peer and the writer.
    int next = state.thread_index() * 17;
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer->hit(keys[next % kFiles], next % 2 != 0 ? "gzip" : ""));
        ++next;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["writes"] = static_cast<double>(writer.stop());
        delete peer;
        peer = nullptr;
    }
}

}  // namespace

BENCHMARK_TEMPLATE(hits_while_one_thread_stores, SharedBodiesPeer)->Threads(kReaders)->UseRealTime();
BENCHMARK_TEMPLATE(hits_while_one_thread_stores, SharedPointerMapPeer)->Threads(kReaders)->UseRealTime();

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv,
                            {{"hits", "shared-ptr-map", "hits_while_one_thread_stores<SharedBodiesPeer>",
                              "hits_while_one_thread_stores<SharedPointerMapPeer>"}});
}
