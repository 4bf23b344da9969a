// Reads on 8 threads over a 1,000-entry map while one more thread writes it, once behind the host's
// LeftRightLock and once behind std::shared_mutex, in the same run. A read looks one key up and copies its
// value out, as the registry's readers copy what they need; a write changes one entry. The writer runs
// flat out (pause 0) or once a millisecond (pause 1000 us), the second closer to how rarely listeners and
// subscriptions change. items_per_second is the sum over the reader threads; "writes" counts the writes
// that got through during the run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Helper/left_right_lock.h"
#include "background_writer.h"
#include "bench_ratio.h"

using namespace OrvixSrv;

namespace {

constexpr int kEntries = 1000;
constexpr int kReaders = 8;

using Map = std::map<int, int64_t>;

Map make_map() {
    Map map;
    for (int i = 0; i < kEntries; ++i) map[i] = i;
    return map;
}

struct LeftRightPeer {
    LeftRightPeer() {
        lock.write([](Map* map, UpdateIndex) {
            *map = make_map();
            return ErrorValue::SUCCESS;
        });
    }
    int64_t read(int key) const {
        return lock.read([key](Map const& map) { return map.find(key)->second; });
    }
    void write(int key) {
        lock.write([key](Map* map, UpdateIndex) {
            ++(*map)[key];
            return ErrorValue::SUCCESS;
        });
    }
    LeftRightLock<Map> lock;
};

struct SharedMutexPeer {
    int64_t read(int key) const {
        std::shared_lock const lock(mutex);
        return map.find(key)->second;
    }
    void write(int key) {
        std::unique_lock const lock(mutex);
        ++map[key];
    }
    mutable std::shared_mutex mutex;
    Map map = make_map();
};

template <typename Peer>
void reads_while_one_thread_writes(benchmark::State& state) {
    static Peer* peer = nullptr;
    static BackgroundWriter writer;
    std::chrono::microseconds const pause(state.range(0));
    if (state.thread_index() == 0) {
        peer = new Peer();
        writer.start([pause, key = 0]() mutable {
            peer->write(key);
            key = (key + 1) % kEntries;
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            return 1;
        });
    }
    // Every thread enters the timed loop together, after the first has set up the peer and the writer.
    int key = state.thread_index() * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer->read(key));
        key = key + 1 == kEntries ? 0 : key + 1;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["writes"] = static_cast<double>(writer.stop());
        delete peer;
        peer = nullptr;
    }
}

}  // namespace

BENCHMARK_TEMPLATE(reads_while_one_thread_writes, LeftRightPeer)
    ->ArgName("pause_us")
    ->Arg(0)
    ->Arg(1000)
    ->Threads(kReaders)
    ->UseRealTime();
BENCHMARK_TEMPLATE(reads_while_one_thread_writes, SharedMutexPeer)
    ->ArgName("pause_us")
    ->Arg(0)
    ->Arg(1000)
    ->Threads(kReaders)
    ->UseRealTime();

int main(int argc, char** argv) {
    return bench_ratio::run(
        argc, argv,
        {{"reads", "shared_mutex", "reads_while_one_thread_writes<LeftRightPeer>/pause_us:0",
          "reads_while_one_thread_writes<SharedMutexPeer>/pause_us:0"},
         {"reads-slow-writer", "shared_mutex", "reads_while_one_thread_writes<LeftRightPeer>/pause_us:1000",
          "reads_while_one_thread_writes<SharedMutexPeer>/pause_us:1000"}});
}
