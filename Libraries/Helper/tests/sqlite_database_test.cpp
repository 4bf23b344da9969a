#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using File::testing::ScratchDirectory;

class SqliteDatabaseTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // usable directory.
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    // A database file holding table t with `rows` rows.
    std::string make_database(std::string const& name, int rows) {
        std::string const path = scratch_ / name;
        SqliteDatabase db;
        db.open(path, false);
        // EXPECT and not ASSERT, because the fatal macros contain a plain return and do not
        // compile in a function that returns a value.
        EXPECT_EQ(db.state(), kSqliteStateOk);
        EXPECT_FALSE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT);", true));
        // The recursive query counts up from 1: for rows = 3 it yields 1, then 2 and 3, and stops
        // because 3 < 3 is false. The ids are assigned in turn, so the table holds 1 to rows.
        std::string const fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(rows) + ") INSERT INTO t (text) SELECT 'some row text' FROM n;";
        // The seed row of the recursion comes out before its condition is tested, so rows = 0
        // would still insert one row without this guard.
        if (rows > 0) {
            EXPECT_FALSE(db.exec(fill.c_str(), true));
        }
        return path;
    }

    // Returns -1 when the query gives no row, for instance for a missing table, which keeps a
    // failure apart from an empty table's 0. The table name is joined into the SQL because SQLite
    // cannot bind an identifier.
    static int64_t count_rows(SqliteDatabase& db, char const* table = "t") {
        SqliteStatement count(db, std::string("SELECT count(*) FROM ") + table);
        if (!count.step()) return -1;
        uint64_t rows = 0;
        count >> rows;
        return static_cast<int64_t>(rows);
    }

    // Opens read-only so that counting cannot create the file: a missing path ends as -1 and not
    // as a new empty database.
    static int64_t count_rows_in(std::string const& path) {
        SqliteDatabase db;
        db.open(path, true);
        return db.state() == kSqliteStateOk ? count_rows(db) : -1;
    }

    ScratchDirectory scratch_;
};

TEST_F(SqliteDatabaseTest, open_reports_its_outcome_in_the_state) {
    SqliteDatabase db;
    // Before the first open both getters already answer, with -1 and an empty text, and need no
    // connection.
    EXPECT_EQ(db.last_insert_rowid(), -1);
    EXPECT_EQ(db.error_message(), "");

    db.open("", false);
    EXPECT_EQ(db.state(), kSqliteStateEmptyPath);
    EXPECT_FALSE(db.is_open());

    // The second argument asks for a read-only connection, which does not create a missing file.
    // The error text can still be read after the failed open, although is_open() is false.
    db.open(scratch_ / "missing.db", true);
    EXPECT_EQ(db.state(), kSqliteStateOpenFailed);
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(fs::exists(scratch_ / "missing.db"));
    EXPECT_EQ(db.error_message(), "unable to open database file");

    std::string const first = scratch_ / "first.db";
    db.open(first, false);
    ASSERT_EQ(db.state(), kSqliteStateOk);
    // This is SQLite's own text for SQLITE_OK, so an open connection without a failure gives a
    // non-empty message.
    EXPECT_EQ(db.error_message(), "not an error");
    sqlite3* const handle = db.handle();

    // An object that is already open refuses another open. The state then reports the failed
    // attempt while handle and path still belong to the first database, so state() alone does not
    // tell whether a connection exists.
    db.open(scratch_ / "second.db", false);
    EXPECT_EQ(db.state(), kSqliteStateOpenFailed);
    EXPECT_EQ(db.handle(), handle);
    EXPECT_EQ(db.path(), first);
    EXPECT_FALSE(fs::exists(scratch_ / "second.db"));

    EXPECT_EQ(db.close(), SQLITE_OK);
    // Closing puts the state back to OK, the same value as after a successful open; only is_open()
    // tells the two apart.
    EXPECT_EQ(db.state(), kSqliteStateOk);
    EXPECT_FALSE(db.is_open());
}

// The databases hold password hashes: a new file is the server account's alone, and one that an older
// release left open to others is narrowed when it is opened again, its data kept.
TEST_F(SqliteDatabaseTest, database_files_are_readable_by_the_owner_alone) {
    // With this mask a file created with SQLite's default mode would be 0644. Setting it here
    // makes the result independent of the caller's environment and shows that the wrapper does the
    // narrowing. The mask belongs to the whole process, so it is put back afterwards.
    mode_t const previous = ::umask(022);
    std::string const fresh = scratch_ / "fresh.db";
    {
        SqliteDatabase db;
        db.open(fresh, false);
        ASSERT_EQ(db.state(), kSqliteStateOk);
        EXPECT_FALSE(db.exec("CREATE TABLE t (id INTEGER);", true));
    }
    std::string const loose = make_database("loose.db", 3);
    // Widens the file to 0644 after make_database is done with it, so the next open meets a file
    // that others can read.
    fs::permissions(loose,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    {
        SqliteDatabase db;
        db.open(loose, false);
        ASSERT_EQ(db.state(), kSqliteStateOk);
        EXPECT_EQ(count_rows(db), 3);
    }
    ::umask(previous);
    for (std::string const& path : {fresh, loose}) {
        SCOPED_TRACE(path);
        // Masking with perms::all leaves just the permission bits to compare. Both files must end
        // as 0600, the new one and the one that was widened.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(SqliteDatabaseTest, read_only_connection_refuses_writes) {
    std::string const path = make_database("data.db", 1);
    SqliteDatabase db;
    db.open(path, true);
    ASSERT_EQ(db.state(), kSqliteStateOk);
    // The failure is expected, so the report to stdout is switched off. The count of 1 afterwards
    // shows that the row from make_database is still alone.
    EXPECT_TRUE(db.exec("INSERT INTO t (text) VALUES ('x');", false));
    EXPECT_EQ(count_rows(db), 1);
}

TEST_F(SqliteDatabaseTest, exec_reports_a_failure_only_when_asked) {
    SqliteDatabase db;
    db.open(":memory:", false);
    ASSERT_EQ(db.state(), kSqliteStateOk);

    ::testing::internal::CaptureStdout();
    // The report is SQLite's message followed by the statement on a line of its own. Each
    // CaptureStdout must be paired with a GetCapturedStdout, since GoogleTest allows one capture
    // at a time.
    EXPECT_TRUE(db.exec("SELEKT 1;", true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SQL query failed: near \"SELEKT\": syntax error\nSELEKT 1;\n");

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(db.exec("SELEKT 1;", false));
    // Asking for reports prints nothing when the statement succeeds, so the captured text stays
    // empty across both calls.
    EXPECT_FALSE(db.exec("CREATE TABLE t (a);", true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    db.close();
    // On a closed connection exec reports failure through its return value.
    EXPECT_TRUE(db.exec("CREATE TABLE u (a);", false));
}

TEST_F(SqliteDatabaseTest, pragma_modes_set_synchronous_and_journal_mode) {
    struct Case {
        int32_t mode;
        int32_t synchronous;  // SQLite's numbers: OFF 0, NORMAL 1, FULL 2, EXTRA 3
        char const* journal_mode;
    };
    // Each mode fixes a pair of settings. Modes 1 and 2 share synchronous FULL and differ in the
    // journal, as modes 4 and 5 do with OFF; mode 0 has the strictest level, EXTRA.
    Case const cases[] = {
        {0, 3, "persist"}, {1, 2, "persist"}, {2, 2, "memory"}, {3, 1, "persist"}, {4, 0, "persist"}, {5, 0, "memory"},
    };
    SqliteDatabase db;
    // A file is needed here: an in-memory database accepts just the MEMORY and OFF journal modes,
    // so "persist" could not be observed.
    db.open(scratch_ / "modes.db", false);
    ASSERT_EQ(db.state(), kSqliteStateOk);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_FALSE(db.set_pragma_mode(c.mode));
        SqliteStatement synchronous(db, "PRAGMA synchronous");
        SqliteStatement journal(db, "PRAGMA journal_mode");
        // SQLite reports no level of -1, so a value that was not read would fail the comparison
        // below.
        int32_t level = -1;
        std::string mode;
        ASSERT_TRUE(synchronous.step());
        synchronous >> level;
        ASSERT_TRUE(journal.step());
        journal >> mode;
        EXPECT_EQ(level, c.synchronous);
        EXPECT_EQ(mode, c.journal_mode);
    }

    // A mode out of range runs nothing: the last mode's settings stay.
    EXPECT_FALSE(db.set_pragma_mode(6));
    // Both ends of the range count as no failure. The loop ended with mode 5, which is why the
    // journal mode is still "memory" below.
    EXPECT_FALSE(db.set_pragma_mode(-1));
    SqliteStatement journal(db, "PRAGMA journal_mode");
    std::string mode;
    ASSERT_TRUE(journal.step());
    journal >> mode;
    EXPECT_EQ(mode, "memory");
    journal.finalize();

    db.close();
    EXPECT_TRUE(db.set_pragma_mode(1));
}

TEST_F(SqliteDatabaseTest, close_with_a_prepared_statement_keeps_the_connection) {
    std::string const path = make_database("data.db", 2);
    SqliteDatabase db;
    db.open(path, false);
    SqliteStatement statement(db, "SELECT id FROM t");
    // SQLite refuses to close a connection that has unfinalized statements and leaves it fully
    // usable, which the step afterwards confirms. Callers must finalize first and then close
    // again.
    EXPECT_EQ(db.close(), SQLITE_BUSY);
    EXPECT_TRUE(db.is_open());
    EXPECT_TRUE(statement.step());

    statement.finalize();
    EXPECT_EQ(db.close(), SQLITE_OK);
    EXPECT_FALSE(db.is_open());
}

TEST_F(SqliteDatabaseTest, last_insert_rowid_follows_inserts) {
    SqliteDatabase db;
    db.open(scratch_ / "ids.db", false);
    ASSERT_FALSE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT);", true));
    // An INTEGER PRIMARY KEY column is the rowid itself. After the explicit 41, the insert without
    // an id gets the largest rowid plus one, 42.
    ASSERT_FALSE(db.exec("INSERT INTO t (id, text) VALUES (41, 'a');", true));
    EXPECT_EQ(db.last_insert_rowid(), 41);
    ASSERT_FALSE(db.exec("INSERT INTO t (text) VALUES ('b');", true));
    EXPECT_EQ(db.last_insert_rowid(), 42);
}

TEST_F(SqliteDatabaseTest, spatial_index_tables_are_available) {
    SqliteDatabase db;
    db.open(":memory:", false);
    // Needs a SQLite library built with the R-Tree module; without it this statement fails and the
    // test ends here.
    ASSERT_FALSE(db.exec("CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x, min_y, max_y);", true));
    ASSERT_FALSE(db.exec("INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30);", true));
    SqliteStatement query(db, "SELECT id FROM boxes WHERE min_x <= ? AND max_x >= ?");
    // Looks for boxes that span x = 5. Box 1 runs from 0 to 10 and matches; box 2 starts at 20,
    // and 20 <= 5 is false, so exactly one row comes back.
    query << 5u << 5u;
    ASSERT_TRUE(query.step());
    int32_t id = 0;
    query >> id;
    EXPECT_EQ(id, 1);
    EXPECT_FALSE(query.step());
}

TEST_F(SqliteDatabaseTest, busy_handler_waits_for_a_lock_to_go_away) {
    std::string const path = make_database("locked.db", 0);
    SqliteDatabase holder;
    SqliteDatabase writer;
    holder.open(path, false);
    writer.open(path, false);
    // An exclusive transaction keeps the other connection from writing until it ends.
    ASSERT_FALSE(holder.exec("BEGIN EXCLUSIVE;", true));

    // Held for good: the writer gives up after its retries, not at once.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer.exec("INSERT INTO t (text) VALUES ('late');", false));
    // The elapsed time proves the retries: an immediate refusal would return well below 45 ms. The
    // steady clock is used because it cannot jump.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(writer.error_message(), "database is locked");

    // Released while the writer retries: the write goes through.
    bool failed = true;
    std::thread blocked([&] { failed = writer.exec("INSERT INTO t (text) VALUES ('waited');", true); });
    // The pause of 10 ms is shorter than the 45 ms the writer was just shown to hold out, so the
    // commit falls within its retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(holder.exec("COMMIT;", true));
    // The join must come before failed is read: it orders the thread's write before this thread's
    // read. It also ends the use of writer by the other thread.
    blocked.join();
    EXPECT_FALSE(failed);
    // Only 'waited' arrived; the earlier 'late' was given up and is not written later.
    EXPECT_EQ(count_rows(holder), 1);
}

TEST_F(SqliteDatabaseTest, backup_copies_into_a_file) {
    std::string const source_path = make_database("source.db", 50);
    SqliteDatabase source;
    source.open(source_path, false);
    std::string const target = scratch_ / "backup.db";
    // The target does not exist yet, so the backup has to create it. The count then goes through a
    // fresh connection to the copied file.
    EXPECT_EQ(source.backup(target), SQLITE_OK);
    EXPECT_EQ(count_rows_in(target), 50);

    // Over an existing database the copy replaces its content.
    std::string const other = make_database("other.db", 3);
    EXPECT_EQ(source.backup(other), SQLITE_OK);
    // The result is 50 and not 53: the three rows of the old content are gone, not merged.
    EXPECT_EQ(count_rows_in(other), 50);
}

TEST_F(SqliteDatabaseTest, backup_to_a_target_that_cannot_open_copies_nothing) {
    SqliteDatabase source;
    source.open(make_database("source.db", 1), false);
    // SQLite creates a missing file but not missing directories, so the open of the target fails.
    std::string const target = scratch_ / "no/such/dir/backup.db";
    EXPECT_EQ(source.backup(target), SQLITE_CANTOPEN);
    EXPECT_FALSE(fs::exists(target));

    source.close();
    // A closed source is rejected before the target is touched, which is why no empty closed.db is
    // left behind.
    EXPECT_EQ(source.backup(scratch_ / "closed.db"), SQLITE_MISUSE);
    EXPECT_FALSE(fs::exists(scratch_ / "closed.db"));
}

TEST_F(SqliteDatabaseTest, copy_into_fills_another_open_connection) {
    SqliteDatabase source;
    source.open(make_database("source.db", 7), false);
    SqliteDatabase memory;
    memory.open(":memory:", false);
    // The extra table shows that the copy replaces the whole database: a later SELECT from it has
    // to fail.
    ASSERT_FALSE(memory.exec("CREATE TABLE other (a);", true));
    EXPECT_EQ(source.copy_into(memory), SQLITE_OK);
    EXPECT_EQ(count_rows(memory), 7);
    EXPECT_TRUE(memory.exec("SELECT * FROM other;", false));

    // A target busy with its own open read cannot be overwritten; the code says so.
    SqliteStatement reading(memory, "SELECT id FROM t");
    ASSERT_TRUE(reading.step());
    // The statement stands on a row and so holds a read open in the target. Just failure is
    // required, without tying the test to one result code.
    EXPECT_NE(source.copy_into(memory), SQLITE_OK);

    SqliteDatabase closed;
    EXPECT_EQ(source.copy_into(closed), SQLITE_MISUSE);
}

TEST_F(SqliteDatabaseTest, compact_reopens_the_same_file) {
    std::string const path = make_database("data.db", 2000);
    SqliteDatabase db;
    db.open(path, false);
    ASSERT_FALSE(db.exec("DELETE FROM t WHERE id > 10;", true));
    // Deleted rows leave free pages inside the file, which by default does not shrink. The size is
    // taken after the DELETE, so a smaller one later can come only from compacting.
    auto const before = fs::file_size(path);
    ASSERT_FALSE(db.exec("BEGIN TRANSACTION;", true));
    ASSERT_FALSE(db.exec("INSERT INTO t (text) VALUES ('pending');", true));

    // The open transaction is committed first, since VACUUM cannot run inside one.
    EXPECT_TRUE(db.compact());
    EXPECT_TRUE(db.is_open());
    EXPECT_EQ(db.state(), kSqliteStateOk);
    EXPECT_LT(fs::file_size(path), before);
    // Ten rows survived the DELETE and the pending insert was committed with them, which makes 11.
    EXPECT_EQ(count_rows(db), 11);
    EXPECT_FALSE(db.exec("INSERT INTO t (text) VALUES ('writable');", true));
}

TEST_F(SqliteDatabaseTest, compact_fails_and_stays_open_while_a_statement_lives) {
    SqliteDatabase db;
    db.open(make_database("data.db", 3), false);
    SqliteStatement statement(db, "SELECT id FROM t");
    // The prepared statement stands in the way of compacting. The refusal must leave connection
    // and statement as they were, so the step below still finds a row.
    EXPECT_FALSE(db.compact());
    EXPECT_TRUE(db.is_open());
    EXPECT_TRUE(statement.step());

    SqliteDatabase closed;
    EXPECT_FALSE(closed.compact());
}

TEST_F(SqliteDatabaseTest, move_to_closes_and_moves_the_file) {
    std::string const path = make_database("data.db", 4);
    std::string const moved = scratch_ / "moved.db";
    SqliteDatabase db;
    db.open(path, false);
    ResultPair const result = db.move_to(moved);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    // A successful move leaves the object closed; it does not follow the file, so a caller has to
    // open the new path itself.
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(count_rows_in(moved), 4);
}

TEST_F(SqliteDatabaseTest, move_to_refuses_a_connection_that_cannot_close_or_a_target_that_cannot_take_it) {
    std::string const path = make_database("data.db", 4);
    SqliteDatabase db;
    db.open(path, false);
    {
        // Moving a file that a connection still writes to would leave its journal under the old name.
        SqliteStatement statement(db, "SELECT id FROM t");
        ResultPair const result = db.move_to(scratch_ / "moved.db");
        EXPECT_EQ(result.result(), ErrorValue::FILESYSTEM);
        EXPECT_STREQ(result.text(), "Unable to move database out of the way");
        EXPECT_TRUE(db.is_open());
        EXPECT_TRUE(fs::exists(path));
        EXPECT_FALSE(fs::exists(scratch_ / "moved.db"));
    }
    // The missing target directory is the obstacle this time. The text is the same as for a busy
    // connection, and the file must still be at its old path with its four rows.
    ResultPair const result = db.move_to(scratch_ / "no/such/dir/moved.db");
    EXPECT_EQ(result.result(), ErrorValue::FILESYSTEM);
    EXPECT_STREQ(result.text(), "Unable to move database out of the way");
    EXPECT_EQ(count_rows_in(path), 4);
}

TEST_F(SqliteDatabaseTest, exceptions_carry_the_statement_and_the_connection_error) {
    SqliteDatabase db;
    db.open(":memory:", false);
    // A failed preparation does not throw in the constructor; the statement keeps the code and its
    // SQL text, from which the exceptions below build their messages.
    SqliteStatement bad(db, "INSERT INTO nowhere VALUES (1)");
    ASSERT_EQ(bad.last_result(), SQLITE_ERROR);

    // The message joins the SQL and the connection's current error with "; ". A code is appended
    // only when one is passed, as the next case shows with 25.
    InvalidArgumentException const plain(db, bad);
    EXPECT_STREQ(plain.what(), "INSERT INTO nowhere VALUES (1); no such table: nowhere");
    EXPECT_EQ(plain.code(), 0);
    InvalidArgumentException const coded(db, bad, 25);
    EXPECT_STREQ(coded.what(), "INSERT INTO nowhere VALUES (1); no such table: nowhere; Error code: 25");
    EXPECT_EQ(coded.code(), 25);
    InvalidQueryException const query(bad);
    EXPECT_STREQ(query.what(), "INSERT INTO nowhere VALUES (1)");
    // Reading through a base reference checks that a handler for DatabaseException sees the same
    // text as one for the derived type.
    DatabaseException const& base = query;
    EXPECT_STREQ(base.what(), "INSERT INTO nowhere VALUES (1)");
}

}  // namespace
}  // namespace OrvixSrv
