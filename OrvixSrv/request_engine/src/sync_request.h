#pragma once

// The request of a synchronous execution through the host (IOrvixSrvExtHost::exec): the run happens in the
// caller's thread, which hands the group to each request listener of its domain in turn and waits for that
// listener's answer before it goes on.
//
// A listener that does not answer within the limit is given up on: the run ends with SESSION_TIMEOUT while
// the listener still holds the group and this object as its response. The object then holds itself, so that
// a late answer finds it alive; that answer is dropped and lets go of it.

#include <atomic>
#include <chrono>
#include <memory>

#include "request_engine/request_objects.h"

namespace OrvixSrv {

class SyncRequest : public ExtensionRequest, public std::enable_shared_from_this<SyncRequest> {
public:
    static std::shared_ptr<SyncRequest> create(CommandHandler& handler, Context context,
                                               std::shared_ptr<RequestData> request,
                                               std::chrono::milliseconds listener_limit);

    // Hands the group to every request listener of its domain, one after the other, each answer awaited;
    // SESSION_TIMEOUT when one is overdue (the listeners after it are not called). Without a listener every
    // command gets the extension result INVALID_DOMAIN with the domain's name as reason.
    ErrorValue dispatch_group(Context const& context, CommandGroup* group) override EXCLUDES(mutex_);
    // The group's answer: the common answer processing, then `answered`. An answer after the run gave up
    // is dropped.
    ResultPair done(Context const& context, CommandGroup* group) override EXCLUDES(mutex_);

    bool answered() const noexcept { return answered_.load(); }
    // Whether the run gave up on an answer.
    bool abandoned() const EXCLUDES(mutex_);
    // Waits for the answer (5 ms polls) at most `limit`; false, and the object abandoned, when it did not come.
    bool wait_for_answer(std::chrono::milliseconds limit) EXCLUDES(mutex_);

private:
    SyncRequest(CommandHandler& handler, Context context, std::shared_ptr<RequestData> request,
                std::chrono::milliseconds listener_limit);

    // One gated call of the listener's on_request; a synchronous listener has answered when it returns, a
    // refused call is answered here with its failure.
    void hand_to_request_listener(Listener const& record, CommandGroup& group);

    std::atomic<bool> answered_{false};
    bool abandoned_ GUARDED_BY(mutex_) = false;
    // Set when the run gives up, until the late answer comes.
    std::shared_ptr<SyncRequest> self_ GUARDED_BY(mutex_);
    std::chrono::milliseconds listener_limit_;
};

}  // namespace OrvixSrv
