#pragma once

// Who is publishing the project: one client session at a time holds the publish, a timer gives it back when
// the publishing client falls silent, and a running publish holds one reference on the configuration's
// internal-change count, which lets the guards of the SYMBOLS entries pass the changes a publish brings.
//
// The state lives in a record of its own that the timer's completion reaches weakly: a completion still
// queued on the pool when the configuration manager goes finds nothing and does nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv {

// One reference on the internal-change count: raised while the object lives.
class InternalChangeReference {
public:
    explicit InternalChangeReference(std::atomic<int32_t>& count) noexcept : count_(count) { count_.fetch_add(1); }
    InternalChangeReference(InternalChangeReference const&) = delete;
    InternalChangeReference& operator=(InternalChangeReference const&) = delete;
    ~InternalChangeReference() { count_.fetch_sub(1); }

private:
    std::atomic<int32_t>& count_;
};

class PublishState {
public:
    using Timer = boost::asio::steady_timer;

    // The reason of a refusal while another session publishes (a publish start or an upload).
    static constexpr char kAlreadyPublishingText[] = "CLIENT_ALREADY_PUBLISHING";
    // UPLOADTIMEOUT before the server configuration gives one: its schema default.
    static constexpr uint32_t kDefaultTimeoutMs = 60000;

    // `running_publishes` is the configuration manager's internal-change count; it outlives the state.
    explicit PublishState(std::atomic<int32_t>& running_publishes);
    ~PublishState();
    PublishState(PublishState const&) = delete;
    PublishState& operator=(PublishState const&) = delete;

    // The context's session becomes the publishing one, with a timer of the publish time-out that ends the
    // publish when it runs out: ID_IN_USE, and nothing changes, while another publish runs.
    ErrorValue start_publishing(Context const& context);
    // The id of the session that is publishing; empty when nobody is.
    std::string publishing_session() const;
    // The publish has ended: INVALID_PARAMETER, and nothing changes, when another session than
    // `session_id` is publishing; otherwise the publish (if any) is released and its timer cancelled.
    ErrorValue end_publishing(std::string const& session_id);
    // An upload of `session_id`: FILE_IN_USE while another session publishes; the publishing session's own
    // upload gives its publish a new timer of the whole time-out; SUCCESS, and nothing changes, when nobody
    // publishes.
    ErrorValue renew_for_upload(std::string const& session_id);

    // UPLOADTIMEOUT was applied: the time-out of the timers made from now on, and the pool they run on.
    void set_timeout(std::chrono::milliseconds timeout, std::shared_ptr<boost::asio::io_context> pool);
    std::chrono::milliseconds timeout() const;

private:
    struct Record : std::enable_shared_from_this<Record> {
        explicit Record(std::atomic<int32_t>& count) : running_publishes(count) {}

        // Starts a new timer of the time-out for the running publish, replacing (and so cancelling) the one
        // before; without a pool the publish has no timer and lasts until it is ended.
        void arm_timer() REQUIRES(mutex);
        // Gives the publish back: session, timer and reference.
        void release() REQUIRES(mutex);

        std::atomic<int32_t>& running_publishes;
        mutable Mutex mutex;
        std::string session GUARDED_BY(mutex);
        uint32_t timeout_ms GUARDED_BY(mutex) = kDefaultTimeoutMs;
        std::shared_ptr<boost::asio::io_context> pool GUARDED_BY(mutex);
        // The timer of the running publish; none once it ran out or was cancelled. Each timer made gets the
        // next number, by which its completion tells whether it is still the publish's own.
        std::shared_ptr<Timer> timer GUARDED_BY(mutex);
        uint64_t timer_number GUARDED_BY(mutex) = 0;
        std::optional<InternalChangeReference> publish GUARDED_BY(mutex);
    };

    // The completion of the timer numbered `timer` of the state `record`. A cancelled wait (the aborted
    // operation) does nothing, and neither does the expiry of a timer that is no longer the publish's own
    // (the publish ended, or its timer was replaced, after that timer had run out but before this ran);
    // otherwise the publish is released and the next client may publish.
    static void release_on_timeout(std::weak_ptr<Record> const& record, uint64_t timer,
                                   boost::system::error_code const& error);

    std::shared_ptr<Record> record_;
};

}  // namespace OrvixSrv
