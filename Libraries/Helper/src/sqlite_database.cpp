#include "Helper/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/sqlite_statement.h"

namespace OrvixSrv {
namespace {

constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
constexpr int kReadWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
static_assert(kReadOnlyFlags == 65537 && kReadWriteFlags == 65542);

// A locked database is retried this many times, this far apart (about 50 ms), before SQLite reports
// SQLITE_BUSY to the caller.
constexpr int kBusyRetries = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(5);

// An online backup copies this many pages a step and pauses between steps, so that writers on the source
// are not locked out for the whole copy.
constexpr int kBackupPagesPerStep = 1000;
constexpr auto kBackupPause = std::chrono::milliseconds(250);

constexpr char kMainDatabase[] = "main";
constexpr char kQueryFailedText[] = "SQL query failed: ";
constexpr char kMoveFailedText[] = "Unable to move database out of the way";
constexpr char kErrorCodeText[] = "; Error code: ";

struct PragmaMode {
    char const* synchronous;
    char const* journal_mode;
};
constexpr PragmaMode kPragmaModes[kSqlitePragmaModeCount] = {
    {"PRAGMA synchronous=EXTRA;", "PRAGMA journal_mode=PERSIST;"},
    {"PRAGMA synchronous=FULL;", "PRAGMA journal_mode=PERSIST;"},
    {"PRAGMA synchronous=FULL;", "PRAGMA journal_mode=MEMORY;"},
    {"PRAGMA synchronous=NORMAL;", "PRAGMA journal_mode=PERSIST;"},
    {"PRAGMA synchronous=OFF;", "PRAGMA journal_mode=PERSIST;"},
    {"PRAGMA synchronous=OFF;", "PRAGMA journal_mode=MEMORY;"},
};

// SQLite creates a missing database file with 0644 and gives its journal and write-ahead files the mode of
// the database file, while the server's databases hold password hashes and the event log. So a missing
// file is created first, empty and readable by the server's account alone, and SQLite takes it as a new
// database. A file that a release before this one left readable by others is narrowed to the server's
// account when the server opens it again, so an upgraded installation does not keep its hashes open. Names
// that are no file of their own (the in-memory and temporary databases, URIs) are left to SQLite. The file
// is opened with the system's own call, as SQLite opens it, not through the file-system seam: the seam's
// first use in a plug-in's copy of this library makes objects that outlive the plug-in.
void create_private_file(std::string const& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, File::kPrivateFileMode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0) {
        (void)::close(descriptor);
        return;
    }
    if (errno != EEXIST) return;
    // Only a regular file of the server's own account is narrowed; a link is not followed.
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return;
    struct stat facts {};
    if (::fstat(descriptor, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_uid == ::geteuid() &&
        (facts.st_mode & 077) != 0) {
        (void)::fchmod(descriptor, facts.st_mode & File::kPrivateFileMode);
    }
    (void)::close(descriptor);
}

// SQLite passes the number of earlier calls for the same lock; returning 0 gives up.
int busy_handler(void*, int count) {
    if (count >= kBusyRetries) return 0;
    std::this_thread::sleep_for(kBusyPause);
    return 1;
}

}  // namespace

SqliteDatabase::~SqliteDatabase() {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

bool SqliteDatabase::open_handle(int flags) {
    if (path_.empty()) {
        state_ = kSqliteStateEmptyPath;
        return false;
    }
    if ((flags & SQLITE_OPEN_CREATE) != 0) create_private_file(path_);
    sqlite3* handle = nullptr;
    if (int const opened = sqlite3_open_v2(path_.c_str(), &handle, flags, nullptr); opened != SQLITE_OK) {
        // SQLite hands out no connection when it runs out of memory; its text for the code says so then.
        open_error_ = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(opened);
        sqlite3_close(handle);
        state_ = kSqliteStateOpenFailed;
        return false;
    }
    handle_ = handle;
    open_error_.clear();
    sqlite3_busy_handler(handle_, &busy_handler, nullptr);
    state_ = kSqliteStateOk;
    return true;
}

void SqliteDatabase::open(std::string const& path, bool read_only) {
    if (handle_ != nullptr) {
        state_ = kSqliteStateOpenFailed;
        return;
    }
    path_ = path;
    open_handle(read_only ? kReadOnlyFlags : kReadWriteFlags);
}

int SqliteDatabase::close() noexcept {
    int const result = sqlite3_close(handle_);
    if (result == SQLITE_OK) {
        handle_ = nullptr;
        state_ = kSqliteStateOk;
    }
    return result;
}

std::string SqliteDatabase::error_message() const {
    // SQLite answers "out of memory" for a null connection, which would mislead whoever reads the text.
    if (handle_ == nullptr) return open_error_;
    return sqlite3_errmsg(handle_);
}

int64_t SqliteDatabase::last_insert_rowid() const noexcept {
    return handle_ != nullptr ? sqlite3_last_insert_rowid(handle_) : -1;
}

bool SqliteDatabase::exec(char const* sql, bool report) {
    if (handle_ == nullptr || sql == nullptr) return true;
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) == SQLITE_OK) return false;
    if (report && message != nullptr) {
        std::fputs(kQueryFailedText, stdout);
        std::fputs(message, stdout);
        std::fputc('\n', stdout);
        std::fputs(sql, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    sqlite3_free(message);
    return true;
}

bool SqliteDatabase::set_pragma_mode(int32_t mode) {
    if (mode < 0 || mode >= kSqlitePragmaModeCount) return false;
    PragmaMode const& pragmas = kPragmaModes[mode];
    return exec(pragmas.synchronous, false) || exec(pragmas.journal_mode, false);
}

int SqliteDatabase::backup(std::string const& target_path) {
    // Checked before the target is opened, so that a closed connection leaves no empty file behind.
    if (handle_ == nullptr) return SQLITE_MISUSE;
    create_private_file(target_path);
    sqlite3* target = nullptr;
    int const opened = sqlite3_open(target_path.c_str(), &target);
    if (opened != SQLITE_OK) {
        sqlite3_close(target);
        return opened;
    }
    sqlite3_backup* copy = sqlite3_backup_init(target, kMainDatabase, handle_, kMainDatabase);
    if (copy != nullptr) {
        for (;;) {
            int const step = sqlite3_backup_step(copy, kBackupPagesPerStep);
            if (step != SQLITE_OK && step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
            std::this_thread::sleep_for(kBackupPause);
        }
        sqlite3_backup_finish(copy);
    }
    int const result = sqlite3_errcode(target);
    sqlite3_close(target);
    return result;
}

int SqliteDatabase::copy_into(SqliteDatabase& target) {
    if (handle_ == nullptr || target.handle_ == nullptr || &target == this) return SQLITE_MISUSE;
    sqlite3_backup* copy = sqlite3_backup_init(target.handle_, kMainDatabase, handle_, kMainDatabase);
    if (copy != nullptr) {
        sqlite3_backup_step(copy, -1);
        sqlite3_backup_finish(copy);
    }
    return sqlite3_errcode(target.handle_);
}

std::string SqliteDatabase::broken_pages() {
    if (handle_ == nullptr) return sqlite3_errstr(SQLITE_MISUSE);
    sqlite3_stmt* check = nullptr;
    std::string found;
    int code = sqlite3_prepare_v2(handle_, "PRAGMA quick_check", -1, &check, nullptr);
    if (code == SQLITE_OK) code = sqlite3_step(check);
    if (code == SQLITE_ROW) {
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(check, 0));
        // Any finding instead of "ok" is a broken page, which SQLite's own text for such a file names.
        if (text == nullptr || std::strcmp(text, "ok") != 0) found = sqlite3_errstr(SQLITE_CORRUPT);
    } else {
        found = sqlite3_errmsg(handle_);
    }
    sqlite3_finalize(check);
    return found;
}

bool SqliteDatabase::compact() {
    // Ends a transaction left open, which VACUUM cannot run inside; when there is none this fails harmlessly.
    exec("COMMIT TRANSACTION;", false);
    if (exec("VACUUM;", false)) return false;
    if (sqlite3_close(handle_) != SQLITE_OK) return false;
    handle_ = nullptr;
    state_ = kSqliteStateOk;
    return open_handle(kReadWriteFlags);
}

ResultPair SqliteDatabase::move_to(std::string const& new_path) {
    // Unlike on Windows, an open file can be renamed here; a connection still writing to the moved file
    // while its journal stays under the old name would corrupt it, so a connection that cannot close is
    // not moved.
    if (close() != SQLITE_OK || !File::move_path(path_, new_path, File::kMoveCopyFallback)) {
        return ResultPair(ErrorValue::FILESYSTEM, kMoveFailedText);
    }
    return ResultPair();
}

InvalidArgumentException::InvalidArgumentException(SqliteDatabase const& database, SqliteStatement const& statement,
                                                   int32_t code)
    : DatabaseException(statement.sql() + "; " + database.error_message() +
                        (code != 0 ? kErrorCodeText + std::to_string(code) : std::string())),
      code_(code) {}

InvalidQueryException::InvalidQueryException(SqliteStatement const& statement) : DatabaseException(statement.sql()) {}

}  // namespace OrvixSrv
