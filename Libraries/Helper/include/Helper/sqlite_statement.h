#pragma once

// Prepared statements and transactions on an `SqliteDatabase`. SQL text always comes from the server's own
// code; whatever comes from outside is bound as a parameter, never written into the text.
//
// A statement may carry a follow-up query on the same connection. It receives the first parameters of the
// main statement and is stepped once after every execution, and its first column is kept: the storage
// extension learns the id of the row that it has just inserted, or of the row that made the insert fail on
// a unique constraint, without a second round of binding.
//
// Binding and reading move one index: each bind takes the next parameter, each read the next column of the
// current row. A statement and a transaction belong to one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/sqlite_database.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"

struct sqlite3_stmt;

namespace OrvixSrv {

class SqliteStatement {
public:
    // Modes of `execute`: what happens to the statement afterwards.
    static constexpr int32_t kKeep = 0;
    static constexpr int32_t kFinalize = 1;
    static constexpr int32_t kReset = 2;

    // An empty statement: nothing is prepared.
    SqliteStatement() noexcept = default;
    // `follow_up_limit` is the number of leading parameters the follow-up receives; 0 gives it all.
    SqliteStatement(SqliteDatabase& database, std::string sql, std::string follow_up_sql = {},
                    int32_t follow_up_limit = 0);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement const&) = delete;
    SqliteStatement& operator=(SqliteStatement const&) = delete;

    // Finalizes what was prepared before and prepares both texts anew. A preparation error is kept as the
    // last result, and `step` and `execute` then return false without touching SQLite.
    void prepare(SqliteDatabase& database, std::string sql, std::string follow_up_sql = {},
                 int32_t follow_up_limit = 0);
    void finalize() noexcept;
    // Rewinds both statements and clears their bindings, so they can run again.
    void reset() noexcept;

    int column_count() const noexcept;
    // Reads rows: true while a row is available. A statement that finished or failed stays so until it is
    // reset or prepared again.
    bool step();
    // Runs a statement that changes data; true when SQLite completed it. A text that starts with the
    // upper-case word SELECT throws `InvalidQueryException`: queries are read with `step`.
    bool execute(int32_t mode);
    // SQLite's result of preparing the main statement, then of its last step.
    int last_result() const noexcept { return last_result_; }
    int follow_up_prepare_result() const noexcept { return follow_up_prepare_result_; }
    // Column 0 of the follow-up's row after the last execution; 0 when it gave none.
    int32_t follow_up_value() const noexcept { return follow_up_value_; }
    int32_t rows() const noexcept { return rows_; }
    std::string const& sql() const noexcept { return sql_; }
    // The main statement for callers that read columns through SQLite directly; null when not prepared.
    sqlite3_stmt* handle() const noexcept { return statement_; }

    // Binders: the next parameter of the main statement (and of the follow-up, within its limit). Each
    // returns the main statement's SQLite code. Texts are copied by SQLite, except through `bind_text`
    // without `copy` and `bind_static`, where the caller keeps the text alive until the statement has run.
    int bind(bool value);
    int bind(int32_t value);
    int bind(uint16_t value);
    int bind(uint32_t value);
    int bind(int64_t value);
    // Stored with the same 64 bits: values above the signed range are stored negative and read back as
    // they were.
    int bind(uint64_t value);
    int bind(double value);
    int bind(std::string const& text);
    int bind(String const& text);
    int bind(char const* text);
    int bind_text(char const* text, bool copy);
    // The write path of the storage and logger: `text.size()` bytes as they are (NUL bytes included, no
    // search for an end), neither copied nor measured by SQLite. The caller's bytes must outlive the step
    // (the next `execute` or `step`) and must not change before it. A view without data binds SQL NULL.
    int bind_static(std::string_view text);
    // SQL NULL.
    int bind();

    // Bind and throw `InvalidArgumentException` when SQLite refuses.
    SqliteStatement& operator<<(uint32_t value);
    SqliteStatement& operator<<(std::string const& text);
    SqliteStatement& operator<<(char const* text);

    // Read the next column of the current row. Past the last column they throw `InvalidArgumentException`;
    // without a current row they store 0 (or "") and leave the index where it is.
    SqliteStatement& operator>>(int32_t& value);
    SqliteStatement& operator>>(uint64_t& value);
    SqliteStatement& operator>>(double& value);
    SqliteStatement& operator>>(bool& value);
    SqliteStatement& operator>>(std::string& value);
    // The bytes of a column of the current row; empty for none.
    std::vector<uint8_t> column_blob(int column) const;

    // Reads the next column into `out` as a value of `type`: containers and records from their JSON text.
    // Throws `InvalidArgumentException` past the last column or without a current row.
    void read_column_as(ValueRef out, ValueType type);
    // Binds one member of a map value by its type: containers and records as their JSON text (64-bit
    // integers in it as base64), times as nanoseconds, a Null member as its name. Throws
    // `InvalidArgumentException` when SQLite refuses or the value cannot be written as JSON.
    void bind_value(char const* name, ConstValueRef value);

private:
    template <typename BindFn>
    int bind_with(BindFn const& bind_fn);
    int bind_blob(void const* data, uint64_t size);
    int bind_json(ConstValueRef value);
    SqliteDatabase const& database() const noexcept;
    void check_bound(int code);
    void prepare_column_read();
    void finalize_handles() noexcept;
    void reset_handles() noexcept;
    void clear_stale_bindings() noexcept;

    sqlite3_stmt* follow_up_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    int32_t index_ = 0;
    int32_t follow_up_limit_ = 0;
    int32_t rows_ = 0;
    int32_t follow_up_value_ = 0;
    int32_t last_result_ = 0;
    int32_t follow_up_prepare_result_ = 0;
    // The highest parameter that may hold a value, and whether values from before a reset are still held
    // (see reset_handles).
    int32_t held_bindings_ = 0;
    bool bindings_stale_ = false;
    std::string sql_;
    std::string follow_up_sql_;
    SqliteDatabase* database_ = nullptr;
};

// A transaction that rolls back when it is destroyed before a commit.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteDatabase& database);
    ~SqliteTransaction();
    SqliteTransaction(SqliteTransaction const&) = delete;
    SqliteTransaction& operator=(SqliteTransaction const&) = delete;

    // DATABASE with "Unable to begin transaction." when SQLite refuses.
    ResultPair begin();
    // Without an active transaction: SUCCESS, and the database is not touched. A failed commit or rollback
    // gives DATABASE and leaves the transaction active.
    ResultPair commit();
    ResultPair rollback();
    bool active() const noexcept { return active_; }

private:
    SqliteStatement begin_;
    SqliteStatement commit_;
    SqliteStatement rollback_;
    bool active_ = false;
};

}  // namespace OrvixSrv
