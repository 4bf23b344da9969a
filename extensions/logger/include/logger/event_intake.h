#pragma once

// The queue between on_change and the databases. on_change only queues its event; one writer thread stores
// the queue in batches, each in one pair transaction, so a burst of events costs one commit per batch instead
// of one per event. A batch holds at most kBatchEvents events and waits at most kBatchWindow for them. The
// queue holds kQueueCapacity events; beyond that on_change waits, it never drops an event. Whoever must see
// the events stored so far (on_receive, on_remove_event, the session log, shutdown) waits for the commits.
// While rows wait for the file (the store wrote them to memory alone), the writer calls the store again every
// kRetryInterval even when nothing new arrives (or sooner when asked to), and once more before it ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

// The texts of an event per locale, and the payload's parameters when localizing wrote them (Null when it
// did not run; the payload's own parameters are stored then).
struct Localizations {
    std::map<std::string, std::string> texts;
    Value parameters;
};

struct QueuedEvent {
    Event event;
    std::string extension_session_id;
    Localizations localizations;
};

class EventIntake {
public:
    static constexpr std::size_t kBatchEvents = 1000;
    static constexpr std::chrono::milliseconds kBatchWindow{50};
    static constexpr std::size_t kQueueCapacity = 100000;
    static constexpr std::chrono::seconds kRetryInterval{1};

    // Stores the batch (which may be empty when the call is an attempt for the rows that wait for the file);
    // true while rows wait for the file.
    using StoreBatch = std::function<bool(std::vector<QueuedEvent>& batch)>;

    EventIntake() = default;
    ~EventIntake();
    EventIntake(EventIntake const&) = delete;
    EventIntake& operator=(EventIntake const&) = delete;

    void start(StoreBatch store);
    // Waits while the queue is full.
    void enqueue(QueuedEvent&& event);
    // Returns once every event queued before the call has been stored (in memory alone, when the file takes
    // no writes) or failed to store.
    void wait_for_commits();
    // Has the writer call the store soon even when nothing is queued: another unit of work left rows for it.
    void request_attempt();
    // Stores what is queued, then ends the writer thread.
    void stop();
    bool running() const noexcept { return writer_.joinable(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::condition_variable committed_;
    std::deque<QueuedEvent> queue_;
    uint64_t enqueued_ = 0;
    uint64_t stored_ = 0;
    uint32_t waiting_for_commits_ = 0;
    bool stopping_ = false;
    bool attempt_requested_ = false;
    StoreBatch store_;
    std::thread writer_;
};

}  // namespace OrvixSrv::SqliteLogger
