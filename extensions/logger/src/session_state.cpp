/*
 * Holds the logger's state about sessions and locales. For each domain it tracks which extension
 * session id is current and which ones wait, and it deletes events left by other ids from the
 * memory database. It also keeps a set of locales, and writes session events into a persistent
 * table of limited size. Each class guards its members with its own mutex, and the statements must
 * be prepared before they are run.
 */
#include "logger/session_state.h"

#include <sqlite3.h>

#include "logger/database_pair.h"
#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {

void ExtensionSessionIds::prepare() {
    std::lock_guard<std::mutex> const lock(mutex_);
    // Events with an empty extensionSessionId belong to no extension session and are kept,
    // whatever the current id is.
    delete_outdated_events_.prepare(pair_->memory(),
                                    "DELETE FROM event_with_msg_or_alarm_as_payload WHERE domain = ? AND "
                                    "extensionSessionId <> '' AND extensionSessionId <> ?");
}

// Moves an id through its steps: it waits, becomes current when the deletion of outdated events
// starts, and then passes on to storing and stored. Several ids may wait in one domain, but one at
// most is current. A refused step returns UNEXPECTED.
ResultPair ExtensionSessionIds::transition(std::string const& id, std::string const& domain,
                                           ExtensionSessionStep step) {
    if (id.empty() || domain.empty()) return ResultPair(ErrorValue::UNEXPECTED, kIdOrDomainEmpty);
    std::lock_guard<std::mutex> const lock(mutex_);
    // Creates the domain's entry on first use, even when the step is then refused.
    DomainSessionState& state = domains_[domain];
    auto const number = static_cast<uint8_t>(step);
    switch (step) {
    case ExtensionSessionStep::Waiting:
        if (id == state.current) return ResultPair(ErrorValue::UNEXPECTED, kCurrentIdAgain);
        if (!state.waiting.insert(id).second) return ResultPair(ErrorValue::UNEXPECTED, kAlreadyWaiting);
        return ResultPair();
    case ExtensionSessionStep::DeletingOutdated:
        // Only an id that has waited can become current; it takes the place of the former one.
        if (state.waiting.erase(id) == 0 || id == state.current) {
            return ResultPair(ErrorValue::UNEXPECTED, kInvalidTransition);
        }
        state.current = id;
        state.state = number;
        return ResultPair();
    case ExtensionSessionStep::Storing:
    case ExtensionSessionStep::Stored:
        // The order of the enumerators matters here: the state may only rise, so repeating a step
        // or going back is refused, while going straight to Stored is allowed.
        if (id != state.current || state.state >= number) return ResultPair(ErrorValue::UNEXPECTED, kInvalidTransition);
        state.state = number;
        return ResultPair();
    case ExtensionSessionStep::Failed:
        // Failure is accepted for a waiting, current or unknown id. If it was the current one, the
        // domain has no current id until another takes over.
        state.waiting.erase(id);
        if (id == state.current) state.current.clear();
        state.state = number;
        return ResultPair();
    }
    return ResultPair();
}

bool ExtensionSessionIds::is_change_waiting(std::string const& domain) {
    if (domain.empty()) return false;
    std::lock_guard<std::mutex> const lock(mutex_);
    // Uses find() so that a mere question does not create an entry for the domain.
    auto const found = domains_.find(domain);
    return found != domains_.end() && !found->second.waiting.empty();
}

std::vector<std::string> ExtensionSessionIds::current_ids() {
    std::lock_guard<std::mutex> const lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(domains_.size());
    // A domain without a current id contributes an empty string, so the result has one element per
    // known domain.
    for (auto const& [domain, state] : domains_) ids.push_back(state.current);
    return ids;
}

// `id` is the one whose events stay. The mutex is held for the whole run because the bound values
// live in the one shared statement.
ResultPair ExtensionSessionIds::delete_outdated(std::string const& domain, std::string const& id) {
    std::lock_guard<std::mutex> const lock(mutex_);
    try {
        delete_outdated_events_.reset();
        delete_outdated_events_ << domain << id;
        return execute_statement(delete_outdated_events_);
    } catch (DatabaseException const&) {
        return ResultPair(ErrorValue::DATABASE);
    }
}

void ExtensionSessionIds::clear() {
    std::lock_guard<std::mutex> const lock(mutex_);
    domains_.clear();
    // After this, prepare() must run again before delete_outdated() is used.
    delete_outdated_events_.finalize();
}

bool LocalizedLocales::contains(std::string const& locale) {
    std::lock_guard<std::mutex> const lock(mutex_);
    return locales_.count(locale) != 0;
}

void LocalizedLocales::insert(std::string const& locale) {
    std::lock_guard<std::mutex> const lock(mutex_);
    locales_.insert(locale);
}

void LocalizedLocales::clear() {
    std::lock_guard<std::mutex> const lock(mutex_);
    locales_.clear();
}

// Reduces the set to the locales that are also in `other` and returns what is left: {de, en} with
// {de, fr} leaves and returns {de}.
std::set<std::string> LocalizedLocales::retain(std::set<std::string> const& other) {
    std::lock_guard<std::mutex> const lock(mutex_);
    std::set<std::string> kept;
    for (auto it = locales_.begin(); it != locales_.end();) {
        if (other.count(*it) == 0) {
            // erase() invalidates the iterator it is given, so the loop goes on from the one it
            // returns.
            it = locales_.erase(it);
        } else {
            kept.insert(*it);
            ++it;
        }
    }
    return kept;
}

// Returns the locales of the set that have no key in `other`. The set stays as it is and the map's
// values are not read.
std::set<std::string> LocalizedLocales::difference(std::map<std::string, std::string> const& other) {
    std::lock_guard<std::mutex> const lock(mutex_);
    std::set<std::string> missing;
    for (std::string const& locale : locales_) {
        if (other.count(locale) == 0) missing.insert(locale);
    }
    return missing;
}

void SessionLog::prepare() {
    std::lock_guard<std::mutex> const lock(mutex_);
    SqliteDatabase& database = pair_->persistent();
    count_sessions_.prepare(database, "SELECT COUNT(*) FROM sessions");
    select_oldest_session_.prepare(database, "SELECT id FROM sessions ORDER BY updated ASC LIMIT 1");
    overwrite_session_.prepare(database,
                               "UPDATE sessions SET sessionid = ?, user = ?, action = ?, updated = ? WHERE id = ?");
    insert_session_.prepare(database, "INSERT INTO sessions (sessionid, user, action, updated) VALUES (?, ?, ?, ?)");
}

void SessionLog::finalize_all() {
    std::lock_guard<std::mutex> const lock(mutex_);
    count_sessions_.finalize();
    select_oldest_session_.finalize();
    overwrite_session_.finalize();
    insert_session_.finalize();
}

// Updates the locale of the session first, then records the action in a transaction. The locale
// change stays even if the database write fails.
ResultPair SessionLog::on_session_event(Context const& context, SessionAction action) {
    PairTransaction transaction(*pair_);
    std::lock_guard<std::mutex> const lock(mutex_);
    std::string const id = context.session().id();
    if (action == SessionAction::Login) {
        session_locales_[id] = context.session().locale();
    } else {
        session_locales_.erase(id);
    }
    // A close only forgets the locale; no row is written and no transaction is begun.
    if (action == SessionAction::Close) return ResultPair();
    ResultPair begun = transaction.begin();
    if (begun != ErrorValue::SUCCESS) return transaction.finish(begun);
    return transaction.finish(record(context, action));
}

// Expects the caller to hold the mutex and to have begun the transaction, so that the count and
// the write that depends on it belong together.
ResultPair SessionLog::record(Context const& context, SessionAction action) {
    try {
        count_sessions_.reset();
        if (!count_sessions_.step()) {
            ResultPair failed = database_error(count_sessions_);
            count_sessions_.reset();
            return failed;
        }
        int32_t count = 0;
        count_sessions_ >> count;
        count_sessions_.reset();
        // The table gets the shortened id, while session_locales_ is keyed by the full one.
        std::string const session = abbreviate_session_id(context.session().id());
        std::string const user = context.session().user();
        auto const updated = static_cast<int32_t>(Timestamp::now().nanoseconds() / 1000000000);
        SqliteStatement* write = &insert_session_;
        int32_t oldest = 0;
        // At the limit the row with the oldest `updated` is overwritten instead of a new one being
        // added. With a limit of 100, the 100th row is inserted and the next event replaces the
        // oldest. A table already above the limit does not shrink.
        if (count >= limits_->max_entries()) {
            select_oldest_session_.reset();
            if (!select_oldest_session_.step()) {
                ResultPair failed = database_error(select_oldest_session_);
                select_oldest_session_.reset();
                return failed;
            }
            select_oldest_session_ >> oldest;
            select_oldest_session_.reset();
            write = &overwrite_session_;
        }
        write->reset();
        *write << session << user;
        check_bind(*write, write->bind(static_cast<int32_t>(action)));
        check_bind(*write, write->bind(updated));
        // Both statements take the same first four values in the same order; only the UPDATE has a
        // fifth, the id of the row to replace.
        if (write == &overwrite_session_) check_bind(*write, write->bind(oldest));
        return execute_statement(*write);
    } catch (DatabaseException const&) {
        return ResultPair(ErrorValue::DATABASE);
    }
}

void SessionLog::remember_locale(Context const& context) {
    std::lock_guard<std::mutex> const lock(mutex_);
    session_locales_[context.session().id()] = context.session().locale();
}

std::set<std::string> SessionLog::locales() {
    std::lock_guard<std::mutex> const lock(mutex_);
    // Sessions that share a locale yield it once.
    std::set<std::string> locales;
    for (auto const& [id, locale] : session_locales_) locales.insert(locale);
    return locales;
}

}  // namespace OrvixSrv::SqliteLogger
