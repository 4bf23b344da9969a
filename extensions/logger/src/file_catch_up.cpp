#include "logger/file_catch_up.h"

#include <sqlite3.h>

#include <string>

#include "logger/database_pair.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr char kEventTable[] = "event_with_msg_or_alarm_as_payload";
constexpr char kParameterTable[] = "msg_or_alarm_parameter";
constexpr char kLocalizationTable[] = "event_name_localizations";
// A temporary event never reaches the file; its id in the file (a persistent event it replaced) only goes.
constexpr char kSelectPersistentEvent[] =
    "SELECT * FROM event_with_msg_or_alarm_as_payload WHERE id = ? AND extensionSessionId = ''";
constexpr char kSelectParameters[] = "SELECT * FROM msg_or_alarm_parameter WHERE id = ?";
constexpr char kSelectLocalizations[] = "SELECT * FROM event_name_localizations WHERE id = ?";
constexpr char kDeleteEvent[] = "DELETE FROM event_with_msg_or_alarm_as_payload WHERE id = ?";

// "INSERT INTO <table> (a, b) VALUES (?, ?)" with the columns the query yields, in its order.
std::string insert_text(SqliteStatement const& query, char const* table) {
    std::string names;
    std::string places;
    for (int column = 0; column < query.column_count(); ++column) {
        if (column > 0) {
            names += ", ";
            places += ", ";
        }
        names += sqlite3_column_name(query.handle(), column);
        places += "?";
    }
    return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + places + ")";
}

}  // namespace

void FileCatchUp::TableCopy::prepare(SqliteDatabase& memory, SqliteDatabase& persistent, char const* select_sql,
                                     char const* table) {
    select.prepare(memory, select_sql);
    // A query that did not prepare has no columns; its insert fails to prepare too, and the first copy says so.
    insert.prepare(persistent, insert_text(select, table));
}

void FileCatchUp::TableCopy::finalize() {
    select.finalize();
    insert.finalize();
}

ResultPair FileCatchUp::TableCopy::copy(int64_t id, int& rows) {
    rows = 0;
    select.reset();
    check_bind(select, select.bind(id));
    ResultPair result;
    while (result == ErrorValue::SUCCESS && select.step()) {
        ++rows;
        insert.reset();
        // Each value goes over as SQLite holds it, its type with it. The wrapper's binders are never used on
        // this statement, so its reset has no binding of its own to clear, and every column is bound anew.
        for (int column = 0; column < select.column_count(); ++column) {
            check_bind(insert,
                       sqlite3_bind_value(insert.handle(), column + 1, sqlite3_column_value(select.handle(), column)));
        }
        result = execute_statement(insert);
    }
    if (result == ErrorValue::SUCCESS && select.last_result() != SQLITE_DONE) result = database_error(select);
    select.reset();
    return result;
}

void FileCatchUp::prepare(SqliteDatabase& memory, SqliteDatabase& persistent) {
    delete_row_.prepare(persistent, kDeleteEvent);
    events_.prepare(memory, persistent, kSelectPersistentEvent, kEventTable);
    parameters_.prepare(memory, persistent, kSelectParameters, kParameterTable);
    localizations_.prepare(memory, persistent, kSelectLocalizations, kLocalizationTable);
}

void FileCatchUp::finalize_all() {
    delete_row_.finalize();
    events_.finalize();
    parameters_.finalize();
    localizations_.finalize();
}

ResultPair FileCatchUp::copy(int64_t id) {
    delete_row_.reset();
    check_bind(delete_row_, delete_row_.bind(id));
    ResultPair result = execute_statement(delete_row_);
    if (result != ErrorValue::SUCCESS) return result;
    int rows = 0;
    result = events_.copy(id, rows);
    // The children only with their event: their foreign key needs it.
    if (result != ErrorValue::SUCCESS || rows == 0) return result;
    result = parameters_.copy(id, rows);
    if (result != ErrorValue::SUCCESS) return result;
    return localizations_.copy(id, rows);
}

}  // namespace OrvixSrv::SqliteLogger
