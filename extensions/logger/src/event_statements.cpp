/*
 * Holds the prepared SQL for the event tables and turns result rows back into events and alarms.
 * EventStatements::prepare compiles the statements under the mutex and finalize_all releases them.
 * find_stored_alarm compares an incoming alarm's parameters with a stored row, and read_event_rows
 * rebuilds events from joined rows and hands them to a callback. Both read columns strictly from
 * left to right, so the order of reads has to follow the order of the selected columns.
 */
#include "logger/event_statements.h"

#include <sqlite3.h>

#include "logger/database_pair.h"

namespace OrvixSrv::SqliteLogger {
namespace {

std::string const kAlarm = std::to_string(kAlarmPayloadType);

// The value is read as unsigned and cast back. The bit pattern survives the round trip, so a
// stored -1 comes out as -1.
int64_t read_int64(SqliteStatement& statement) {
    uint64_t value = 0;
    statement >> value;
    return static_cast<int64_t>(value);
}

int32_t read_int32(SqliteStatement& statement) {
    int32_t value = 0;
    statement >> value;
    return value;
}

std::string read_text(SqliteStatement& statement) {
    std::string value;
    statement >> value;
    return value;
}

// Looks at the column by index and does not move the reading position. Call it before the column
// is read, because SQLite leaves the reported type undefined once a value has been converted.
bool column_is_null(SqliteStatement const& statement, int column) {
    return sqlite3_column_type(statement.handle(), column) == SQLITE_NULL;
}

}  // namespace

void EventStatements::prepare(SqliteDatabase& database) {
    std::lock_guard<std::mutex> const lock(mutex);
    select_state_variable.prepare(database, "SELECT value FROM state_variables WHERE name = ?");
    // The extension session id tells whether the oldest row has the lifetime of the event that replaces it.
    select_oldest_event.prepare(
        database,
        "SELECT id, extensionSessionId FROM event_with_msg_or_alarm_as_payload ORDER BY timeReceived ASC LIMIT 1");
    // LIMIT 1 sits in the inner select, so it picks one alarm and not one parameter. The LEFT JOIN
    // then gives a row per parameter, or a single row with NULL parameter columns when the alarm
    // has none. An alarm stored with an empty session id matches too.
    select_stored_alarm.prepare(
        database,
        "SELECT tmp.id, msg_or_alarm_parameter.name, msg_or_alarm_parameter.type, msg_or_alarm_parameter.data FROM "
        "(SELECT id FROM event_with_msg_or_alarm_as_payload WHERE payloadType = " +
            kAlarm +
            " AND domain = ? AND alarmId = ? AND (extensionSessionId = ? OR extensionSessionId = '') LIMIT 1) as tmp "
            "LEFT JOIN msg_or_alarm_parameter ON tmp.id = msg_or_alarm_parameter.id");
    // The update and insert statements below write rows with pendingChange = 1, and the list query
    // takes only rows with 0. A written event therefore stays out of lists until this statement
    // has run for its id.
    clear_pending_change.prepare(database,
                                 "UPDATE event_with_msg_or_alarm_as_payload SET pendingChange = 0 WHERE id = ?");
    delete_alarm.prepare(database, "DELETE FROM event_with_msg_or_alarm_as_payload WHERE payloadType = " + kAlarm +
                                       " AND extensionSessionId = ? AND domain = ? AND alarmId = ?");
    // A message has no id like an alarm's, so it is found by the values that describe it. The test
    // is <> alarm because read_event_rows treats payload types 0 and 1 as messages as well.
    delete_message.prepare(database, "DELETE FROM event_with_msg_or_alarm_as_payload WHERE payloadType <> " + kAlarm +
                                         " AND extensionSessionId = ? AND domain = ? AND timeRaised = ? AND severity = "
                                         "? AND payloadName = ? AND eventName = ?");
    delete_parameters.prepare(database, "DELETE FROM msg_or_alarm_parameter WHERE id = ?");
    insert_parameter.prepare(
        database, "INSERT INTO msg_or_alarm_parameter (id, position, name, type, data) VALUES (?, ?, ?, ?, ?)");
    delete_localizations.prepare(database, "DELETE FROM event_name_localizations WHERE id = ?");
    insert_localization.prepare(database,
                                "INSERT OR REPLACE INTO event_name_localizations (id, locale, data) VALUES (?, ?, ?)");
    // Finds the events that have no text in the given locale. The empty localizedName stands in
    // for the column that the list query gets from its join.
    select_unlocalized.prepare(
        database, with_parameters_join("SELECT *, '' AS localizedName FROM event_with_msg_or_alarm_as_payload WHERE "
                                       "(SELECT COUNT(*) FROM event_name_localizations WHERE "
                                       "event_name_localizations.id = event_with_msg_or_alarm_as_payload.id AND locale "
                                       "= ?) = 0",
                                       ""));
    // The row keeps its session, domains and timeReceived, so an updated alarm does not become
    // younger for select_oldest_event. The row id is bound last, after eleven values.
    update_alarm.prepare(
        database, "UPDATE event_with_msg_or_alarm_as_payload SET pendingChange = 1, payloadType = ?, severity = "
                  "?, eventName = ?, payloadName = ?, timeRaised = ?, alarmTimeCleared = ?, alarmTimeConfirmed = "
                  "?, alarmConfirmationState = ?, alarmState = ?, isActive = ?, alarmId = ? WHERE id = ?");
    overwrite_event.prepare(
        database,
        "UPDATE event_with_msg_or_alarm_as_payload SET pendingChange = 1, extensionSessionId = ?, payloadType = ?, "
        "severity = ?, eventName = ?, payloadName = ?, sessionid = ?, eventDomain = ?, domain = ?, timeRaised = ?, "
        "timeReceived = ?, alarmTimeCleared = ?, alarmTimeConfirmed = ?, alarmConfirmationState = ?, alarmState = ?, "
        "isActive = ?, alarmId = ?WHERE id = ?");
    // Takes the same sixteen values in the same order as overwrite_event, which has the row id
    // after them; insert_event_with_id has it in front. A new column has to be added at the same
    // place in all three.
    insert_event.prepare(
        database,
        "INSERT INTO event_with_msg_or_alarm_as_payload (pendingChange, extensionSessionId, payloadType, severity, "
        "eventName, payloadName, sessionid, eventDomain, domain, timeRaised, timeReceived, alarmTimeCleared, "
        "alarmTimeConfirmed, alarmConfirmationState, alarmState, isActive, alarmId) VALUES (1, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert_event_with_id.prepare(
        database,
        "INSERT INTO event_with_msg_or_alarm_as_payload (id, pendingChange, extensionSessionId, payloadType, "
        "severity, eventName, payloadName, sessionid, eventDomain, domain, timeRaised, timeReceived, "
        "alarmTimeCleared, alarmTimeConfirmed, alarmConfirmationState, alarmState, isActive, alarmId) VALUES (?, 1, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    delete_all_events.prepare(database, "DELETE FROM event_with_msg_or_alarm_as_payload");
    delete_all_localizations.prepare(database, "DELETE FROM event_name_localizations");
    delete_event.prepare(database, "DELETE FROM event_with_msg_or_alarm_as_payload WHERE id = ?");
}

// A statement added to prepare belongs in this list too, as sqlite3_close refuses to close a
// connection that still has unfinalized statements.
void EventStatements::finalize_all() {
    for (SqliteStatement* statement :
         {&select_state_variable, &select_oldest_event, &select_stored_alarm, &clear_pending_change, &delete_alarm,
          &delete_message, &delete_parameters, &insert_parameter, &delete_localizations, &insert_localization,
          &select_unlocalized, &update_alarm, &overwrite_event, &insert_event, &insert_event_with_id,
          &delete_all_events, &delete_all_localizations, &delete_event}) {
        statement->finalize();
    }
}

// Looks up the alarm by domain, id and session, rebuilds its stored parameters and compares them
// with the given ones. Stored {a: 1} against {a: 1} gives kStoredAlarmEqual, against {a: 2}
// kStoredAlarmChanged. With no stored row, match.kind keeps its initial value; a database error is
// returned in match.result.
StoredAlarmMatch find_stored_alarm(EventStatements& statements, std::string const& domain, ConstAlarmView alarm,
                                   std::string const& extension_session_id, ConstValueRef parameters) {
    SqliteStatement& query = statements.select_stored_alarm;
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    query.reset();
    query << domain;
    check_bind(query, query.bind(alarm.id()));
    query << extension_session_id;
    StoredAlarmMatch match;
    if (!query.step()) {
        if (query.last_result() != SQLITE_DONE) match.result = database_error(query);
        query.reset();
        return match;
    }
    Value stored;
    // The container takes the type of the incoming parameters, so that a struct is compared with a
    // struct and not with a map.
    stored.set_type(parameters.type() == ValueType::Struct ? ValueType::Struct : ValueType::Map);
    do {
        match.id = static_cast<int32_t>(read_int64(query));
        // A NULL name is the join's row for an alarm without parameters; the id is already taken
        // from it.
        if (column_is_null(query, 1)) continue;
        std::string const name = read_text(query);
        int32_t const type = read_int32(query);
        Value member;
        read_parameter_value(query, type, member);
        if (!name.empty()) stored.ensure_object().insert(name, std::move(member));
    } while (query.step());
    if (query.last_result() != SQLITE_DONE) {
        match.result = database_error(query);
    } else {
        bool const container = parameters.type() == ValueType::Map || parameters.type() == ValueType::Struct;
        // Incoming parameters that are neither map nor struct count as equal only when nothing is
        // stored.
        bool const equal = container ? stored == Value(parameters) : stored.size() == 0;
        match.kind = equal ? kStoredAlarmEqual : kStoredAlarmChanged;
    }
    query.reset();
    return match;
}

// The stored type number is cast straight to ValueType, so renumbering that enum would change how
// existing rows are read.
void read_parameter_value(SqliteStatement& statement, int32_t type, ValueRef target) {
    statement.read_column_as(target, static_cast<ValueType>(type));
}

// Expects the rows of one event next to each other, one row per parameter, and calls back when the
// id changes. Rows with the ids 7, 7, 9 give event 7 on reading the third row and event 9 after
// the loop. An id of -1 means that no event has been started. A callback result other than SUCCESS
// ends the reading and is returned.
ResultPair read_event_rows(SqliteStatement& statement, EventCallback const& callback) {
    Event event;
    int32_t current_id = -1;
    std::string localized;
    EventLifetime lifetime = EventLifetime::Persistent;
    while (statement.step()) {
        int32_t const id = static_cast<int32_t>(read_int64(statement));
        std::string const extension_session_id = read_text(statement);
        std::string row_localized = read_text(statement);
        int32_t const payload_type = read_int32(statement);
        int32_t const severity = read_int32(statement);
        std::string const event_name = read_text(statement);
        std::string const payload_name = read_text(statement);
        std::string const event_domain = read_text(statement);
        std::string const domain = read_text(statement);
        Timestamp const raised(read_int64(statement));
        Timestamp const received(read_int64(statement));
        Timestamp const cleared(read_int64(statement));
        Timestamp const confirmed(read_int64(statement));
        int32_t const confirmation_state = read_int32(statement);
        int32_t const alarm_state = read_int32(statement);
        bool const active = read_int64(statement) != 0;
        int32_t const alarm_id = read_int32(statement);

        bool const new_event = id != current_id;
        if (new_event) {
            if (current_id != -1) {
                ResultPair answered = callback(event, localized, current_id, lifetime);
                if (answered != ErrorValue::SUCCESS) return answered;
            }
            event = Event();
            event.set_name(event_name.c_str());
            event.set_time_received(received);
            event.set_domain(event_domain.c_str());
            if (payload_type == kAlarmPayloadType) {
                // The payload has to hold an alarm or a message before get_alarm or get_message
                // below can give a view of it.
                event.set_payload(Value(static_cast<ConstAlarmView>(Alarm())));
            } else {
                event.set_payload(Value(static_cast<ConstMessageView>(Message())));
            }
            current_id = id;
            localized = std::move(row_localized);
            // An empty session id marks an event that outlives its extension session.
            lifetime = extension_session_id.empty() ? EventLifetime::Persistent : EventLifetime::Temporary;
        }
        ValueRef payload = event.payload();
        ValueRef parameters;
        if (payload_type == 0 || payload_type == 1 || payload_type == kMessagePayloadType) {
            MessageView message = payload.get_message();
            if (new_event) {
                message.set_severity(static_cast<Severity>(severity));
                message.set_domain(domain.c_str());
                // With payload types 0 and 1 the message takes its name from the event and its
                // raise time from the time of receipt.
                bool const named = payload_type == kMessagePayloadType;
                message.set_name(named ? payload_name.c_str() : event_name.c_str());
                message.set_time_raised(named ? raised : received);
            }
            parameters = message.parameters();
        } else if (payload_type == kAlarmPayloadType) {
            AlarmView alarm = payload.get_alarm();
            if (new_event) {
                alarm.set_time_raised(raised);
                alarm.set_severity(static_cast<Severity>(severity));
                alarm.set_name(payload_name.c_str());
                alarm.set_domain(domain.c_str());
                alarm.set_id(alarm_id);
                alarm.set_time_cleared(cleared);
                alarm.set_time_confirmed(confirmed);
                alarm.set_confirmation_state(static_cast<AlarmConfirmationState>(confirmation_state));
                if (alarm.alarm_state() != static_cast<AlarmState>(alarm_state)) {
                    alarm.set_alarm_state(static_cast<AlarmState>(alarm_state));
                }
                if (alarm.is_active() != active) alarm.set_active(active);
            }
            parameters = alarm.parameters();
        } else {
            // With another payload type the event is still delivered, with an empty message as its
            // payload.
            continue;
        }
        // Seventeen columns, 0 to 16, are read above, so 17 is the parameter name. It is NULL for
        // an event without parameters.
        if (column_is_null(statement, 17)) continue;
        std::string const name = read_text(statement);
        int32_t const type = read_int32(statement);
        if (name.empty()) continue;
        auto member = parameters.ensure_object().insert(name, Value());
        read_parameter_value(statement, type, *member);
    }
    // After a failed step the event gathered last is not delivered, as its parameters may be
    // incomplete.
    if (statement.last_result() != SQLITE_DONE) return database_error(statement);
    if (current_id != -1) return callback(event, localized, current_id, lifetime);
    return ResultPair();
}

}  // namespace OrvixSrv::SqliteLogger
