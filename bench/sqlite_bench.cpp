// Inserts 200 000 event-like rows (time, name, domain, severity, source and a JSON payload) in one
// transaction, once through the helper library's statement and transaction classes and once through the
// SQLite C API directly, with the same connection flags, pragmas and data. Both bind as a raw-API user at
// their best does: one prepared statement for all rows, and texts with their lengths and without a copy
// (SQLITE_STATIC, through the statement layer's `bind_static`), as the rows outlive each step. The gap
// between the two is what the wrapper costs per row; the last line gives it as a ratio (bench_ratio.h):
// the raw time divided by the wrapper's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Helper/sqlite_database.h"
#include "Helper/sqlite_statement.h"
#include "bench_ratio.h"
#include "scratch_directory.h"

namespace {

using OrvixSrv::SqliteDatabase;
using OrvixSrv::SqliteStatement;
using OrvixSrv::SqliteTransaction;

constexpr int kRows = 200000;
// synchronous=OFF with the journal in memory: the logger's fastest mode, so that the disk weighs least
// and the per-row cost of the code shows.
// The raw side runs the same two texts as the wrapper's mode 5.
constexpr int32_t kPragmaMode = 5;
constexpr char const* kPragmas[] = {"PRAGMA synchronous=OFF;", "PRAGMA journal_mode=MEMORY;"};

constexpr char kCreateSql[] =
    "CREATE TABLE event (time INTEGER, name TEXT, domain TEXT, severity INTEGER, source TEXT, payload TEXT);";
constexpr char kInsertSql[] =
    "INSERT INTO event (time, name, domain, severity, source, payload) VALUES (?, ?, ?, ?, ?, ?)";

struct EventRow {
    int64_t time;
    std::string name;
    std::string domain;
    int32_t severity;
    std::string source;
    std::string payload;
};

std::vector<EventRow> const& rows() {
    static std::vector<EventRow> const made = [] {
        static char const* const kNames[] = {"ValueChanged", "LimitExceeded", "StateChanged", "UserLogin"};
        static char const* const kDomains[] = {"plant", "line-1", "line-2"};
        std::vector<EventRow> out;
        out.reserve(kRows);
        char payload[256];
        for (int i = 0; i < kRows; ++i) {
            std::snprintf(payload, sizeof payload,
                          R"({"symbol":"Line%d::Pump%d::Speed","value":%d.%02d,"quality":"good","limit":%d,)"
                          R"("unit":"rpm","operator":"shift-%d"})",
                          i % 7, i % 13, 1000 + i % 900, i % 100, 1500 + i % 50, i % 3);
            out.push_back(EventRow{1700000000000000000LL + int64_t{i} * 1000000, kNames[i % 4], kDomains[i % 3], i % 5,
                                   "Line" + std::to_string(i % 7) + "::Pump" + std::to_string(i % 13), payload});
        }
        return out;
    }();
    return made;
}

// A fresh database file in a directory of its own, removed afterwards.
class ScratchFile {
public:
    std::string path() const { return directory_ / "events.db"; }
    void remove_database() const {
        for (char const* suffix : {"", "-journal"}) std::remove((path() + suffix).c_str());
    }
    bool valid() const { return directory_.valid(); }

private:
    OrvixSrv::File::testing::ScratchDirectory const directory_;
};

void set_rate(benchmark::State& state) {
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_insert_wrapper(benchmark::State& state) {
    std::vector<EventRow> const& data = rows();
    ScratchFile scratch;
    if (!scratch.valid()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        scratch.remove_database();
        SqliteDatabase db;
        db.open(scratch.path(), false);
        if (db.state() != OrvixSrv::kSqliteStateOk || db.set_pragma_mode(kPragmaMode) || db.exec(kCreateSql, true)) {
            state.SkipWithError("cannot set up the database");
            return;
        }
        state.ResumeTiming();

        {
            SqliteTransaction transaction(db);
            SqliteStatement insert(db, kInsertSql);
            transaction.begin();
            for (EventRow const& row : data) {
                insert.bind(row.time);
                insert.bind_static(row.name);
                insert.bind_static(row.domain);
                insert.bind(row.severity);
                insert.bind_static(row.source);
                insert.bind_static(row.payload);
                if (!insert.execute(SqliteStatement::kReset)) {
                    state.SkipWithError("insert failed");
                    break;
                }
            }
            if (transaction.commit() != OrvixSrv::ErrorValue::SUCCESS) state.SkipWithError("commit failed");
        }

        state.PauseTiming();
        db.close();
        state.ResumeTiming();
    }
    set_rate(state);
}

void bind_text(sqlite3_stmt* statement, int number, std::string const& text) {
    sqlite3_bind_text(statement, number, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BM_insert_raw(benchmark::State& state) {
    std::vector<EventRow> const& data = rows();
    ScratchFile scratch;
    if (!scratch.valid()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        scratch.remove_database();
        sqlite3* db = nullptr;
        bool ok =
            sqlite3_open_v2(scratch.path().c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK;
        for (char const* pragma : kPragmas) ok = ok && sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) == SQLITE_OK;
        ok = ok && sqlite3_exec(db, kCreateSql, nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) {
            sqlite3_close(db);
            state.SkipWithError("cannot set up the database");
            return;
        }
        state.ResumeTiming();

        sqlite3_stmt* insert = nullptr;
        sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr);
        for (EventRow const& row : data) {
            sqlite3_bind_int64(insert, 1, row.time);
            bind_text(insert, 2, row.name);
            bind_text(insert, 3, row.domain);
            sqlite3_bind_int64(insert, 4, row.severity);
            bind_text(insert, 5, row.source);
            bind_text(insert, 6, row.payload);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                state.SkipWithError("insert failed");
                break;
            }
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError("commit failed");
        }

        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    set_rate(state);
}

// Each iteration writes a whole database; a handful of them, alternating, keeps drift between the two low.
BENCHMARK(BM_insert_wrapper)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_insert_raw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_insert_wrapper)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_insert_raw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv, {{"insert", "sqlite-raw", "BM_insert_wrapper", "BM_insert_raw"}});
}
