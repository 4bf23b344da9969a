/*
 * Lets one session at a time hold a publish, until that session ends it, its timer runs out or the
 * object goes away. The state sits in a shared Record behind its mutex, and the timer's completion
 * keeps only a weak pointer to it, so a late completion can't touch a destroyed object. A timer is
 * armed on start and again on each renewal, with the timeout and pool that set_timeout stored
 * beforehand.
 */
#include "config/publish_state.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>

namespace OrvixSrv {

PublishState::PublishState(std::atomic<int32_t>& running_publishes)
    : record_(std::make_shared<Record>(running_publishes)) {}

PublishState::~PublishState() {
    Record& record = *record_;
    MutexLock const lock(record.mutex);
    record.release();
}

ErrorValue PublishState::start_publishing(Context const& context) {
    Record& record = *record_;
    MutexLock const lock(record.mutex);
    // Both are tested because a context with a null id stores an empty session while the publish
    // is still held.
    if (!record.session.empty() || record.publish) return ErrorValue::ID_IN_USE;
    record.publish.emplace(record.running_publishes);
    char const* const id = context.session().id();
    record.session = id != nullptr ? id : "";
    record.arm_timer();
    return ErrorValue::SUCCESS;
}

std::string PublishState::publishing_session() const {
    Record const& record = *record_;
    MutexLock const lock(record.mutex);
    return record.session;
}

ErrorValue PublishState::end_publishing(std::string const& session_id) {
    Record& record = *record_;
    MutexLock const lock(record.mutex);
    // An empty stored session lets any id through, so ending when nothing runs also succeeds.
    if (!record.session.empty() && record.session != session_id) return ErrorValue::INVALID_PARAMETER;
    record.release();
    return ErrorValue::SUCCESS;
}

ErrorValue PublishState::renew_for_upload(std::string const& session_id) {
    Record& record = *record_;
    MutexLock const lock(record.mutex);
    if (record.session.empty()) return ErrorValue::SUCCESS;
    if (record.session != session_id) return ErrorValue::FILE_IN_USE;
    record.arm_timer();
    return ErrorValue::SUCCESS;
}

void PublishState::set_timeout(std::chrono::milliseconds timeout, std::shared_ptr<boost::asio::io_context> pool) {
    // The configuration keeps the value at a minute or more; a negative one is read as none at all.
    int64_t const milliseconds = std::clamp<int64_t>(timeout.count(), 0, UINT32_MAX);
    Record& record = *record_;
    MutexLock const lock(record.mutex);
    // A timer already waiting keeps its old duration; the new value counts from the next
    // arm_timer.
    record.timeout_ms = static_cast<uint32_t>(milliseconds);
    record.pool = std::move(pool);
}

std::chrono::milliseconds PublishState::timeout() const {
    Record const& record = *record_;
    MutexLock const lock(record.mutex);
    return std::chrono::milliseconds(record.timeout_ms);
}

void PublishState::Record::arm_timer() {
    // Dropping the timer before cancels its wait: its completion sees the aborted operation.
    timer.reset();
    // Without a pool nothing expires, and the publish lasts until end_publishing or destruction.
    if (!pool) return;
    // A completion already queued without an error can't be cancelled, so the number tells it
    // apart: if start arms 1 and a renewal arms 2, a late 1 finds 2 and leaves the publish alone.
    uint64_t const number = ++timer_number;
    timer = std::make_shared<Timer>(*pool, std::chrono::milliseconds(timeout_ms));
    timer->async_wait([record = weak_from_this(), number](boost::system::error_code const& error) {
        release_on_timeout(record, number, error);
    });
}

void PublishState::Record::release() {
    session.clear();
    timer.reset();
    publish.reset();
}

void PublishState::release_on_timeout(std::weak_ptr<Record> const& record, uint64_t timer,
                                      boost::system::error_code const& error) {
    if (error == boost::asio::error::operation_aborted) return;
    std::shared_ptr<Record> const held = record.lock();
    if (!held) return;
    Record& state = *held;
    MutexLock const lock(state.mutex);
    // The null test covers a release after the expiry was queued, since release leaves the number
    // unchanged.
    if (!state.timer || state.timer_number != timer) return;
    state.release();
}

}  // namespace OrvixSrv
