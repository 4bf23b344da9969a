/*
 * Exercises prepared statements and the transaction guard: binding, running, reading rows, the
 * follow-up query and the storage form of typed values. A statement keeps one running index for
 * both directions: << moves it across parameters and >> across columns, a reset puts it back and
 * clears the bindings, and a step returns it to the first column. execute runs a writing statement
 * and then its follow-up, whose value is read with follow_up_value, while step walks through the
 * rows of a query. Running reports failure as false and keeps the code in last_result, whereas
 * streaming throws when a bind is refused or a column is missing.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Views.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using File::testing::ScratchDirectory;

// Gives each test an open database with two tables. The unique pair in value provokes constraint
// failures; the column of cell has no declared type, so SQLite applies no conversion and typeof()
// shows what was really bound.
class SqliteStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        db_.open(scratch_ / "test.db", false);
        ASSERT_EQ(db_.state(), kSqliteStateOk);
        ASSERT_FALSE(db_.exec("CREATE TABLE value (id INTEGER PRIMARY KEY, path TEXT, domainid INTEGER, data TEXT,"
                              " UNIQUE (path, domainid));",
                              true));
        ASSERT_FALSE(db_.exec("CREATE TABLE cell (v);", true));
    }

    // Reads a single number from the fixture's own connection, so it also sees rows of a
    // transaction that is still open there. A query without a row counts as 0.
    int64_t count(char const* sql) {
        SqliteStatement statement(db_, sql);
        uint64_t rows = 0;
        if (statement.step()) statement >> rows;
        return static_cast<int64_t>(rows);
    }

    // Declared before db_ and therefore destroyed after it, so the connection goes away before the
    // directory that holds its file.
    ScratchDirectory scratch_;
    SqliteDatabase db_;
};

TEST_F(SqliteStatementTest, follow_up_yields_the_existing_id_after_a_constraint_failure) {
    // The last argument, 2, hands just path and domainid to the follow-up, which has no place for
    // the third parameter, data.
    SqliteStatement insert(db_, "INSERT INTO value (path, domainid, data) VALUES (?, ?, ?)",
                           "SELECT id FROM value WHERE path = ? AND domainid = ?", 2);
    ASSERT_EQ(insert.last_result(), SQLITE_OK);
    ASSERT_EQ(insert.follow_up_prepare_result(), SQLITE_OK);

    struct Row {
        char const* path;
        uint32_t domain;
        bool inserted;
        int32_t id;
    };
    // The first three rows are new and get the ids 1 to 3; the same path under another domain is
    // no conflict. The fourth repeats the second row and must yield its id 2, the fifth repeats
    // the first and must yield 1.
    Row const rows[] = {
        {"a::b", 1, true, 1},  {"a::b", 2, true, 2}, {"c", 1, true, 3}, {"a::b", 2, false, 2},  // the row in the way
        {"a::b", 1, false, 1},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.domain));
        insert << row.path << row.domain << "{}";
        // The return value tells whether the row was inserted, while the follow-up value is the
        // row's id in either case. A caller can thus insert or look up with one call.
        EXPECT_EQ(insert.execute(SqliteStatement::kReset), row.inserted);
        EXPECT_EQ(insert.follow_up_value(), row.id);
        // The reset clears a constraint failure too, so the next pass of the loop starts from
        // SQLITE_OK.
        EXPECT_EQ(insert.last_result(), SQLITE_OK);
    }
    EXPECT_EQ(count("SELECT count(*) FROM value"), 3);

    // Without a reset the failure stays, and a further execution does not touch SQLite.
    insert << "c" << 1u << "{}";
    EXPECT_FALSE(insert.execute(SqliteStatement::kKeep));
    EXPECT_EQ(insert.last_result(), SQLITE_CONSTRAINT);
    EXPECT_EQ(insert.follow_up_value(), 3);
    EXPECT_FALSE(insert.execute(SqliteStatement::kKeep));
    EXPECT_EQ(insert.last_result(), SQLITE_CONSTRAINT);
}

TEST_F(SqliteStatementTest, follow_up_receives_parameters_up_to_its_limit) {
    ASSERT_FALSE(db_.exec("CREATE TABLE five (a, b, c, d, e);", true));
    // The follow-up counts 1 only while its third parameter is left unbound.
    char const* const follow_up = "SELECT count(*) FROM five WHERE a = ?1 AND b = ?2 AND ?3 IS NULL";
    struct Case {
        int32_t limit;
        int32_t expected;
    };
    // Limit 2 leaves ?3 NULL and the one row counts as 1. Limit 3 passes the value 3 into ?3, so
    // the condition fails and the count is 0. Limit 0 means no limit, so ?3 is filled there as
    // well.
    for (Case const c : {Case{2, 1}, Case{3, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.limit);
        // Without emptying the table, rows of earlier passes would match the follow-up too and
        // spoil the expected count.
        ASSERT_FALSE(db_.exec("DELETE FROM five;", true));
        SqliteStatement insert(db_, "INSERT INTO five VALUES (?, ?, ?, ?, ?)", follow_up, c.limit);
        insert << 1u << 2u << 3u << 4u << 5u;
        EXPECT_TRUE(insert.execute(SqliteStatement::kReset));
        EXPECT_EQ(insert.follow_up_value(), c.expected);
    }
}

TEST_F(SqliteStatementTest, a_reset_leaves_no_value_of_the_earlier_run_bound) {
    ASSERT_FALSE(db_.exec("CREATE TABLE pair (a, b);", true));
    // The follow-up answers 1 when its second parameter is unbound. The limit of 0 passes on every
    // bound value, so it reflects what the insert itself had.
    SqliteStatement insert(db_, "INSERT INTO pair VALUES (?, ?)", "SELECT ?2 IS NULL", 0);
    insert << "first"
           << "second";
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    EXPECT_EQ(insert.follow_up_value(), 0);
    // Binds just the first parameter. SQLite's own reset keeps bindings, so without an explicit
    // clearing "second" would be stored again and the follow-up would give 0.
    insert << "only";
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    EXPECT_EQ(insert.follow_up_value(), 1);
    insert.reset();
    // Runs with nothing bound and inserts (NULL, NULL). The table then holds ("first", "second"),
    // ("only", NULL) and that row: two with b NULL, one with both NULL.
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    EXPECT_EQ(count("SELECT count(*) FROM pair WHERE b IS NULL"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM pair WHERE a IS NULL AND b IS NULL"), 1);

    // A query that read columns before its reset: the index counted columns then, not parameters.
    SqliteStatement query(db_, "SELECT ?1, ?2, ?3");
    query << "x"
          << "y"
          << "z";
    ASSERT_TRUE(query.step());
    std::string text;
    // Two reads move the shared index on by two. If the reset did not return it to the start,
    // "again" would land in ?3 and not in ?1.
    query >> text >> text;
    query.reset();
    query << "again";
    ASSERT_TRUE(query.step());
    std::string first, second, third;
    query >> first >> second >> third;
    EXPECT_EQ(first, "again");
    EXPECT_EQ(second, "");
    EXPECT_EQ(third, "");
}

TEST_F(SqliteStatementTest, execute_refuses_a_statement_that_starts_with_select) {
    struct Case {
        char const* sql;
        bool throws;
    };
    // The check compares the text with an upper-case "SELECT" at the very start. A leading blank,
    // lower case or a shorter word passes it, and a bare "SELECT" is refused although SQLite could
    // not prepare it either.
    Case const cases[] = {
        {"SELECT id FROM value", true},  {"SELECT", true}, {" SELECT id FROM value", false},
        {"select id FROM value", false}, {"SELEC", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.sql);
        SqliteStatement statement(db_, c.sql);
        if (c.throws) {
            try {
                statement.execute(SqliteStatement::kReset);
                // Reached only when execute did not throw. The failure is recorded without leaving
                // the loop, so the remaining cases still run.
                ADD_FAILURE() << "no exception";
            } catch (InvalidQueryException const& error) {
                EXPECT_STREQ(error.what(), c.sql);
            }
        } else {
            // "SELEC" cannot be prepared, yet execute does not throw for it: a failed preparation
            // shows in the return value and in last_result.
            EXPECT_NO_THROW(statement.execute(SqliteStatement::kReset));
        }
    }
}

TEST_F(SqliteStatementTest, a_destroyed_transaction_rolls_back) {
    {
        // Constructing the guard starts nothing; the transaction begins with begin(), and active()
        // follows from there.
        SqliteTransaction transaction(db_);
        ASSERT_EQ(transaction.begin().result(), ErrorValue::SUCCESS);
        EXPECT_TRUE(transaction.active());
        EXPECT_FALSE(db_.exec("INSERT INTO value (path, domainid) VALUES ('lost', 1);", true));
        // The connection sees its own uncommitted row, so the 0 after the block can come only from
        // the rollback.
        EXPECT_EQ(count("SELECT count(*) FROM value"), 1);
    }
    EXPECT_EQ(count("SELECT count(*) FROM value"), 0);
    // SQLite returns nonzero here when no transaction is open, which shows that the destructor
    // really ended it.
    EXPECT_NE(sqlite3_get_autocommit(db_.handle()), 0);

    {
        SqliteTransaction transaction(db_);
        ASSERT_EQ(transaction.begin().result(), ErrorValue::SUCCESS);
        EXPECT_FALSE(db_.exec("INSERT INTO value (path, domainid) VALUES ('kept', 1);", true));
        EXPECT_EQ(transaction.commit().result(), ErrorValue::SUCCESS);
        EXPECT_FALSE(transaction.active());
        // After a commit there is nothing left to undo: rollback succeeds without effect, and
        // 'kept' is still counted below.
        EXPECT_EQ(transaction.rollback().result(), ErrorValue::SUCCESS);
    }
    EXPECT_EQ(count("SELECT count(*) FROM value"), 1);

    SqliteTransaction transaction(db_);
    ASSERT_EQ(transaction.begin().result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(db_.exec("INSERT INTO value (path, domainid) VALUES ('undone', 1);", true));
    EXPECT_EQ(transaction.rollback().result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(transaction.active());
    EXPECT_EQ(count("SELECT count(*) FROM value"), 1);
}

TEST_F(SqliteStatementTest, transaction_failures_carry_their_texts) {
    SqliteTransaction transaction(db_);

    // Nothing is active: commit and rollback leave a transaction begun elsewhere alone.
    ASSERT_FALSE(db_.exec("BEGIN TRANSACTION;", true));
    EXPECT_EQ(transaction.commit().result(), ErrorValue::SUCCESS);
    EXPECT_EQ(transaction.rollback().result(), ErrorValue::SUCCESS);
    // Zero means the connection is still inside a transaction, so neither call reached the one
    // begun through exec.
    EXPECT_EQ(sqlite3_get_autocommit(db_.handle()), 0);

    // SQLite does not nest BEGIN, so this fails. The object stays inactive and does not take the
    // outer transaction for its own.
    ResultPair const nested = transaction.begin();
    EXPECT_EQ(nested.result(), ErrorValue::DATABASE);
    EXPECT_STREQ(nested.text(), "Unable to begin transaction.");
    EXPECT_FALSE(transaction.active());
    ASSERT_FALSE(db_.exec("COMMIT;", true));

    // Ended behind its back: commit and rollback fail, and the transaction stays active.
    ASSERT_EQ(transaction.begin().result(), ErrorValue::SUCCESS);
    // Ends the transaction past the guard, which cannot notice it: the guard tracks its own flag
    // and not the connection's state.
    ASSERT_FALSE(db_.exec("COMMIT;", true));
    ResultPair const commit = transaction.commit();
    EXPECT_EQ(commit.result(), ErrorValue::DATABASE);
    EXPECT_STREQ(commit.text(), "Unable to commit transaction.");
    EXPECT_TRUE(transaction.active());
    ResultPair const rollback = transaction.rollback();
    EXPECT_EQ(rollback.result(), ErrorValue::DATABASE);
    EXPECT_STREQ(rollback.text(), "Unable to rollback transaction.");
    EXPECT_TRUE(transaction.active());

    SqliteDatabase closed;
    SqliteTransaction on_closed(closed);
    // A closed connection is reported through the result like other failures, without an
    // exception.
    EXPECT_EQ(on_closed.begin().result(), ErrorValue::DATABASE);
}

TEST_F(SqliteStatementTest, step_reads_rows_until_done_and_stays_done_until_reset) {
    ASSERT_FALSE(db_.exec("INSERT INTO cell VALUES (1), (2), (3);", true));
    SqliteStatement query(db_, "SELECT v FROM cell WHERE v >= ? ORDER BY v");
    query << 2u;
    std::vector<int32_t> seen;
    while (query.step()) {
        int32_t v = 0;
        query >> v;
        seen.push_back(v);
    }
    // The bound 2 leaves out the value 1. The order comes from ORDER BY, so the vector can be
    // compared as a whole.
    EXPECT_EQ(seen, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(query.rows(), 2);
    EXPECT_EQ(query.last_result(), SQLITE_DONE);
    // SQLite itself would start a finished query over on the next step. The wrapper stays at the
    // end, so a loop that steps once too often does not see the rows again.
    EXPECT_FALSE(query.step());

    query.reset();
    query << 3u;
    ASSERT_TRUE(query.step());
    // The row counter starts again with the reset: 1 for the new run and not 3 for both.
    EXPECT_EQ(query.rows(), 1);
    EXPECT_FALSE(query.step());
}

TEST_F(SqliteStatementTest, reading_without_a_row_gives_zero_and_keeps_the_index) {
    // WHERE 0 makes a query that has columns but never a row.
    SqliteStatement query(db_, "SELECT 7, 'seven' WHERE 0");
    EXPECT_FALSE(query.step());
    // The variables start with values other than the expected ones, so the checks prove that each
    // read wrote its target.
    int32_t number = 99;
    std::string text = "stale";
    bool flag = true;
    // Three reads from two columns: the index does not move.
    query >> number >> text >> flag;
    EXPECT_EQ(number, 0);
    EXPECT_EQ(text, "");
    EXPECT_FALSE(flag);
}

TEST_F(SqliteStatementTest, reading_past_the_last_column_throws_with_the_statement) {
    SqliteStatement query(db_, "SELECT 7, NULL");
    ASSERT_TRUE(query.step());
    int32_t number = 0;
    std::string text = "stale";
    // The NULL column reads as an empty text and replaces the old content.
    query >> number >> text;
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, "");
    try {
        // The row has two columns, so the third read has none left. The index is checked by the
        // wrapper and the read throws instead of giving a zero.
        query >> number;
        ADD_FAILURE() << "no exception";
    } catch (InvalidArgumentException const& error) {
        // The middle part is whatever the connection reports at that moment, so the expected text
        // is built from it. No result code belongs to this failure, hence code 0 and no suffix.
        EXPECT_EQ(std::string(error.what()), "SELECT 7, NULL; " + db_.error_message());
        EXPECT_EQ(error.code(), 0);
    }

    // A new row starts at the first column again.
    SqliteStatement two(db_, "SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(two.step());
    two >> number;
    ASSERT_TRUE(two.step());
    // Each step puts the index back to column 0. Without that, this read would be past the single
    // column and throw.
    two >> number;
    EXPECT_EQ(number, 2);
}

TEST_F(SqliteStatementTest, a_refused_bind_throws_with_the_code) {
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    insert << 1u;
    try {
        // The index has moved past the only parameter, so SQLite answers SQLITE_RANGE, which is
        // 25. The stream operator turns the code into an exception that carries it.
        insert << "one too many";
        ADD_FAILURE() << "no exception";
    } catch (InvalidArgumentException const& error) {
        EXPECT_STREQ(error.what(), "INSERT INTO cell VALUES (?); column index out of range; Error code: 25");
        EXPECT_EQ(error.code(), SQLITE_RANGE);
    }
}

TEST_F(SqliteStatementTest, a_failed_preparation_is_kept_and_nothing_runs) {
    SqliteStatement broken(db_, "INSERT INTO nowhere VALUES (?)");
    EXPECT_EQ(broken.last_result(), SQLITE_ERROR);
    EXPECT_EQ(broken.column_count(), 0);
    EXPECT_FALSE(broken.step());
    EXPECT_FALSE(broken.execute(SqliteStatement::kReset));
    // A reset clears a failure of running but not one of preparing: the statement goes on refusing
    // to run and its cause stays readable.
    EXPECT_EQ(broken.last_result(), SQLITE_ERROR);
    // bind() returns the code where << would throw, so a caller of bind() has to check it.
    EXPECT_EQ(broken.bind(1u), SQLITE_MISUSE);

    SqliteStatement empty;
    EXPECT_FALSE(empty.step());
    EXPECT_EQ(empty.column_count(), 0);
    int32_t number = 0;
    // An empty statement has no columns, so reading throws. That differs from a prepared query
    // without a row, which gives zero.
    EXPECT_THROW(empty >> number, InvalidArgumentException);

    // Preparing anew replaces the failed statement.
    broken.prepare(db_, "INSERT INTO cell VALUES (?)");
    EXPECT_EQ(broken.last_result(), SQLITE_OK);
    broken << 5u;
    // kFinalize releases the statement after the run, which leaves a null handle; another use
    // needs a new prepare().
    EXPECT_TRUE(broken.execute(SqliteStatement::kFinalize));
    EXPECT_EQ(broken.handle(), nullptr);
    EXPECT_EQ(count("SELECT count(*) FROM cell WHERE v = 5"), 1);
}

TEST_F(SqliteStatementTest, integers_keep_their_bits) {
    uint64_t const largest = std::numeric_limits<uint64_t>::max();
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    // SQLite integers are signed 64-bit, so the largest unsigned value is stored as -1. Read back
    // as unsigned it is the same bits again, and as int32_t it is -1.
    insert.bind(largest);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // An unsigned 16-bit value must be widened without its top bit becoming a sign: 65535 has to
    // stay 65535 and not turn into -1.
    insert.bind(static_cast<uint16_t>(65535));
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // The smallest signed value has just the top bit set, which reads back unsigned as 1 << 63.
    insert.bind(std::numeric_limits<int64_t>::min());
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));

    // v is selected twice because each read uses up a column, and the same value is read once as
    // signed and once as unsigned.
    SqliteStatement stored(db_, "SELECT v, v, typeof(v) FROM cell ORDER BY rowid");
    ASSERT_TRUE(stored.step());
    int32_t as_int = 0;
    uint64_t as_unsigned = 0;
    std::string type;
    stored >> as_int >> as_unsigned >> type;
    EXPECT_EQ(as_int, -1);
    EXPECT_EQ(as_unsigned, largest);
    EXPECT_EQ(type, "integer");
    ASSERT_TRUE(stored.step());
    stored >> as_int >> as_unsigned;
    EXPECT_EQ(as_int, 65535);
    ASSERT_TRUE(stored.step());
    stored >> as_int >> as_unsigned;
    EXPECT_EQ(as_unsigned, uint64_t{1} << 63);
}

TEST_F(SqliteStatementTest, text_binders_copy_or_bind_in_place) {
    std::string owned = "copied";
    char in_place[] = "in place";
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    insert.bind(owned);
    // Changes the string between bind and execution. The stored row is 'copied', so binding a
    // std::string must have taken a copy.
    owned.assign("changed before the step");
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    insert.bind(String("sdk text"));
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // The buffer lives until the end of the test, as a text bound in place needs.
    insert.bind_text(in_place, false);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // bind() without an argument binds NULL and uses up the parameter.
    insert.bind();
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    insert.bind(2.5);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    insert.bind(true);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));

    // quote() shows type and value together: text appears in quotes, while NULL and numbers stand
    // bare. The true bound above thus shows as the integer 1.
    SqliteStatement stored(db_, "SELECT quote(v) FROM cell ORDER BY rowid");
    std::vector<std::string> seen;
    while (stored.step()) {
        std::string text;
        stored >> text;
        seen.push_back(text);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"'copied'", "'sdk text'", "'in place'", "NULL", "2.5", "1"}));
}

// The no-copy write path takes exactly the bytes of the view: a cut from a longer buffer stops at its
// size, a NUL inside stays, an empty view with data is an empty text and one without data is NULL.
TEST_F(SqliteStatementTest, bind_static_takes_the_bytes_of_the_view) {
    // Static storage keeps the bytes alive for as long as the statement may refer to them.
    static char const kBuffer[] = "abcdef";
    struct Case {
        std::string_view text;
        char const* stored;  // hex(v) || ':' || typeof(v)
    };
    // The first view cuts abc out of abcdef, hex 616263. The second gives its length of 3
    // explicitly, since a plain literal would end at the NUL, and stores 610062.
    Case const cases[] = {
        {std::string_view(kBuffer, 3), "616263:text"},
        {std::string_view("a\0b", 3), "610062:text"},
        {std::string_view(kBuffer, 0), ":text"},
        {std::string_view(), ":null"},
    };
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    for (Case const& c : cases) {
        ASSERT_EQ(insert.bind_static(c.text), SQLITE_OK);
        ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    }
    // hex() of NULL is an empty text and not NULL, so the joined string is ":null" and tells a
    // NULL from an empty text.
    SqliteStatement stored(db_, "SELECT hex(v) || ':' || typeof(v) FROM cell ORDER BY rowid");
    for (Case const& c : cases) {
        ASSERT_TRUE(stored.step());
        std::string text;
        stored >> text;
        EXPECT_EQ(text, c.stored);
    }
    EXPECT_FALSE(stored.step());
}

// Bound in place: the step reads the caller's bytes as they are then, and the follow-up sees them too.
TEST_F(SqliteStatementTest, bind_static_reads_the_callers_bytes_at_the_step) {
    SqliteStatement insert(db_, "INSERT INTO value (path, domainid, data) VALUES (?, 1, 'x')",
                           "SELECT id FROM value WHERE path = ?");
    char path[] = "first";
    insert.bind_static(path);
    // Changes a byte after the bind and before the run, so 'First' is stored. The buffer must
    // therefore stay alive and unchanged until execute has returned.
    path[0] = 'F';
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // Text comparison is case-sensitive here, so the follow-up finds the row only because it also
    // reads the changed bytes; "first" would match nothing.
    EXPECT_EQ(insert.follow_up_value(), 1);
    EXPECT_EQ(count("SELECT count(*) FROM value WHERE path = 'First'"), 1);
}

// ---- Values by type

Value make_binary(std::vector<uint8_t> const& bytes) {
    // data() of an empty vector may or may not be null, so the pointer is set to null explicitly
    // for a size of 0.
    return Value(Binary{bytes.size(), bytes.empty() ? nullptr : bytes.data()});
}

TEST_F(SqliteStatementTest, values_round_trip_by_their_type) {
    Value map;
    map.ensure_object().insert("a", Value("text"));
    map.ensure_object().insert("b", Value(1));
    Value vector;
    vector.ensure_vector() << Value(1) << Value("two") << Value(3.5);
    Value structure = map;
    // Starts from the same members as the map but with another type, to show that the two
    // round-trip separately although both are stored as text.
    structure.convert(ValueType::Struct);

    struct Case {
        char const* name;
        Value value;
        char const* storage;  // SQLite's type of what was stored
    };
    // The values sit at edges: a string with a non-ASCII letter, bytes with a zero inside, an
    // int64 beyond 32 bits, negative time spans and the largest unsigned numbers, which SQLite can
    // hold only as signed 64-bit integers.
    Case const cases[] = {
        {"bool", Value(true), "integer"},
        {"int", Value(-12), "integer"},
        {"double", Value(0.25), "real"},
        {"string", Value("héllo"), "text"},
        {"vector", vector, "text"},
        {"map", map, "text"},
        {"struct", structure, "text"},
        {"binary", make_binary({0, 1, 2, 255}), "blob"},
        {"empty binary", make_binary({}), "blob"},
        {"int64", Value(static_cast<long long>(-(int64_t{1} << 40))), "integer"},
        {"datetime", Value(Timestamp(int64_t{1700000000123456789})), "integer"},
        {"timespan", Value(Timespan(int64_t{-5000})), "integer"},
        {"uint64", Value(std::numeric_limits<unsigned long long>::max()), "integer"},
        {"uint32", Value(std::numeric_limits<unsigned int>::max()), "integer"},
    };
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    for (Case const& c : cases) {
        insert.bind_value(c.name, c.value);
        ASSERT_TRUE(insert.execute(SqliteStatement::kReset)) << c.name;
    }
    SqliteStatement stored(db_, "SELECT v, typeof(v) FROM cell ORDER BY rowid");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(stored.step());
        Value read;
        // The type has to be supplied by the caller because the column does not tell it: "integer"
        // alone stands for bool, int, int64, datetime, timespan, uint64 and uint32.
        stored.read_column_as(read, c.value.type());
        std::string storage;
        // The typed read moves the same index as >>, so this read gets the second column,
        // typeof(v).
        stored >> storage;
        EXPECT_EQ(read.type(), c.value.type());
        EXPECT_TRUE(read == c.value);
        EXPECT_EQ(storage, c.storage);
    }
}

TEST_F(SqliteStatementTest, containers_are_stored_as_json_with_wide_integers_as_base64) {
    Value map;
    // The cast makes this an Int64 value, which goes into the JSON as a base64 string; the Null
    // next to it becomes a JSON null. A plain int keeps its number.
    map.ensure_object().insert("big", Value(static_cast<long long>(1)));
    map.ensure_object().insert("n", Value());
    Value null_member;
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    insert.bind_value("member", map);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // A Null member stores its name.
    insert.bind_value("the name", null_member);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    // A type without a column form binds nothing, so the next value takes the parameter.
    Value any;
    any.set_type(ValueType::Any);
    insert.bind_value("any", any);
    // The previous call left the index where it was, so 3 lands in the only parameter. Had it
    // moved on, this bind would be out of range.
    insert.bind_value("after", Value(3));
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));

    SqliteStatement stored(db_, "SELECT v FROM cell ORDER BY rowid");
    std::vector<std::string> seen;
    while (stored.step()) {
        std::string text;
        stored >> text;
        seen.push_back(text);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"big":"AQAAAAAAAAA=","n":null})", "the name", "3"}));
}

TEST_F(SqliteStatementTest, events_are_stored_without_their_session) {
    Message message;
    message.set_name("ValueChanged");
    message.set_domain("plant");
    message.set_severity(Severity::Warning);
    Event event;
    event.set_name("ValueChanged");
    event.set_domain("plant");
    event.set_payload(Value(static_cast<ConstMessageView>(message)));
    Session session;
    session.set_user("operator-7");
    session.set_id("session-id-9");
    // Gives the event a recognizable user and session id, so that a leak into the stored text can
    // be found by a plain search.
    event.set_session(session);
    Value event_value(static_cast<ConstEventView>(event));
    ASSERT_EQ(event_value.type(), ValueType::Event);

    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    insert.bind_value("event", event_value);
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    insert.bind_value("message", Value(static_cast<ConstMessageView>(message)));
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));

    SqliteStatement stored(db_, "SELECT v FROM cell ORDER BY rowid");
    ASSERT_TRUE(stored.step());
    std::string event_text;
    stored >> event_text;
    // The name has to be present: without this check an empty text would pass the two searches for
    // session data below.
    EXPECT_NE(event_text.find("ValueChanged"), std::string::npos);
    EXPECT_EQ(event_text.find("operator-7"), std::string::npos);
    EXPECT_EQ(event_text.find("session-id-9"), std::string::npos);
    ASSERT_TRUE(stored.step());
    Value read;
    // The message is rebuilt from its stored text; the column itself does not say that it holds
    // one.
    stored.read_column_as(read, ValueType::Message);
    EXPECT_EQ(read.type(), ValueType::Message);
}

TEST_F(SqliteStatementTest, typed_reading_needs_a_row_and_a_column) {
    ASSERT_FALSE(db_.exec("INSERT INTO cell VALUES (NULL);", true));
    // The columns are NULL, 'x' and 5. The reads below use them up one at a time, and reaching the
    // 5 at the right moment proves which calls move the index.
    SqliteStatement query(db_, "SELECT v, 'x', 5 FROM cell");
    Value out(7);
    // Typed reading is stricter than >>: before the first step it throws, where the stream
    // operator would give a zero.
    EXPECT_THROW(query.read_column_as(out, ValueType::Int), InvalidArgumentException);
    ASSERT_TRUE(query.step());

    // Null reads no column; a NULL column read as a container leaves the node as it was.
    query.read_column_as(out, ValueType::Null);
    EXPECT_EQ(out.type(), ValueType::Null);
    out.set(7);
    // Takes the NULL column. The value was set to 7 just before, so an untouched node can be told
    // from one that was cleared.
    query.read_column_as(out, ValueType::Map);
    EXPECT_TRUE(out == Value(7));
    // A type without a column form takes its column and stores nothing.
    query.read_column_as(out, static_cast<ValueType>(20));
    EXPECT_TRUE(out == Value(7));
    // Gets the 5 of the third column, so the Null read took no column and the two reads after it
    // took one each. The next read has none left and throws.
    query.read_column_as(out, ValueType::Int64);
    EXPECT_TRUE(out == Value(static_cast<long long>(5)));
    EXPECT_THROW(query.read_column_as(out, ValueType::Int), InvalidArgumentException);

    EXPECT_FALSE(query.step());
    // The finished query has no current row, so the read fails whatever the column.
    EXPECT_THROW(query.read_column_as(out, ValueType::String), InvalidArgumentException);
}

TEST_F(SqliteStatementTest, column_blob_gives_the_bytes) {
    // The zero in the middle shows that the length comes from the column and not from a
    // terminator.
    std::vector<uint8_t> const bytes = {9, 0, 8};
    SqliteStatement insert(db_, "INSERT INTO cell VALUES (?)");
    insert.bind_value("blob", make_binary(bytes));
    ASSERT_TRUE(insert.execute(SqliteStatement::kReset));
    SqliteStatement query(db_, "SELECT v, NULL FROM cell");
    ASSERT_TRUE(query.step());
    // Columns are addressed by number from 0 here, independent of the running index. NULL and a
    // number past the last column both give an empty vector, so a caller cannot tell them from an
    // empty blob.
    EXPECT_EQ(query.column_blob(0), bytes);
    EXPECT_TRUE(query.column_blob(1).empty());
    EXPECT_TRUE(query.column_blob(5).empty());
}

}  // namespace
}  // namespace OrvixSrv
