// The texts of the logger's tables: the statements that create them and the join that gives one row per
// stored parameter of each listed event.

#include "logger/logger_schema.h"

#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {

// Gives one statement per index and an empty text for an index outside the range. The order
// matters: tables come before the indexes, rows and triggers that use them. Each statement can be
// run again on an existing database, but IF NOT EXISTS leaves an existing table as it is, so a
// changed column here reaches new databases only. `n` is inserted as the length of the name
// columns.
std::string schema_statement(int index, std::string const& n) {
    switch (index) {
    case 0:
        return "CREATE TABLE IF NOT EXISTS event_with_msg_or_alarm_as_payload (id INTEGER PRIMARY KEY "
               "AUTOINCREMENT NOT NULL, pendingChange INTEGER NOT NULL, extensionSessionId CHAR(37), eventDomain "
               "CHAR(255), domain CHAR(255), payloadType INTEGER NOT NULL, severity INTEGER NOT NULL, eventName "
               "CHAR(" +
               n + ") NOT NULL, payloadName CHAR(" + n +
               ") NOT NULL, sessionid CHAR(255), timeRaised INTEGER NOT NULL, timeReceived INTEGER NOT NULL, "
               "alarmTimeCleared INTEGER, alarmTimeConfirmed INTEGER, alarmConfirmationState INTEGER, alarmState "
               "INTEGER, isActive INTEGER, alarmId INTEGER)";
    case 1:
        return "CREATE TABLE IF NOT EXISTS msg_or_alarm_parameter (id INTEGER NOT NULL, position INTEGER NOT NULL, "
               "name CHAR(255), type INTEGER, data CHAR(1024), FOREIGN KEY (id) REFERENCES "
               "event_with_msg_or_alarm_as_payload (id) ON DELETE CASCADE)";
    // In SQLite the cascade works only on a connection with foreign keys enabled; without that,
    // deleting an event leaves these rows behind.
    case 2:
        return "CREATE TABLE IF NOT EXISTS event_name_localizations (id INTEGER NOT NULL, locale CHAR(8), data CHAR(" +
               n + "), FOREIGN KEY (id) REFERENCES event_with_msg_or_alarm_as_payload (id) ON DELETE CASCADE)";
    case 3:
        return "CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, sessionid "
               "CHAR(255) NOT NULL, user CHAR(255), action INTEGER NOT NULL, updated INTEGER NOT NULL)";
    case 4:
        return "CREATE UNIQUE INDEX IF NOT EXISTS event_name_localizations_unique ON event_name_localizations(id, "
               "locale)";
    case 5: return "CREATE INDEX IF NOT EXISTS sessions_updated_index ON sessions (updated)";
    case 6:
        return "CREATE INDEX IF NOT EXISTS time_received_index ON event_with_msg_or_alarm_as_payload (timeReceived)";
    // Besides keeping a position unique within its event, this index serves the join on the
    // event's ID, which is its first column.
    case 7: return "CREATE UNIQUE INDEX IF NOT EXISTS parameter_unique ON msg_or_alarm_parameter (id, position)";
    case 8: return "DROP INDEX IF EXISTS parameter_index";
    case 9:
        return "CREATE TABLE IF NOT EXISTS state_variables (name CHAR(255) UNIQUE NOT NULL, value INTEGER NOT NULL)";
    // The UNIQUE name makes this a no-op when the row exists, so a reopened database keeps its
    // count.
    case 10: return "INSERT OR IGNORE INTO state_variables (name, value) VALUES ('current_log_entry', 0)";
    case 11: return "DROP TRIGGER IF EXISTS ext_session_changes_count_add";
    case 12: return "DROP TRIGGER IF EXISTS ext_session_changes_count_del";
    case 13: return "DELETE FROM state_variables WHERE name = 'current_ext_session_changes_entry'";
    // An existing version entry is likewise kept, so this statement does not raise the version of
    // an older database.
    case 14:
        return "INSERT OR IGNORE INTO state_variables (name, value) VALUES ('current_db_schema_version', " +
               std::to_string(kSchemaVersion) + ")";
    // Together with the delete trigger this keeps a running row count: from 0, three inserts and
    // one delete leave 2.
    case 15:
        return "CREATE TRIGGER IF NOT EXISTS log_count_add AFTER INSERT ON event_with_msg_or_alarm_as_payload FOR "
               "EACH ROW BEGIN UPDATE state_variables SET value = value + 1 WHERE name = 'current_log_entry'; END";
    case 16:
        return "CREATE TRIGGER IF NOT EXISTS log_count_del AFTER DELETE ON event_with_msg_or_alarm_as_payload FOR "
               "EACH ROW BEGIN UPDATE state_variables SET value = value - 1 WHERE name = 'current_log_entry'; END";
    default: return {};
    }
}

// `inner` has to supply every `tmp` column named here, including `localizedName`. An event with
// three parameters gives three rows with the same event columns; the LEFT JOIN keeps an event
// without parameters as one row with NULL parameter columns. A limit on events therefore belongs
// in `inner`, since in `trailing` it would count joined rows.
std::string with_parameters_join(std::string const& inner, std::string const& trailing) {
    std::string sql =
        "SELECT tmp.id, tmp.extensionSessionId, tmp.localizedName, tmp.payloadType, tmp.severity, tmp.eventName, "
        "tmp.payloadName, tmp.eventDomain, tmp.domain, tmp.timeRaised, tmp.timeReceived, tmp.alarmTimeCleared, "
        "tmp.alarmTimeConfirmed, tmp.alarmConfirmationState, tmp.alarmState, tmp.isActive, tmp.alarmId, "
        "msg_or_alarm_parameter.name, msg_or_alarm_parameter.type, msg_or_alarm_parameter.data FROM (" +
        inner + ") tmp LEFT JOIN msg_or_alarm_parameter ON tmp.id = msg_or_alarm_parameter.id";
    // The order of the joined rows is guaranteed only by an ORDER BY in `trailing`, not by one
    // inside `inner`.
    if (!trailing.empty()) sql += " " + trailing;
    return sql;
}

}  // namespace OrvixSrv::SqliteLogger
