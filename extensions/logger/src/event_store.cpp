// Turning one event into rows: the event row in both databases (a temporary event in memory only) under one
// id, its parameters and its localized texts. The caller holds a begun `PairTransaction`.

#include <sqlite3.h>

#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "logger/orvix_sqlite_logger.h"
#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {
namespace {

bool is_temporary(EventLifetime lifetime) { return lifetime == EventLifetime::Temporary; }

// The statement sets an operation writes: the in-memory one alone for a temporary event, both together
// (without lock-order deadlock) for a persistent one.
class StatementLock {
public:
    // With both requested, std::lock takes the two mutexes in whatever order avoids deadlock, and
    // the unique_locks then adopt them with adopt_lock. Without that tag they would lock a
    // std::mutex this thread already holds.
    StatementLock(EventStatements& memory, EventStatements& persistent, bool both) {
        if (both) {
            std::lock(memory.mutex, persistent.mutex);
            memory_ = std::unique_lock<std::mutex>(memory.mutex, std::adopt_lock);
            persistent_ = std::unique_lock<std::mutex>(persistent.mutex, std::adopt_lock);
        } else {
            memory_ = std::unique_lock<std::mutex>(memory.mutex);
        }
    }

private:
    std::unique_lock<std::mutex> memory_;
    // Stays empty when only the memory set is locked; its destructor then releases nothing.
    std::unique_lock<std::mutex> persistent_;
};

template <class T>
void bind_optional(SqliteStatement& statement, std::optional<T> const& value) {
    // An absent value still takes its place in the statement, through bind() without an argument.
    // Skipping it would shift each later value by one column.
    if (!value) {
        check_bind(statement, statement.bind());
    } else if constexpr (std::is_same_v<T, bool>) {
        // A bool goes in as a 32-bit integer, so true becomes 1 and false 0.
        check_bind(statement, statement.bind(static_cast<int32_t>(*value ? 1 : 0)));
    } else {
        check_bind(statement, statement.bind(*value));
    }
}

void bind_int(SqliteStatement& statement, int32_t value) { check_bind(statement, statement.bind(value)); }
void bind_int64(SqliteStatement& statement, int64_t value) { check_bind(statement, statement.bind(value)); }
// The row's texts outlive the statement's step, so SQLite need not copy them.
void bind_text(SqliteStatement& statement, std::string const& text) {
    // SQLite reads the characters only when the statement steps, so a temporary string must not be
    // passed here.
    check_bind(statement, statement.bind_static(std::string_view(text)));
}

// The sixteen columns of insert_event, insert_event_with_id and overwrite_event, in their order.
void bind_row(SqliteStatement& statement, EventRow const& row) {
    // Binding starts at the next free parameter. In insert_event_with_id the id is bound first and
    // this text is parameter 2; in overwrite_event it is parameter 1 and the id follows as
    // parameter 17.
    bind_text(statement, row.extension_session_id);
    bind_int(statement, row.payload_type);
    bind_int(statement, row.severity);
    bind_text(statement, row.event_name);
    bind_text(statement, row.payload_name);
    bind_text(statement, row.session_id);
    bind_text(statement, row.event_domain);
    bind_text(statement, row.domain);
    bind_int64(statement, row.time_raised);
    bind_int64(statement, row.time_received);
    bind_optional(statement, row.time_cleared);
    bind_optional(statement, row.time_confirmed);
    bind_optional(statement, row.confirmation_state);
    bind_optional(statement, row.alarm_state);
    bind_optional(statement, row.active);
    bind_optional(statement, row.alarm_id);
}

// For statements whose only parameter is the id. The reset comes first because SQLite refuses to
// bind to a statement that has been stepped and not reset. It takes no lock, so the caller must
// hold the mutex of the set the statement belongs to.
ResultPair execute_with_id(SqliteStatement& statement, int64_t id) {
    statement.reset();
    bind_int64(statement, id);
    return execute_statement(statement);
}

// Only these two types have named members that can become parameter rows; store_parameters writes
// nothing for the others.
bool is_container(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }

}  // namespace

// Prepares the texts and parameters that store_event later writes, without touching a statement
// itself. An event with another payload type, or with no locale to serve, gives an empty result
// whose parameters are left unset.
Localizations OrvixSqliteLogger::collect_localizations(Context const& context, ConstEventView event) {
    Localizations collected;
    ConstValueRef const payload = event.payload();
    ValueType const type = payload.type();
    if (type != ValueType::Message && type != ValueType::Alarm) return collected;
    std::set<std::string> const active = localized_locales_.retain(session_log_.locales());
    if (active.empty()) return collected;
    // One copy of the payload is localized once for each locale in turn, so the parameters taken
    // at the end carry what all those runs left in them.
    auto localize = [&](IWritableLocalizable& copy) {
        for (std::string const& locale : active) {
            // A fresh context for each locale keeps the caller's own locale unchanged.
            Context localized(context);
            localized.session().set_locale(locale.c_str());
            String const text = host_->try_localize(localized, &copy);
            // An empty text is not recorded, so the locale has no entry in the result.
            if (text.name()[0] != '\0') collected.texts.emplace(locale, text.name());
        }
        // The copy is ours: its parameters, as the localizing left them, move over without another copy.
        copy.parameters().swap(collected.parameters);
    };
    if (type == ValueType::Message) {
        Message copy(payload.get_message());
        localize(copy);
    } else {
        Alarm copy(payload.get_alarm());
        localize(copy);
    }
    return collected;
}

// Builds the row from the event, finds out whether an alarm already has one, inserts or updates
// it, then writes the texts and finally clears the pending mark. Each helper takes its own
// statement locks, so none may be held on entry. The first failure ends the work, and undoing what
// was already written is left to the caller's transaction.
ResultPair OrvixSqliteLogger::store_event(ConstEventView event, std::string const& extension_session_id,
                                          Localizations const& localizations) {
    ResultPair routed = route_diagnostics(event);
    // IGNORE is the one answer that lets the event go on to the tables; any other result, success
    // included, is final.
    if (routed != ErrorValue::IGNORE) return routed;
    // The session id alone decides the lifetime: empty means persistent. insert_event_row applies
    // the same rule when it reads the oldest row back.
    EventLifetime const lifetime = extension_session_id.empty() ? EventLifetime::Persistent : EventLifetime::Temporary;
    try {
        EventRow row;
        row.extension_session_id = extension_session_id;
        row.session_id = abbreviate_session_id(event.session().id());
        row.event_domain = event.domain();
        row.time_received = event.time_received().nanoseconds();
        ConstValueRef const payload = event.payload();
        ConstValueRef parameters;
        // Declared outside the branches because the search for a stored alarm needs it again
        // below.
        ConstAlarmView alarm;
        char const* payload_name = nullptr;
        if (payload.type() == ValueType::Message) {
            ConstMessageView const message = payload.get_message();
            row.domain = message.domain();
            payload_name = message.name();
            row.severity = static_cast<int32_t>(message.severity());
            row.time_raised = message.time_raised().nanoseconds();
            row.payload_type = kMessagePayloadType;
            parameters = message.parameters();
        } else if (payload.type() == ValueType::Alarm) {
            alarm = payload.get_alarm();
            row.domain = alarm.domain();
            payload_name = alarm.name();
            row.severity = static_cast<int32_t>(alarm.severity());
            row.time_raised = alarm.time_raised().nanoseconds();
            // The fields from here to alarm_id are optional columns that only an alarm fills in;
            // the message branch does not assign them.
            row.time_cleared = alarm.time_cleared().nanoseconds();
            row.time_confirmed = alarm.time_confirmed().nanoseconds();
            row.confirmation_state = static_cast<int32_t>(alarm.confirmation_state());
            row.alarm_state = static_cast<int32_t>(alarm.alarm_state());
            row.active = alarm.is_active();
            row.alarm_id = alarm.id();
            row.payload_type = kAlarmPayloadType;
            parameters = alarm.parameters();
        } else {
            // An event with any other payload counts as success but leaves no row.
            return ResultPair();
        }
        // Parameters left by localizing take precedence over the payload's own. They are also what
        // the alarm search compares and what gets stored, so both steps see the same values.
        if (localizations.parameters.type() != ValueType::Null) parameters = localizations.parameters;
        if (row.domain.empty()) row.domain = row.event_domain;
        int64_t const limit = entry_limits_.max_entry_length();
        row.event_name = cut_to_length(event.name(), limit);
        row.payload_name = cut_to_length(payload_name, limit);

        int64_t id = -1;
        ResultPair result;
        StoredAlarmMatch match;
        // Only alarms are searched for. The lock ends with this block because insert_event_row and
        // update_alarm_row lock the same mutex again, and a std::mutex cannot be taken twice by
        // one thread.
        if (row.payload_type == kAlarmPayloadType) {
            // Looked up under the domain the row was stored with, so that an alarm without a domain of its
            // own finds its row again.
            std::lock_guard<std::mutex> const lock(memory_statements_.mutex);
            match = find_stored_alarm(memory_statements_, row.domain, alarm, extension_session_id, parameters);
            if (match.result != ErrorValue::SUCCESS) return match.result;
        }
        // Without a stored alarm a new row is written. With one, its id is kept and the row
        // updated, and its parameters are rewritten only if the search reported a change.
        if (match.kind == kNoStoredAlarm) {
            result = insert_event_row(lifetime, row, parameters, id);
        } else {
            id = match.id;
            result = update_alarm_row(lifetime, id, row, parameters, match.kind == kStoredAlarmChanged);
        }
        if (result == ErrorValue::SUCCESS && id > 0) {
            for (auto const& [locale, text] : localizations.texts) {
                result = store_localization(locale, id, text, lifetime);
                if (result != ErrorValue::SUCCESS) break;
            }
        }
        if (result == ErrorValue::SUCCESS) {
            // Runs after the new row is in place, so the search for events lacking the locale
            // covers this event too.
            for (std::string const& locale : localized_locales_.difference(localizations.texts)) {
                result = localize_stored_events(locale);
                if (result != ErrorValue::SUCCESS) break;
            }
        }
        // Comes last, so the pending mark goes only once the row, its parameters and its texts
        // have all been written.
        if (result == ErrorValue::SUCCESS) result = clear_pending_change(id, lifetime);
        return result;
    } catch (DatabaseException const&) {
        return ResultPair(ErrorValue::DATABASE);
    } catch (std::runtime_error const& error) {
        // Diverging row ids: the caller's transaction rolls both databases back.
        return ResultPair(ErrorValue::UNEXPECTED, error.what());
    }
}

// Writes a new row and returns its id through `id`. Below the entry limit it simply inserts. At
// the limit it overwrites the oldest row if that has the same lifetime, and otherwise deletes it
// and inserts.
ResultPair OrvixSqliteLogger::insert_event_row(EventLifetime lifetime, EventRow const& row, ConstValueRef parameters,
                                               int64_t& id) {
    bool const persistent = !is_temporary(lifetime);
    // Not the same as persistent: when writes_file declines, a persistent event is kept in memory
    // only.
    bool const to_file = writes_file(lifetime);
    // Both sets: reusing the oldest row may touch the file even for a temporary event.
    StatementLock const lock(memory_statements_, persistent_statements_, true);
    SqliteStatement& count_query = memory_statements_.select_state_variable;
    count_query.reset();
    count_query << kCurrentLogEntry;
    if (!count_query.step()) {
        ResultPair failed = database_error(count_query);
        count_query.reset();
        return failed;
    }
    uint64_t count = 0;
    count_query >> count;
    // Reset at once so that no read stays open while the rows below are changed.
    count_query.reset();

    id = -1;
    // Each call frees at most one row and adds one, so the log stops growing but does not shrink.
    // With a limit of 100, a count of 99 inserts and reaches 100; a count of 120 replaces one row
    // and stays at 120.
    if (static_cast<int64_t>(count) >= entry_limits_.max_entries()) {
        SqliteStatement& oldest_query = memory_statements_.select_oldest_event;
        oldest_query.reset();
        if (!oldest_query.step()) {
            ResultPair failed = database_error(oldest_query);
            oldest_query.reset();
            return failed;
        }
        uint64_t oldest = 0;
        std::string oldest_session;
        // Both values are copied into locals before the reset, which would end the life of
        // SQLite's column data.
        oldest_query >> oldest >> oldest_session;
        oldest_query.reset();
        auto const oldest_id = static_cast<int64_t>(oldest);
        bool const oldest_persistent = oldest_session.empty();
        // With equal lifetimes the row can be reused under its id in every database that holds it,
        // so the ids stay in step.
        if (oldest_persistent == persistent) {
            for (EventStatements* set : {&memory_statements_, &persistent_statements_}) {
                // The file's set is second in the list, so leaving the loop here skips the file
                // and nothing else.
                if (set == &persistent_statements_ && !to_file) break;
                SqliteStatement& overwrite = set->overwrite_event;
                overwrite.reset();
                bind_row(overwrite, row);
                bind_int64(overwrite, oldest_id);
                ResultPair written = execute_statement(overwrite);
                if (written != ErrorValue::SUCCESS) return written;
            }
            id = oldest_id;
            hold(id);
            // The id now stands for the new event, so the texts and parameters of the old one must
            // go before new ones are stored under it.
            ResultPair cleared = execute_with_id(memory_statements_.delete_localizations, id);
            if (cleared == ErrorValue::SUCCESS && to_file) {
                cleared = execute_with_id(persistent_statements_.delete_localizations, id);
            }
            if (cleared == ErrorValue::SUCCESS) cleared = delete_parameters(id, lifetime);
            if (cleared != ErrorValue::SUCCESS) return cleared;
            return store_parameters(id, parameters, lifetime);
        }
        // The oldest row has the other lifetime: overwritten in place, a persistent event would miss its
        // row in the file, or a temporary one leave a stale row there. It goes, and the event gets a new row.
        ResultPair deleted = execute_with_id(memory_statements_.delete_event, oldest_id);
        hold(oldest_id);
        // Asks about the persistent lifetime, not `to_file`, which answers for the new event and
        // here that is the temporary one. A temporary oldest row needs no deletion in the file.
        if (deleted == ErrorValue::SUCCESS && oldest_persistent && writes_file(EventLifetime::Persistent)) {
            deleted = execute_with_id(persistent_statements_.delete_event, oldest_id);
        }
        if (deleted != ErrorValue::SUCCESS) return deleted;
    }
    SqliteStatement& insert = memory_statements_.insert_event;
    insert.reset();
    bind_row(insert, row);
    ResultPair inserted = execute_statement(insert);
    if (inserted != ErrorValue::SUCCESS) return inserted;
    if (to_file) {
        SqliteStatement& mirror = persistent_statements_.insert_event_with_id;
        mirror.reset();
        // SQLite picks the id in memory and the file is given the same one: if memory assigned 42,
        // the file's row is 42 too. It must be read before another insert on the memory connection
        // changes it.
        bind_int64(mirror, databases_.memory().last_insert_rowid());
        bind_row(mirror, row);
        inserted = execute_statement(mirror);
        if (inserted != ErrorValue::SUCCESS) return inserted;
    }
    // Must run before store_parameters, whose own inserts can move the last row id. If the file
    // was not written, Temporary is passed even for a persistent event, since the file had no
    // insert here to compare with.
    id = databases_.last_insert_id_checked(to_file ? lifetime : EventLifetime::Temporary);
    hold(id);
    return store_parameters(id, parameters, lifetime);
}

// Rewrites the alarm's row under its existing id. The session ids, both domains and the time
// received are not passed to the statement; the eleven values that are must be bound in this
// order, with the id as the twelfth.
ResultPair OrvixSqliteLogger::update_alarm_row(EventLifetime lifetime, int64_t id, EventRow const& row,
                                               ConstValueRef parameters, bool replace_parameters) {
    StatementLock const lock(memory_statements_, persistent_statements_, !is_temporary(lifetime));
    hold(id);
    for (EventStatements* set : {&memory_statements_, &persistent_statements_}) {
        if (set == &persistent_statements_ && !writes_file(lifetime)) break;
        SqliteStatement& update = set->update_alarm;
        update.reset();
        bind_int(update, row.payload_type);
        bind_int(update, row.severity);
        bind_text(update, row.event_name);
        bind_text(update, row.payload_name);
        bind_int64(update, row.time_raised);
        bind_optional(update, row.time_cleared);
        bind_optional(update, row.time_confirmed);
        bind_optional(update, row.confirmation_state);
        bind_optional(update, row.alarm_state);
        bind_optional(update, row.active);
        bind_optional(update, row.alarm_id);
        bind_int64(update, id);
        ResultPair updated = execute_statement(update);
        if (updated != ErrorValue::SUCCESS) return updated;
    }
    // Unchanged parameters keep their rows, which spares a delete and a new insert for each
    // member.
    if (!replace_parameters) return ResultPair();
    ResultPair deleted = delete_parameters(id, lifetime);
    if (deleted != ErrorValue::SUCCESS) return deleted;
    return store_parameters(id, parameters, lifetime);
}

// Writes one row for each member, first to memory and then to the file. It locks nothing itself:
// insert_event_row and update_alarm_row call it while holding the mutexes. No valid id or no
// container means success without rows.
ResultPair OrvixSqliteLogger::store_parameters(int64_t id, ConstValueRef parameters, EventLifetime lifetime) {
    if (id <= 0 || !is_container(parameters)) return ResultPair();
    ConstObjectView const members = parameters.get_object();
    for (EventStatements* set : {&memory_statements_, &persistent_statements_}) {
        if (set == &persistent_statements_ && !writes_file(lifetime)) break;
        SqliteStatement& insert = set->insert_parameter;
        // Starts again for each database, so a member has the same position in both; the first is
        // 1.
        int32_t position = 0;
        for (auto it = members.begin(); it != members.end(); ++it) {
            ConstValueRef const value = *it;
            insert.reset();
            bind_int64(insert, id);
            bind_int(insert, ++position);
            insert << it.name();
            bind_int(insert, static_cast<int32_t>(value.type()));
            insert.bind_value(it.name(), value);
            ResultPair stored = execute_statement(insert);
            if (stored != ErrorValue::SUCCESS) return stored;
        }
    }
    return ResultPair();
}

// Relies on the caller's locks, as store_parameters does. The file is touched only after memory
// succeeded.
ResultPair OrvixSqliteLogger::delete_parameters(int64_t id, EventLifetime lifetime) {
    ResultPair deleted = execute_with_id(memory_statements_.delete_parameters, id);
    if (deleted != ErrorValue::SUCCESS || !writes_file(lifetime)) return deleted;
    return execute_with_id(persistent_statements_.delete_parameters, id);
}

// Replaces the error of the failed statement with a text that tells which database failed.
ResultPair OrvixSqliteLogger::clear_pending_change(int64_t id, EventLifetime lifetime) {
    StatementLock const lock(memory_statements_, persistent_statements_, !is_temporary(lifetime));
    if (execute_with_id(memory_statements_.clear_pending_change, id) != ErrorValue::SUCCESS) {
        return ResultPair(ErrorValue::DATABASE, kMemoryPendingFailed);
    }
    if (!writes_file(lifetime)) return ResultPair();
    if (execute_with_id(persistent_statements_.clear_pending_change, id) != ErrorValue::SUCCESS) {
        return ResultPair(ErrorValue::DATABASE, kPersistentPendingFailed);
    }
    return ResultPair();
}

// Locks for this one text, so store_event must call it with no statement lock held.
ResultPair OrvixSqliteLogger::store_localization(std::string const& locale, int64_t id, std::string const& text,
                                                 EventLifetime lifetime) {
    StatementLock const lock(memory_statements_, persistent_statements_, !is_temporary(lifetime));
    // Shared by both databases so that id, locale and text are bound in the same order in each.
    auto run = [&](SqliteStatement& insert) {
        insert.reset();
        bind_int64(insert, id);
        insert << locale << text;
        return execute_statement(insert);
    };
    if (run(memory_statements_.insert_localization) != ErrorValue::SUCCESS) {
        return ResultPair(ErrorValue::DATABASE, kMemoryLocalizationFailed);
    }
    hold(id);
    if (!writes_file(lifetime)) return ResultPair();
    if (run(persistent_statements_.insert_localization) != ErrorValue::SUCCESS) {
        return ResultPair(ErrorValue::DATABASE, kPersistentLocalizationFailed);
    }
    return ResultPair();
}

// Runs inside the caller's pair transaction: the texts of every stored event that lacks `locale`.
ResultPair OrvixSqliteLogger::localize_stored_events(std::string const& locale) {
    StatementLock const lock(memory_statements_, persistent_statements_, true);
    struct Item {
        std::string text;
        EventLifetime lifetime;
    };
    // Texts are collected first and inserted after the query has ended. Inserting while it steps
    // would change the very rows it selects by.
    std::map<int32_t, Item> texts;
    // Stored events are localized with the extension's own context, not that of a caller.
    Context localized(extension_context_);
    localized.session().set_locale(locale.c_str());
    SqliteStatement& query = memory_statements_.select_unlocalized;
    query.reset();
    query << locale;
    ResultPair read = read_event_rows(query, [&](Event& event, std::string const&, int32_t id, EventLifetime lifetime) {
        ValueRef payload = event.payload();
        String text;
        if (payload.type() == ValueType::Message) {
            // The event was rebuilt from its row for this call, so it can be localized in place
            // without the copy collect_localizations makes.
            MessageView message = payload.get_message();
            text = host_->try_localize(localized, &message);
        } else if (payload.type() == ValueType::Alarm) {
            AlarmView alarm = payload.get_alarm();
            text = host_->try_localize(localized, &alarm);
        } else {
            return ResultPair(ErrorValue::INVALID_TYPE,
                              kUnlocalizableType + std::to_string(static_cast<int32_t>(payload.type())));
        }
        texts[id] = Item{text.name(), lifetime};
        return ResultPair();
    });
    // Ends the query on success and failure alike, before the inserts start.
    query.reset();
    if (read != ErrorValue::SUCCESS) return read;
    for (auto const& [id, item] : texts) {
        // An event without a text gets no row, so it still lacks this locale afterwards.
        if (item.text.empty()) continue;
        hold(id);
        for (EventStatements* set : {&memory_statements_, &persistent_statements_}) {
            // Decided for each event, because one run can hold both temporary and persistent ones.
            if (set == &persistent_statements_ && !writes_file(item.lifetime)) break;
            SqliteStatement& insert = set->insert_localization;
            insert.reset();
            bind_int64(insert, id);
            insert << locale << item.text;
            if (execute_statement(insert) != ErrorValue::SUCCESS) {
                return ResultPair(ErrorValue::DATABASE, kLocalizationsFailed);
            }
        }
    }
    // Recorded only after all inserts succeeded; a failure returns earlier and leaves the locale
    // out.
    localized_locales_.insert(locale);
    return ResultPair();
}

}  // namespace OrvixSrv::SqliteLogger
