#pragma once

// Change tracking for ListEvents subscriptions: a counter of every change of the stored events, and per
// subscription and command the counter and locale of the last successful answer. While neither changed, a
// re-run is answered unchanged without a query.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

struct AnswerMark {
    bool filled = false;
    int64_t counter = 0;
    std::string locale;
};

class ChangeTracker {
public:
    static constexpr uint32_t kPagingHandled = 2048;

    void note_change() noexcept { counter_.fetch_add(1, std::memory_order_acq_rel); }
    int64_t counter() const noexcept { return counter_.load(std::memory_order_acquire); }

    // Fills `mark` (when given) with the current counter and locale. True, with the command marked
    // unchanged, when the subscription's last answer to this command is still current.
    bool is_unchanged(Context const& context, Command& command, bool paging_handled, AnswerMark* mark);
    void remember(Context const& context, Command const& command, AnswerMark const& mark);
    void forget(Context const& context);

private:
    std::atomic<int64_t> counter_{1};
    std::mutex mutex_;
    std::map<uint32_t, std::map<Command const*, AnswerMark>> answers_;
};

}  // namespace OrvixSrv::SqliteLogger
