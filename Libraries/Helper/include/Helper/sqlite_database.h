#pragma once

// One connection to an SQLite database file, shared by every SQLite user of the server: the service manager
// reads a storage database through it, the storage and logger extensions write through it. Nothing here
// throws except the exceptions' own construction: failures are SQLite result codes, the open state, or the
// bool results of each call. Connections are opened in SQLite's serialized mode, so one connection may be
// used from several threads; the busy handler waits out locks that other connections hold on the file.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "OrvixSrv/ResultPair.h"

struct sqlite3;

namespace OrvixSrv {

class SqliteStatement;

// Results of `SqliteDatabase::state`: the outcome of the last open attempt.
inline constexpr int32_t kSqliteStateOk = 0;
inline constexpr int32_t kSqliteStateEmptyPath = 1;
inline constexpr int32_t kSqliteStateOpenFailed = 2;

// Journal and sync modes of `SqliteDatabase::set_pragma_mode`: from the safest (0) to the fastest (5).
inline constexpr int32_t kSqlitePragmaModeCount = 6;

class SqliteDatabase {
public:
    SqliteDatabase() noexcept = default;
    // A deferred close: statements still alive keep the connection usable until they are finalized.
    ~SqliteDatabase();
    SqliteDatabase(SqliteDatabase const&) = delete;
    SqliteDatabase& operator=(SqliteDatabase const&) = delete;

    // The outcome is in `state`. A second open while a connection is open only sets the state to
    // `kSqliteStateOpenFailed` and keeps the first connection.
    void open(std::string const& path, bool read_only);
    // SQLite's code. Only a successful close clears the handle and the state: a connection with
    // unfinalized statements stays open.
    int close() noexcept;

    int32_t state() const noexcept { return state_; }
    bool is_open() const noexcept { return handle_ != nullptr; }
    // SQLite's text for the last error of the connection; while closed, the text of the open that failed
    // ("unable to open database file"), or "" when none did.
    std::string error_message() const;
    // -1 when the connection is closed.
    int64_t last_insert_rowid() const noexcept;
    std::string const& path() const noexcept { return path_; }
    // The connection for callers that read through SQLite directly; null when closed.
    sqlite3* handle() const noexcept { return handle_; }

    // Runs SQL text that comes from the server's own code; true when it failed. With `report`, a failure
    // that SQLite explained is written to standard output with the statement.
    bool exec(char const* sql, bool report);
    // Runs the two pragmas of `mode` (0 to 5); true when one failed. Any other mode runs nothing and
    // returns false.
    bool set_pragma_mode(int32_t mode);

    // Online copy into the file `target_path` (created when missing), 1000 pages a step with pauses between
    // steps so that writers on this connection are not locked out; the target's last SQLite code.
    int backup(std::string const& target_path);
    // Copies the whole database into another open connection in one step; that connection's last SQLite
    // code (0 when all went well).
    int copy_into(SqliteDatabase& target);
    // Reads every page and checks each one's structure (SQLite's quick check, far cheaper than the full
    // integrity check): "" when all is well, else SQLite's text for what it found ("database disk image is
    // malformed", "file is not a database"). Writes nothing.
    std::string broken_pages();
    // Vacuums, closes and reopens the same file read-write; true when the database is open again. A
    // ":memory:" database comes back empty.
    bool compact();
    // Closes the connection and moves the file to `new_path` (copying across file systems). A connection
    // that cannot close is not moved.
    ResultPair move_to(std::string const& new_path);

private:
    bool open_handle(int flags);

    sqlite3* handle_ = nullptr;
    int32_t state_ = kSqliteStateOk;
    std::string path_;
    // SQLite's text for the last open that failed; the handle it came from is closed at once.
    std::string open_error_;
};

// The base of the wrapper's exceptions; `what` gives the message.
class DatabaseException : public std::exception {
public:
    explicit DatabaseException(std::string message) : message_(std::move(message)) {}
    char const* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A bind or read that SQLite refused, or a column that is not there: "<SQL>; <connection's error>" and, for
// a code other than 0, "; Error code: <code>".
class InvalidArgumentException : public DatabaseException {
public:
    InvalidArgumentException(SqliteDatabase const& database, SqliteStatement const& statement, int32_t code = 0);
    int32_t code() const noexcept { return code_; }

private:
    int32_t code_;
};

// A statement handed to the wrong operation (a query to `SqliteStatement::execute`); the message is its SQL.
class InvalidQueryException : public DatabaseException {
public:
    explicit InvalidQueryException(SqliteStatement const& statement);
};

}  // namespace OrvixSrv
