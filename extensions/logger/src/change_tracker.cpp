/*
 * Tells whether a subscription's re-run of a command would give the answer it already has, by
 * comparing the change counter and the locale with a remembered mark. is_unchanged fills the mark,
 * remember stores it per subscription and command address, and forget drops a whole subscription.
 * Requests without a subscription are never reported unchanged.
 */
#include "logger/change_tracker.h"

namespace OrvixSrv::SqliteLogger {

bool ChangeTracker::is_unchanged(Context const& context, Command& command, bool paging_handled, AnswerMark* mark) {
    if (mark != nullptr) *mark = AnswerMark();
    uint32_t const subscription = context.subscription_id();
    if (subscription == 0) return false;
    std::string const locale = context.session().locale();
    // Taken before any answer is built from this mark, so a change that arrives meanwhile leaves
    // the mark behind the counter and the next run counts as changed.
    int64_t const current = counter();
    if (mark != nullptr) {
        mark->filled = true;
        mark->counter = current;
        mark->locale = locale;
    }
    std::lock_guard<std::mutex> const lock(mutex_);
    auto const marks = answers_.find(subscription);
    if (marks == answers_.end()) return false;
    auto const found = marks->second.find(&command);
    if (found == marks->second.end() || !found->second.filled || found->second.counter != current ||
        found->second.locale != locale) {
        return false;
    }
    command.set_changed(false);
    if (paging_handled) command.set_options(command.options() | static_cast<CommandOption>(kPagingHandled));
    return true;
}

void ChangeTracker::remember(Context const& context, Command const& command, AnswerMark const& mark) {
    uint32_t const subscription = context.subscription_id();
    if (!mark.filled || subscription == 0) return;
    std::lock_guard<std::mutex> const lock(mutex_);
    answers_[subscription][&command] = mark;
}

void ChangeTracker::forget(Context const& context) {
    std::lock_guard<std::mutex> const lock(mutex_);
    answers_.erase(context.subscription_id());
}

}  // namespace OrvixSrv::SqliteLogger
