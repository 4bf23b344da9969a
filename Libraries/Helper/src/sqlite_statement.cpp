#include "Helper/sqlite_statement.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace OrvixSrv {
namespace {

// Queries are read with `step`; `execute` refuses a text that starts with exactly this word. Only the
// upper-case word at the very start counts: the server's own data-changing texts never start so.
constexpr char kQueryWord[] = "SELECT";
constexpr std::size_t kQueryWordSize = sizeof(kQueryWord) - 1;

}  // namespace

SqliteDatabase const& SqliteStatement::database() const noexcept {
    // The connection an exception names when a statement was never bound to one.
    static SqliteDatabase const closed;
    return database_ != nullptr ? *database_ : closed;
}

SqliteStatement::SqliteStatement(SqliteDatabase& database, std::string sql, std::string follow_up_sql,
                                 int32_t follow_up_limit) {
    prepare(database, std::move(sql), std::move(follow_up_sql), follow_up_limit);
}

SqliteStatement::~SqliteStatement() { finalize_handles(); }

void SqliteStatement::finalize_handles() noexcept {
    // Finalizing a null statement is a harmless no-op in SQLite.
    sqlite3_finalize(follow_up_);
    sqlite3_finalize(statement_);
    follow_up_ = nullptr;
    statement_ = nullptr;
    index_ = 0;
    rows_ = 0;
    held_bindings_ = 0;
    bindings_stale_ = false;
}

void SqliteStatement::prepare(SqliteDatabase& database, std::string sql, std::string follow_up_sql,
                              int32_t follow_up_limit) {
    // A follow-up may be left over from a text whose main statement failed to prepare.
    finalize_handles();
    follow_up_value_ = 0;
    sql_ = std::move(sql);
    follow_up_sql_ = std::move(follow_up_sql);
    follow_up_limit_ = follow_up_limit;
    database_ = &database;
    follow_up_prepare_result_ = SQLITE_OK;

    sqlite3* const connection = database.handle();
    if (connection == nullptr) {
        last_result_ = SQLITE_MISUSE;
        if (!follow_up_sql_.empty()) follow_up_prepare_result_ = SQLITE_MISUSE;
        return;
    }
    last_result_ = sqlite3_prepare_v2(connection, sql_.c_str(), -1, &statement_, nullptr);
    if (!follow_up_sql_.empty()) {
        follow_up_prepare_result_ = sqlite3_prepare_v2(connection, follow_up_sql_.c_str(), -1, &follow_up_, nullptr);
    }
}

void SqliteStatement::finalize() noexcept { finalize_handles(); }

// A reset clears the bindings, but only in effect: SQLite's clearing frees every bound text, and the next run
// would allocate them all again. The values stay until the next step, which first sets to NULL whatever the
// new run left unbound, so that no step ever sees a value bound before a reset.
void SqliteStatement::reset_handles() noexcept {
    if (follow_up_ != nullptr) sqlite3_reset(follow_up_);
    sqlite3_reset(statement_);
    bindings_stale_ = true;
    index_ = 0;
    rows_ = 0;
    last_result_ = SQLITE_OK;
    follow_up_prepare_result_ = SQLITE_OK;
}

// Runs before the first step after a reset, while the index still counts the parameters of the new run.
void SqliteStatement::clear_stale_bindings() noexcept {
    for (int32_t number = index_ + 1; number <= held_bindings_; ++number) {
        if (follow_up_ != nullptr && (follow_up_limit_ == 0 || number <= follow_up_limit_)) {
            sqlite3_bind_null(follow_up_, number);
        }
        sqlite3_bind_null(statement_, number);
    }
    held_bindings_ = index_;
    bindings_stale_ = false;
}

void SqliteStatement::reset() noexcept {
    if (statement_ != nullptr) reset_handles();
}

int SqliteStatement::column_count() const noexcept {
    return statement_ != nullptr ? sqlite3_column_count(statement_) : 0;
}

bool SqliteStatement::step() {
    if (last_result_ != SQLITE_OK && last_result_ != SQLITE_ROW) return false;
    if (statement_ == nullptr) {
        // An empty text (or only a comment) prepares to no statement at all.
        index_ = 0;
        last_result_ = SQLITE_MISUSE;
        return false;
    }
    if (bindings_stale_) clear_stale_bindings();
    index_ = 0;
    last_result_ = sqlite3_step(statement_);
    if (last_result_ != SQLITE_ROW) return false;
    ++rows_;
    return true;
}

bool SqliteStatement::execute(int32_t mode) {
    if (sql_.size() >= kQueryWordSize && std::memcmp(sql_.data(), kQueryWord, kQueryWordSize) == 0) {
        throw InvalidQueryException(*this);
    }
    if (last_result_ != SQLITE_OK) return false;
    if (statement_ == nullptr) {
        last_result_ = SQLITE_MISUSE;
        return false;
    }
    if (bindings_stale_) clear_stale_bindings();
    last_result_ = sqlite3_step(statement_);
    bool const outcome = last_result_ == SQLITE_ROW || last_result_ == SQLITE_DONE;
    // After a constraint failure the follow-up still runs: it finds the row that was in the way.
    if (follow_up_ != nullptr && (outcome || last_result_ == SQLITE_CONSTRAINT)) {
        follow_up_value_ = sqlite3_step(follow_up_) == SQLITE_ROW ? sqlite3_column_int(follow_up_, 0) : 0;
    }
    if (mode == kFinalize) {
        finalize_handles();
    } else if (mode == kReset) {
        reset_handles();
    }
    return outcome;
}

// ---- Binding

template <typename BindFn>
int SqliteStatement::bind_with(BindFn const& bind_fn) {
    int const number = index_ + 1;
    if (follow_up_ != nullptr && (follow_up_limit_ == 0 || index_ < follow_up_limit_)) {
        bind_fn(follow_up_, number);
    }
    ++index_;
    if (index_ > held_bindings_) held_bindings_ = index_;
    if (statement_ == nullptr) return SQLITE_MISUSE;
    return bind_fn(statement_, number);
}

int SqliteStatement::bind(bool value) {
    return bind_with([value](sqlite3_stmt* s, int n) { return sqlite3_bind_int(s, n, value ? 1 : 0); });
}

int SqliteStatement::bind(int32_t value) { return bind(static_cast<int64_t>(value)); }

int SqliteStatement::bind(uint16_t value) { return bind(static_cast<int64_t>(value)); }

int SqliteStatement::bind(uint32_t value) { return bind(static_cast<int64_t>(value)); }

int SqliteStatement::bind(int64_t value) {
    return bind_with([value](sqlite3_stmt* s, int n) { return sqlite3_bind_int64(s, n, value); });
}

int SqliteStatement::bind(uint64_t value) { return bind(static_cast<int64_t>(value)); }

int SqliteStatement::bind(double value) {
    return bind_with([value](sqlite3_stmt* s, int n) { return sqlite3_bind_double(s, n, value); });
}

int SqliteStatement::bind(std::string const& text) { return bind_text(text.c_str(), true); }

int SqliteStatement::bind(String const& text) { return bind_text(text.name(), true); }

int SqliteStatement::bind(char const* text) { return bind_text(text, true); }

int SqliteStatement::bind_text(char const* text, bool copy) {
    // SQLite binds a null text as SQL NULL.
    auto const lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    return bind_with([text, lifetime](sqlite3_stmt* s, int n) { return sqlite3_bind_text(s, n, text, -1, lifetime); });
}

int SqliteStatement::bind_static(std::string_view text) {
    char const* const data = text.data();
    auto const size = static_cast<sqlite3_uint64>(text.size());
    return bind_with([data, size](sqlite3_stmt* s, int n) {
        return sqlite3_bind_text64(s, n, data, size, SQLITE_STATIC, SQLITE_UTF8);
    });
}

int SqliteStatement::bind_blob(void const* data, uint64_t size) {
    return bind_with(
        [data, size](sqlite3_stmt* s, int n) { return sqlite3_bind_blob64(s, n, data, size, SQLITE_TRANSIENT); });
}

int SqliteStatement::bind() {
    return bind_with([](sqlite3_stmt* s, int n) { return sqlite3_bind_null(s, n); });
}

void SqliteStatement::check_bound(int code) {
    if (code != SQLITE_OK) throw InvalidArgumentException(database(), *this, code);
}

SqliteStatement& SqliteStatement::operator<<(uint32_t value) {
    check_bound(bind(value));
    return *this;
}

SqliteStatement& SqliteStatement::operator<<(std::string const& text) {
    check_bound(bind(text));
    return *this;
}

SqliteStatement& SqliteStatement::operator<<(char const* text) {
    check_bound(bind(text));
    return *this;
}

// ---- Reading

void SqliteStatement::prepare_column_read() {
    if (index_ >= column_count()) {
        throw InvalidArgumentException(database(), *this);
    }
}

SqliteStatement& SqliteStatement::operator>>(int32_t& value) {
    prepare_column_read();
    if (last_result_ != SQLITE_ROW) {
        value = 0;
        return *this;
    }
    value = static_cast<int32_t>(sqlite3_column_int64(statement_, index_++));
    return *this;
}

SqliteStatement& SqliteStatement::operator>>(uint64_t& value) {
    prepare_column_read();
    if (last_result_ != SQLITE_ROW) {
        value = 0;
        return *this;
    }
    value = static_cast<uint64_t>(sqlite3_column_int64(statement_, index_++));
    return *this;
}

SqliteStatement& SqliteStatement::operator>>(double& value) {
    prepare_column_read();
    if (last_result_ != SQLITE_ROW) {
        value = 0.0;
        return *this;
    }
    value = sqlite3_column_double(statement_, index_++);
    return *this;
}

SqliteStatement& SqliteStatement::operator>>(bool& value) {
    prepare_column_read();
    if (last_result_ != SQLITE_ROW) {
        value = false;
        return *this;
    }
    value = sqlite3_column_int(statement_, index_++) != 0;
    return *this;
}

SqliteStatement& SqliteStatement::operator>>(std::string& value) {
    prepare_column_read();
    if (last_result_ != SQLITE_ROW) {
        value.clear();
        return *this;
    }
    int const column = index_++;
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) {
        value.clear();
    } else {
        value.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    return *this;
}

std::vector<uint8_t> SqliteStatement::column_blob(int column) const {
    if (statement_ == nullptr) return {};
    // The pointer first, then the size: that order never converts the value between the two calls.
    auto const* data = static_cast<uint8_t const*>(sqlite3_column_blob(statement_, column));
    int const size = sqlite3_column_bytes(statement_, column);
    if (data == nullptr || size <= 0) return {};
    return std::vector<uint8_t>(data, data + size);
}

// ---- Transactions

namespace {

constexpr char kBeginSql[] = "BEGIN TRANSACTION";
constexpr char kCommitSql[] = "COMMIT TRANSACTION";
constexpr char kRollbackSql[] = "ROLLBACK TRANSACTION";
constexpr char kBeginFailed[] = "Unable to begin transaction.";
constexpr char kCommitFailed[] = "Unable to commit transaction.";
constexpr char kRollbackFailed[] = "Unable to rollback transaction.";

}  // namespace

SqliteTransaction::SqliteTransaction(SqliteDatabase& database)
    : begin_(database, kBeginSql), commit_(database, kCommitSql), rollback_(database, kRollbackSql) {}

SqliteTransaction::~SqliteTransaction() {
    if (active_) rollback();
}

ResultPair SqliteTransaction::begin() {
    if (!begin_.execute(SqliteStatement::kReset)) return ResultPair(ErrorValue::DATABASE, kBeginFailed);
    active_ = true;
    return ResultPair();
}

ResultPair SqliteTransaction::commit() {
    if (!active_) return ResultPair();
    if (!commit_.execute(SqliteStatement::kReset)) return ResultPair(ErrorValue::DATABASE, kCommitFailed);
    active_ = false;
    return ResultPair();
}

ResultPair SqliteTransaction::rollback() {
    if (!active_) return ResultPair();
    if (!rollback_.execute(SqliteStatement::kReset)) return ResultPair(ErrorValue::DATABASE, kRollbackFailed);
    active_ = false;
    return ResultPair();
}

}  // namespace OrvixSrv
