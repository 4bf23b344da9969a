#pragma once

// The one writer thread of the lock benchmarks: it calls its step until stopped and counts the changes the
// step reports, so a run can say how many writes got through beside the reads.

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

class BackgroundWriter {
public:
    // `step` makes one round of changes and answers how many it made.
    template <typename Step>
    void start(Step step) {
        stop_ = false;
        writes_ = 0;
        thread_ = std::thread([this, step = std::move(step)]() mutable {
            while (!stop_.load(std::memory_order_relaxed)) writes_.fetch_add(step(), std::memory_order_relaxed);
        });
    }
    // The number of changes made since start.
    int64_t stop() {
        stop_ = true;
        thread_.join();
        return writes_.load();
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> writes_{0};
};
