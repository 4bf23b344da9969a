#pragma once

// The logger's two databases: the persistent file "logger.db" in the working directory and the in-memory
// copy that every query reads. A persistent event lies in both under one row id, a temporary one only in
// memory. Every writing unit of work holds the pair's mutex through a `PairTransaction`.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::SqliteLogger {

// A file the start did not keep as the log, and a new log began: where it was, where it is kept and why
// (SQLite's text for a file it cannot read, or what makes it outdated).
struct SetAsideFile {
    std::string database;
    std::string backup;
    std::string reason;
};

class DatabasePair {
public:
    // `persistent_path` is "logger.db" in the product; the benchmark and tests keep it.
    explicit DatabasePair(std::string persistent_path);
    DatabasePair(DatabasePair const&) = delete;
    DatabasePair& operator=(DatabasePair const&) = delete;

    ResultPair open();
    // Checks the schema version of the file, sets an outdated or unreadable one aside, and copies the file
    // into the in-memory database.
    ResultPair prepare_persistent();
    // What the last `prepare_persistent` set aside; empty when it kept the file.
    std::optional<SetAsideFile> const& set_aside_file() const noexcept { return set_aside_; }
    // `mode` 0 to 4 for the file; memory always runs in mode 5.
    ResultPair set_modes(int32_t mode);
    bool vacuum();
    ResultPair create_schema(int64_t width);
    void close();
    // The in-memory database's last row id; for a persistent event it must equal the file's, else this
    // throws std::runtime_error.
    int64_t last_insert_id_checked(EventLifetime lifetime) const;

    SqliteDatabase& memory() noexcept { return memory_; }
    SqliteDatabase& persistent() noexcept { return persistent_; }
    std::mutex& mutex() noexcept { return mutex_; }

private:
    ResultPair check_schema_version();
    ResultPair back_up(std::string const& backup_path, std::string const& generated, std::string const& reason);
    ResultPair set_aside(std::string const& backup_path, std::string const& reason);
    ResultPair reopen_persistent();
    std::string backup_path(std::string& generated) const;

    SqliteDatabase memory_;
    SqliteDatabase persistent_;
    std::mutex mutex_;
    std::string persistent_path_;
    std::optional<SetAsideFile> set_aside_;
};

// One writing unit of work on both databases: the pair's mutex for its whole life, a transaction on each.
class PairTransaction {
public:
    explicit PairTransaction(DatabasePair& pair);
    ~PairTransaction();
    PairTransaction(PairTransaction const&) = delete;
    PairTransaction& operator=(PairTransaction const&) = delete;

    ResultPair begin();
    // Commits on success, rolls back otherwise; a failure of the work is never hidden behind a rollback
    // that went well.
    ResultPair finish(ResultPair const& result);
    ResultPair rollback();

private:
    std::unique_lock<std::mutex> lock_;
    SqliteTransaction memory_;
    SqliteTransaction persistent_;
};

// MAXENTRIES and MAXENTRYLENGTH, read once at start.
class EntryLimits {
public:
    void read(Context const& context, IOrvixSrvExtHost& host);
    int32_t max_entries() const noexcept { return max_entries_.load(std::memory_order_relaxed); }
    int64_t max_entry_length() const noexcept { return max_entry_length_.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> max_entries_{0};
    std::atomic<int64_t> max_entry_length_{0};
};

// When the statement's last SQLite code is not 0 and the result has no text: SQLite's English text for it.
ResultPair set_database_error_text(ResultPair result, SqliteStatement const& statement);
ResultPair database_error(SqliteStatement const& statement);

// Executes a writing statement and resets it: SUCCESS, or DATABASE with SQLite's text for the failing step.
ResultPair execute_statement(SqliteStatement& statement);

// The SQLite code of the last statement that failed on this thread through `database_error` or
// `execute_statement` (SQLITE_OK after `clear_failed_code`). The writer reads it after a failed unit of work
// to tell a database that takes no writes from an event it cannot store; the connections' own codes would
// not do, as other threads read through the same connections meanwhile.
int last_failed_code() noexcept;
void clear_failed_code() noexcept;
// SQLite's English text for `last_failed_code`, empty while it is SQLITE_OK.
std::string last_failed_code_text();
// A full disk, an I/O error, a lock held elsewhere, no memory, a file that cannot be opened or written: a
// failure of the database, not of the event, which a later attempt may get past.
bool takes_no_writes(int sqlite_code) noexcept;

// Throws when SQLite refused a bind, as the statement's own binders do.
void check_bind(SqliteStatement const& statement, int code);

// Cuts a name to MAXENTRYLENGTH bytes; the lengths compare as unsigned, so a negative limit cuts nothing.
std::string cut_to_length(char const* text, int64_t limit);
// The first eight bytes of a session id and "..."; an empty id stays empty.
std::string abbreviate_session_id(char const* id);

}  // namespace OrvixSrv::SqliteLogger
