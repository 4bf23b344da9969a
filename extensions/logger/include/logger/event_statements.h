#pragma once

// The prepared statements of one database, the search for a stored alarm, and the reader that folds the
// rows of an event query back into events.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Helper/sqlite_statement.h"
#include "OrvixSrvExt.h"
#include "logger/logger_schema.h"

namespace OrvixSrv::SqliteLogger {

inline constexpr int32_t kAlarmPayloadType = 2;
inline constexpr int32_t kMessagePayloadType = 3;

struct EventStatements {
    void prepare(SqliteDatabase& database);
    // The caller holds the mutex.
    void finalize_all();

    std::mutex mutex;
    SqliteStatement select_state_variable;
    SqliteStatement select_oldest_event;
    SqliteStatement select_stored_alarm;
    SqliteStatement clear_pending_change;
    SqliteStatement delete_alarm;
    SqliteStatement delete_message;
    SqliteStatement delete_parameters;
    SqliteStatement insert_parameter;
    SqliteStatement delete_localizations;
    SqliteStatement insert_localization;
    SqliteStatement select_unlocalized;
    SqliteStatement update_alarm;
    SqliteStatement overwrite_event;
    SqliteStatement insert_event;
    SqliteStatement insert_event_with_id;
    SqliteStatement delete_all_events;
    SqliteStatement delete_all_localizations;
    // Deletes the oldest row when it cannot be overwritten in place (it has the other lifetime).
    SqliteStatement delete_event;
};

// The match kinds of `find_stored_alarm`.
inline constexpr int32_t kNoStoredAlarm = 0;
inline constexpr int32_t kStoredAlarmEqual = 2;
inline constexpr int32_t kStoredAlarmChanged = 3;

struct StoredAlarmMatch {
    ResultPair result;
    int32_t kind = kNoStoredAlarm;
    int32_t id = 0;
};

// On the in-memory set, with its mutex held by the caller.
StoredAlarmMatch find_stored_alarm(EventStatements& statements, std::string const& domain, ConstAlarmView alarm,
                                   std::string const& extension_session_id, ConstValueRef parameters);

using EventCallback =
    std::function<ResultPair(Event& event, std::string const& localized, int32_t id, EventLifetime lifetime)>;
// Steps the statement to its end and calls the callback once per run of rows with the same id.
ResultPair read_event_rows(SqliteStatement& statement, EventCallback const& callback);
void read_parameter_value(SqliteStatement& statement, int32_t type, ValueRef target);

}  // namespace OrvixSrv::SqliteLogger
