#pragma once

// Brings the file up to the in-memory database for one row id: the rows that were written to memory alone
// while the file took no writes (`UnwrittenEvents`). The file's row of that id goes, with its parameters
// and texts (the foreign keys cascade); when memory holds a persistent event under the id, that row, its
// parameters and its texts are copied over as memory holds them, value by value with their SQLite types.
// So the file ends up as memory is, however often the row changed meanwhile, and a row copied again is
// never there twice.

#include <cstdint>

#include "Helper/sqlite_statement.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

class FileCatchUp {
public:
    // After the schema exists on both connections.
    void prepare(SqliteDatabase& memory, SqliteDatabase& persistent);
    void finalize_all();

    // Inside a begun pair transaction (the pair's mutex held): SUCCESS, or DATABASE with SQLite's text.
    ResultPair copy(int64_t id);

private:
    // One table's rows of an id: read from memory, inserted into the file under the same column names.
    struct TableCopy {
        void prepare(SqliteDatabase& memory, SqliteDatabase& persistent, char const* select_sql, char const* table);
        void finalize();
        // `rows` the number copied.
        ResultPair copy(int64_t id, int& rows);

        SqliteStatement select;
        SqliteStatement insert;
    };

    SqliteStatement delete_row_;
    TableCopy events_;
    TableCopy parameters_;
    TableCopy localizations_;
};

}  // namespace OrvixSrv::SqliteLogger
