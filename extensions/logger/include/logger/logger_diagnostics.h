#pragma once

// The figures of the logger's Diagnostics command: both databases' sizes and their counts of completely
// written events (`pendingChange` 0) by payload type, in total and per payload domain. Each database has its
// own three statements under their own mutex, not under the pair mutex, so a count may overlap a store in
// progress and skips its rows through `pendingChange`. The two databases are counted one after the other,
// not as one snapshot. Beside the counts stand the writer's figures: the events it holds back while the
// databases take no writes, the events it dropped, and the last error a write ended with.

#include <cstdint>
#include <mutex>
#include <string>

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

// What the writer could not store: "numUnwrittenEvents" (rows in memory that wait for the file), "numDroppedEvents"
// (lost for good since the start) and "lastWriteError" ("" until a write fails; kept after recovery).
struct WriteFigures {
    uint64_t unwritten = 0;
    uint64_t dropped = 0;
    std::string last_error;
};

class LoggerDiagnostics {
public:
    // After the schema exists: the in-memory connection, then the persistent one.
    void prepare(SqliteDatabase& memory, SqliteDatabase& persistent);
    void finalize_all();

    // The command's "allDomains": the in-memory figures with the persistent ones under their own names,
    // then the writer's figures, which are there even when counting failed.
    ErrorValue all_domains(ValueRef target);
    // The command's "perDomain" (a Map): the domains of the in-memory database, each with its persistent
    // counts beside; a domain with rows only in the persistent database does not appear.
    ErrorValue per_domain(ValueRef target);

    // Written by the writer thread after each attempt.
    void set_write_figures(WriteFigures figures);
    WriteFigures write_figures() const;

private:
    DiagnosticsStatements memory_;
    DiagnosticsStatements persistent_;
    mutable std::mutex write_figures_mutex_;
    WriteFigures write_figures_;  // guarded by write_figures_mutex_
};

}  // namespace OrvixSrv::SqliteLogger
