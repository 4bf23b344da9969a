/*
 * Keeps one event store in two SQLite databases, a file and an in-memory copy. open connects both;
 * prepare_persistent then checks the file's schema version, puts an unusable or differently
 * versioned file aside under a backup name, and loads the file into memory. PairTransaction holds
 * the pair's mutex and runs one transaction on each database, the file going first at begin,
 * commit and rollback. The helpers below turn SQLite codes into results and keep the last failure
 * per thread.
 */
#include "logger/database_pair.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "Helper/time_text.h"
#include "logger/logger_schema.h"
#include "logger_texts.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr char kForeignKeysOn[] = "PRAGMA foreign_keys=ON;";
constexpr int kPersistentOnlyMode = 5;

// One probe of the schema-version check: prepared, stepped once, finalized. A probe that does not prepare,
// or whose step fails (a broken page), leaves SQLite's reason in `reason`.
enum class Probe { Unreadable, NoRow, Row };

Probe probe(SqliteDatabase& database, char const* sql, std::string& reason, int64_t* value = nullptr) {
    sqlite3_stmt* statement = nullptr;
    // SQLite can answer SQLITE_OK with a null statement when the text holds no SQL, so both are
    // checked. Finalizing a null statement does nothing.
    if (sqlite3_prepare_v2(database.handle(), sql, -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
        reason = database.error_message();
        sqlite3_finalize(statement);
        return Probe::Unreadable;
    }
    Probe answer = Probe::NoRow;
    int const stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) {
        answer = Probe::Row;
        if (value != nullptr) *value = sqlite3_column_int64(statement, 0);
    } else if (stepped != SQLITE_DONE) {
        reason = database.error_message();
        answer = Probe::Unreadable;
    }
    sqlite3_finalize(statement);
    return answer;
}

// On Linux a file without any write bit is what a read-only attribute is elsewhere: the owner marked it
// so, and the logger never deletes it (root could, which is why the bits are looked at, not access()).
bool is_read_only(std::string const& path) {
    struct stat status {};
    // A failed stat counts as not read-only; the unlink that follows then reports the problem.
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The statements of the schema script; the width goes into the first and the third.

ResultPair run_schema(SqliteDatabase& database, std::string const& width) {
    // All schema statements share one transaction: a failing one returns before the commit, so no
    // partial schema is committed.
    SqliteTransaction transaction(database);
    ResultPair begun = transaction.begin();
    if (begun != ErrorValue::SUCCESS) return begun;
    for (int index = 0; index < kSchemaStatementCount; ++index) {
        SqliteStatement statement(database, schema_statement(index, width));
        if (!statement.execute(SqliteStatement::kKeep)) {
            return ResultPair(ErrorValue::INIT, sqlite3_errstr(statement.last_result()));
        }
    }
    return transaction.commit();
}

}  // namespace

DatabasePair::DatabasePair(std::string persistent_path) : persistent_path_(std::move(persistent_path)) {}

ResultPair DatabasePair::open() {
    persistent_.open(persistent_path_, false);
    if (persistent_.state() != kSqliteStateOk) return ResultPair(ErrorValue::DATABASE);
    memory_.open(kMemoryPath, false);
    if (memory_.state() != kSqliteStateOk) {
        // The pair is opened whole or not at all: without the in-memory database the file is not
        // left open.
        persistent_.close();
        return ResultPair(ErrorValue::DATABASE);
    }
    return ResultPair();
}

ResultPair DatabasePair::prepare_persistent() {
    ResultPair checked = check_schema_version();
    if (checked != ErrorValue::SUCCESS) return checked;
    if (persistent_.copy_into(memory_) != SQLITE_OK) return ResultPair(ErrorValue::DATABASE);
    return ResultPair();
}

std::string DatabasePair::backup_path(std::string& generated) const {
    std::string stamp = Time::timestamp_to_iso8601(Timestamp::now().nanoseconds());
    // Colons are not allowed in file names on every file system. A database "events.db" gets
    // "backup_<stamp>.events.db" in its own directory.
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    std::filesystem::path const database(persistent_path_);
    generated = "backup_" + stamp + "." + database.filename().string();
    return (database.parent_path() / generated).string();
}

// Sorts the file into three outcomes. It is kept when it has neither a 'log' nor a
// 'state_variables' table (a new file), or when its version equals kSchemaVersion and no page is
// broken. It is moved away as it is when a probe or the page check fails. Otherwise it is readable
// but of another layout, and back_up copies it before deleting it.
ResultPair DatabasePair::check_schema_version() {
    set_aside_.reset();
    std::string generated;
    std::string reason;
    Probe const log =
        probe(persistent_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'log'", reason);
    // A file SQLite cannot read (no database, a broken page) is moved aside as it is.
    if (log == Probe::Unreadable) return set_aside(backup_path(generated), reason);
    // The 'log' table alone marks the oldest layout, so no version is looked up.
    if (log == Probe::Row) {
        reason = kOldestLayoutReason;
    } else {
        Probe const state = probe(
            persistent_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'state_variables'", reason);
        if (state == Probe::Unreadable) return set_aside(backup_path(generated), reason);
        if (state == Probe::NoRow) return ResultPair();
        int64_t version = 0;
        Probe const stored =
            probe(persistent_, "SELECT value FROM state_variables WHERE name = 'current_db_schema_version'", reason,
                  &version);
        if (stored == Probe::Unreadable) return set_aside(backup_path(generated), reason);
        if (stored == Probe::Row && version == kSchemaVersion) {
            // The rows are copied into memory page by page, unread: a broken page would go with them and fail
            // every query or write that meets it, so the whole file is read once here.
            reason = persistent_.broken_pages();
            return reason.empty() ? ResultPair() : set_aside(backup_path(generated), reason);
        }
        // A missing version row and a different version both lead to the backup; only the reason
        // text differs.
        reason = stored == Probe::Row ? kVersionReasonStart + std::to_string(version) + kVersionReasonEnd +
                                            std::to_string(kSchemaVersion)
                                      : std::string(kNoVersionReason);
    }
    std::string const path = backup_path(generated);
    return back_up(path, generated, reason);
}

// Copies, closes, deletes and reopens, in that order: the original is deleted only after a
// complete copy exists and the connection is closed. set_aside_ is filled only once the file is
// really gone, so a failure on the way reports no file set aside.
ResultPair DatabasePair::back_up(std::string const& backup_path, std::string const& generated,
                                 std::string const& reason) {
    int const copied = persistent_.backup(backup_path);
    // A page too broken to copy turns up only here; the file is then moved whole to the same
    // backup path instead of being copied.
    if (copied == SQLITE_CORRUPT) return set_aside(backup_path, sqlite3_errstr(SQLITE_CORRUPT));
    if (copied != SQLITE_OK) {
        bool const relative = std::filesystem::path(generated).is_relative();
        return ResultPair(ErrorValue::DATABASE, kBackupFailedStart + backup_path +
                                                    "' failed: " + std::to_string(copied) + " generated " + generated +
                                                    " is relative " + (relative ? "1" : "0"));
    }
    int const closed = persistent_.close();
    // SQLITE_MISUSE is tolerated as well; any other code stops before the file is deleted.
    if (closed != SQLITE_OK && closed != SQLITE_MISUSE) {
        return ResultPair(ErrorValue::DATABASE, kCloseFailedStart + std::to_string(closed));
    }
    // On Linux unlink asks for write permission on the directory, not on the file, so it would
    // delete a write-protected file without complaint.
    if (is_read_only(persistent_path_)) return ResultPair(ErrorValue::FILESYSTEM, kReadOnlyUndeletable);
    if (::unlink(persistent_path_.c_str()) != 0) return ResultPair(ErrorValue::FILESYSTEM, kUndeletable);
    set_aside_ = SetAsideFile{persistent_path_, backup_path, reason};
    return reopen_persistent();
}

// Unlike back_up, needs no readable content, because the file is moved rather than copied page by
// page. If the move fails, nothing is recorded and no new file is opened.
ResultPair DatabasePair::set_aside(std::string const& backup_path, std::string const& reason) {
    ResultPair moved = persistent_.move_to(backup_path);
    if (moved != ErrorValue::SUCCESS) return moved;
    set_aside_ = SetAsideFile{persistent_path_, backup_path, reason};
    return reopen_persistent();
}

ResultPair DatabasePair::reopen_persistent() {
    persistent_.open(persistent_path_, false);
    return persistent_.state() == kSqliteStateOk ? ResultPair() : ResultPair(ErrorValue::DATABASE);
}

ResultPair DatabasePair::set_modes(int32_t mode) {
    if (persistent_.set_pragma_mode(mode) || persistent_.exec(kForeignKeysOn, false))
        return ResultPair(ErrorValue::INIT);
    // The configured mode reaches the file only; the in-memory database gets a fixed one.
    if (memory_.set_pragma_mode(kPersistentOnlyMode) || memory_.exec(kForeignKeysOn, false)) {
        return ResultPair(ErrorValue::INIT);
    }
    return ResultPair();
}

bool DatabasePair::vacuum() { return persistent_.compact(); }

ResultPair DatabasePair::create_schema(int64_t width) {
    std::string const n = std::to_string(static_cast<uint64_t>(width));
    // Each database has its own transaction, so a failure in memory does not undo the schema
    // already committed to the file.
    ResultPair created = run_schema(persistent_, n);
    if (created != ErrorValue::SUCCESS) return created;
    return run_schema(memory_, n);
}

void DatabasePair::close() {
    persistent_.close();
    memory_.close();
}

// An event stored in both databases must have the same row id in each, since the id stands for the
// event in either. Call it straight after the inserts, before another insert on either connection
// changes its last row id. Temporary events skip the comparison; for others a difference throws.
int64_t DatabasePair::last_insert_id_checked(EventLifetime lifetime) const {
    int64_t const id = memory_.last_insert_rowid();
    if (lifetime != EventLifetime::Temporary && id != persistent_.last_insert_rowid()) {
        throw std::runtime_error(kInsertIdsDiverge);
    }
    return id;
}

// The mutex is taken before either transaction is made and is held until destruction, thus also
// after finish or rollback.
PairTransaction::PairTransaction(DatabasePair& pair)
    : lock_(pair.mutex()), memory_(pair.memory()), persistent_(pair.persistent()) {}

// Members go in reverse: the persistent transaction rolls back first, then the in-memory one, then the lock.
PairTransaction::~PairTransaction() = default;

ResultPair PairTransaction::begin() {
    ResultPair begun = persistent_.begin();
    if (begun != ErrorValue::SUCCESS) return begun;
    // If this fails, the file's transaction is already open; the destructor rolls it back.
    return memory_.begin();
}

// Commits on SUCCESS and rolls back on anything else. The file commits first: when it refuses,
// memory is not committed either, and its changes are undone at destruction. After a rollback the
// caller gets its own error back, unless the rollback fails, whose error then takes its place.
ResultPair PairTransaction::finish(ResultPair const& result) {
    if (result == ErrorValue::SUCCESS) {
        ResultPair committed = persistent_.commit();
        if (committed != ErrorValue::SUCCESS) return committed;
        return memory_.commit();
    }
    ResultPair rolled = persistent_.rollback();
    if (rolled != ErrorValue::SUCCESS) return rolled;
    rolled = memory_.rollback();
    if (rolled != ErrorValue::SUCCESS) return rolled;
    return result;
}

ResultPair PairTransaction::rollback() {
    ResultPair rolled = persistent_.rollback();
    if (rolled != ErrorValue::SUCCESS) return rolled;
    return memory_.rollback();
}

void EntryLimits::read(Context const& context, IOrvixSrvExtHost& host) {
    max_entry_length_.exchange(host.get_config_value(context, "MAXENTRYLENGTH").get_int32());
    max_entries_.exchange(host.get_config_value(context, "MAXENTRIES").get_int32());
}

namespace {

// One code per thread, so a failure on one thread never shows up on another. Later successes do
// not reset it; clear_failed_code must run before the work whose failure is to be read.
thread_local int failed_code = SQLITE_OK;

}  // namespace

int last_failed_code() noexcept { return failed_code; }

void clear_failed_code() noexcept { failed_code = SQLITE_OK; }

std::string last_failed_code_text() { return failed_code == SQLITE_OK ? std::string() : sqlite3_errstr(failed_code); }

bool takes_no_writes(int sqlite_code) noexcept {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff gives 10, SQLITE_IOERR. Codes about the data itself, such as SQLITE_CONSTRAINT, fall to
    // the default.
    switch (sqlite_code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY: return true;
    default: return false;
    }
}

ResultPair set_database_error_text(ResultPair result, SqliteStatement const& statement) {
    if (statement.last_result() != SQLITE_OK) failed_code = statement.last_result();
    // A text already set is more specific and stays; SQLite's generic text only fills an empty
    // one.
    if (statement.last_result() != 0 && result.text()[0] == '\0')
        result.set_text(sqlite3_errstr(statement.last_result()));
    return result;
}

ResultPair database_error(SqliteStatement const& statement) {
    return set_database_error_text(ResultPair(ErrorValue::DATABASE), statement);
}

ResultPair execute_statement(SqliteStatement& statement) {
    ResultPair result;
    // The error is taken before the reset, while the statement still shows the failed run. The
    // reset happens on both paths, so the statement can be run again.
    if (!statement.execute(SqliteStatement::kKeep)) result = database_error(statement);
    statement.reset();
    return result;
}

void check_bind(SqliteStatement const& statement, int code) {
    // Throws instead of returning a result, so a refused parameter cannot be passed over and the
    // statement run without it.
    if (code != SQLITE_OK)
        throw DatabaseException(statement.sql() + "; bind refused, Error code: " + std::to_string(code));
}

std::string cut_to_length(char const* text, int64_t limit) {
    std::string cut(text == nullptr ? "" : text);
    // The limit counts bytes: "abcdefg" with 5 becomes "abcde", and 0 gives an empty text. A
    // negative limit turns into a huge unsigned number and cuts nothing.
    if (cut.size() > static_cast<uint64_t>(limit)) cut.resize(static_cast<std::size_t>(limit));
    return cut;
}

std::string abbreviate_session_id(char const* id) {
    std::string_view const text(id == nullptr ? "" : id);
    if (text.empty()) return {};
    // At most eight characters remain: "0123456789" becomes "01234567...". The dots follow shorter
    // ids too, so "abc" becomes "abc..."; only a null or empty id stays empty.
    return std::string(text.substr(0, 8)) + "...";
}

}  // namespace OrvixSrv::SqliteLogger
