#pragma once

// The figures of the logger's Diagnostics command: both databases' sizes and their counts of completely
// written events (`pendingChange` 0) by payload type, in total and per payload domain. Each database has its
// own three statements under their own mutex, not under the pair mutex, so a count may overlap a store in
// progress and skips its rows through `pendingChange`. The two databases are counted one after the other,
// not as one snapshot.

#include <mutex>

#include "Helper/sqlite_statement.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

struct DiagnosticsStatements {
    void prepare(SqliteDatabase& database);
    void finalize_all();

    // "databaseSize", "numEventsWithMessagePayload", "numEventsWithAlarmPayload" and "numEvents" of this
    // database, inserted or updated in `target` (made a Struct when Null).
    ErrorValue count_all(ValueRef target);
    // One Struct member per domain, in byte order, with the three counts of `count_all`.
    ErrorValue count_per_domain(ValueRef target);

    std::mutex mutex;
    SqliteStatement count_by_payload_type;
    SqliteStatement count_by_domain;
    SqliteStatement database_size;
};

class LoggerDiagnostics {
public:
    // After the schema exists: the in-memory connection, then the persistent one.
    void prepare(SqliteDatabase& memory, SqliteDatabase& persistent);
    void finalize_all();

    // The command's "allDomains": the in-memory figures with the persistent ones under their own names.
    ErrorValue all_domains(ValueRef target);
    // The command's "perDomain" (a Map): the domains of the in-memory database, each with its persistent
    // counts beside; a domain with rows only in the persistent database does not appear.
    ErrorValue per_domain(ValueRef target);

private:
    DiagnosticsStatements memory_;
    DiagnosticsStatements persistent_;
};

}  // namespace OrvixSrv::SqliteLogger
