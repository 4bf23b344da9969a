#pragma once

// The result check of the storage's database calls.

#include <sqlite3.h>

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "sqlite_storage.h"

namespace OrvixSrv {

// A step that did not answer SQLITE_OK fails the whole operation with the database's message.
inline void check(SqliteDatabase const& database, SqliteStatement const& statement, int code) {
    if (code != SQLITE_OK) throw InvalidArgumentException(database, statement, code);
}

}  // namespace OrvixSrv
