// Stores a configuration of 5,000 nodes (a vector of device records below a root record) through the SQLite
// store, loaded with dlopen as the server loads it: the first write into a fresh database and the rewrite of
// the unchanged configuration. For comparison the same rows (path, domain, value, type, time, name, parent)
// are inserted through the SQLite C API into the same schema, with the same pragmas, in one transaction, as
// a raw-API user at their best does: one prepared statement, texts bound without a copy, the rows flattened
// beforehand. The unchanged rewrite is compared with what a raw-API user does to find that nothing changed:
// the same rows already stored, one prepared lookup per row by path and domain, its value and type
// compared with the row's, in one transaction. Only the writing (or the check) is timed; opening and the
// schema are set up with the timer paused. The ratio lines (bench_ratio.h) give the raw time divided by
// the store's.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace {

using namespace OrvixSrv;

constexpr int kDevices = 333;
// 1 root + 3 root members + 1 vector + 333 devices of 1 record and 14 members each.
constexpr int kNodes = 5000;
constexpr char kDomain[] = "Plant";
constexpr char kGuid[] = "9A0C51D2-7B44-4E0B-9B61-3F2B0C7D1E55";

// A prefix followed by a decimal number.
std::string numbered(char const* prefix, int number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

Value const& configuration() {
    static Value const made = [] {
        Value root;
        ObjectView const members = root.ensure_object();
        members.insert("NAME", Value("line 4"));
        members.insert("THREADPOOLSIZE", Value(8));
        members.insert("VERSION", Value("1.0.0.0"));
        Value devices;
        VectorView const list = devices.ensure_vector();
        for (int i = 0; i < kDevices; ++i) {
            Value device;
            ObjectView const fields = device.ensure_object();
            fields.insert("NAME", Value(numbered("Pump", i)));
            char address[32];
            std::snprintf(address, sizeof address, "192.0.2.%d", i % 250);
            fields.insert("ADDRESS", Value(address));
            fields.insert("PORT", Value(48898 + i % 7));
            fields.insert("ENABLED", Value(i % 3 != 0));
            fields.insert("TIMEOUT", Value(2.5 + i % 10));
            fields.insert("ID", Value(static_cast<long long>(1000000000000LL + i)));
            fields.insert("CYCLE", Value(Timespan(int64_t{100000000} + i)));
            fields.insert("INSTALLED", Value(Timestamp(1700000000000000000LL + int64_t{i} * 1000000000)));
            fields.insert("SERIAL", Value(static_cast<unsigned long long>(0xF000000000000000ULL + i)));
            fields.insert("DESCRIPTION", Value(numbered("Feed pump of tank ", i / 4)));
            fields.insert("UNIT", Value("rpm"));
            fields.insert("MIN", Value(0.0));
            fields.insert("MAX", Value(3000.0 + i));
            fields.insert("GROUP", Value(numbered("G", i % 12)));
            list << std::move(device);
        }
        members.insert("DEVICES", std::move(devices));
        return root;
    }();
    return made;
}

// The rows the store writes for the configuration, in the order it writes them; `parent` indexes the row of
// the parent node (-1 for the root).
struct Row {
    std::string path;
    std::string name;
    ValueType type = ValueType::Null;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;
    int parent = -1;
};

void flatten(ConstValueRef node, std::string const& path, std::string const& name, int parent, std::vector<Row>& rows) {
    Row row;
    row.path = path;
    row.name = name;
    row.type = node.type();
    switch (node.type()) {
    case ValueType::Bool: row.integer = node.get_bool() ? 1 : 0; break;
    case ValueType::Int:
    case ValueType::Double: row.real = node.get_double(); break;
    case ValueType::String: row.text = node.get_string(); break;
    case ValueType::Int64: row.integer = node.get_int64(); break;
    case ValueType::DateTime: row.integer = node.get_timestamp().nanoseconds(); break;
    case ValueType::Timespan: row.integer = node.get_timespan().nanoseconds(); break;
    case ValueType::UInt64: row.integer = static_cast<int64_t>(node.get_uint64()); break;
    default: break;
    }
    row.parent = parent;
    int const index = static_cast<int>(rows.size());
    rows.push_back(std::move(row));
    if (node.type() == ValueType::Vector) {
        for (uint64_t i = 0; i < node.size(); ++i) {
            flatten(node[static_cast<unsigned long long>(i)], path + "[" + std::to_string(i) + "]", std::to_string(i),
                    index, rows);
        }
    } else if (node.type() == ValueType::Map || node.type() == ValueType::Struct) {
        ConstObjectView const members = node.get_object();
        for (auto member = members.begin(); member != members.end(); ++member) {
            std::string const child = path.empty() ? std::string(member.name()) : path + "::" + member.name();
            flatten(ConstValueRef(*member), child, member.name(), index, rows);
        }
    }
}

std::vector<Row> const& rows() {
    static std::vector<Row> const made = [] {
        std::vector<Row> out;
        flatten(configuration(), "", "", -1, out);
        return out;
    }();
    return made;
}

// A fresh directory for the database files, removed afterwards.
class Scratch : public File::testing::ScratchDirectory {
public:
    void clear() const {
        for (char const* suffix : {".db", ".db-wal", ".db-shm"}) std::remove((*this / "Storage" + suffix).c_str());
    }
};

StorageCreateFunction create_function() {
    // Kept loaded for the whole run, as the server keeps its store.
    static void* const library = dlopen(ORVIX_SQLITE_STORAGE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<StorageCreateFunction>(dlsym(library, kStorageCreateEntry));
}

Testing::NullHost& host() {
    static Testing::NullHost instance;
    return instance;
}

IOrvixSrvStorageExt* open_store(std::string const& directory) {
    StorageCreateFunction const create = create_function();
    IOrvixSrvStorageExt* store = nullptr;
    if (create == nullptr || create(reinterpret_cast<IStorageHost*>(&host()), &host(), &store) != ErrorValue::SUCCESS) {
        return nullptr;
    }
    ErrorValue const opened = store->open(Context("OrvixSqliteStorage"), directory.c_str(), "Storage");
    if (opened != ErrorValue::FIRST_INIT && opened != ErrorValue::SUCCESS) {
        delete store;
        return nullptr;
    }
    return store;
}

ResultPair store_configuration(IOrvixSrvStorageExt& store, uint32_t flags) {
    // The store may take over the value's content, so it gets a copy, made with the timer paused.
    Value copy = configuration();
    return store.write_values(Context(kDomain), kGuid, "default", "1.0.0.0", "", &copy, flags);
}

void set_rate(benchmark::State& state) {
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kNodes, benchmark::Counter::kIsRate);
}

void BM_store_first_write(benchmark::State& state) {
    if (rows().size() != static_cast<std::size_t>(kNodes)) {
        state.SkipWithError("the configuration does not have 5000 nodes");
        return;
    }
    Scratch scratch;
    for (auto _ : state) {
        state.PauseTiming();
        scratch.clear();
        IOrvixSrvStorageExt* store = open_store(scratch.path());
        if (store == nullptr) {
            state.SkipWithError("cannot open the store");
            return;
        }
        Value copy = configuration();
        state.ResumeTiming();

        ResultPair const result =
            store->write_values(Context(kDomain), kGuid, "default", "1.0.0.0", "", &copy, kStorageWriteImmediate);

        state.PauseTiming();
        if (result.result() != ErrorValue::SUCCESS) state.SkipWithError(result.text());
        delete store;
        state.ResumeTiming();
    }
    set_rate(state);
}

void BM_store_unchanged_rewrite(benchmark::State& state) {
    Scratch scratch;
    IOrvixSrvStorageExt* store = open_store(scratch.path());
    if (store == nullptr || store_configuration(*store, kStorageWriteImmediate).result() != ErrorValue::SUCCESS) {
        state.SkipWithError("cannot store the configuration");
        delete store;
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        Value copy = configuration();
        state.ResumeTiming();
        ResultPair const result = store->write_values(Context(kDomain), kGuid, "default", "", "", &copy, 0);
        if (result.result() != ErrorValue::SUCCESS) state.SkipWithError(result.text());
    }
    delete store;
    set_rate(state);
}

// The store's schema and pragmas, run by hand.
constexpr char const* kRawSetup[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=OFF;",
    "CREATE TABLE IF NOT EXISTS value (id INTEGER PRIMARY KEY, path CHAR(255) NOT NULL, name CHAR(255) NOT NULL, "
    "domainid INTEGER NOT NULL, value BLOB, type INTEGER, parentid INTEGER REFERENCES id ON DELETE CASCADE, "
    "updated INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS domain (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name CHAR(255) NOT NULL "
    "UNIQUE, version CHAR(255) NOT NULL, guid CHAR(40))",
    "CREATE INDEX IF NOT EXISTS value_index ON value (id, domainid)",
    "CREATE INDEX IF NOT EXISTS value_parent_index ON value (parentid, domainid)",
    "CREATE UNIQUE INDEX IF NOT EXISTS value_path_index ON value (path, domainid)",
    "INSERT INTO domain (name, version, guid) VALUES ('Plant', '1.0.0.0', '9A0C51D2-7B44-4E0B-9B61-3F2B0C7D1E55')",
};
constexpr char kRawInsert[] =
    "INSERT INTO value (path, domainid, value, type, updated, name, parentid) VALUES (?,?,?,?,?,?,?)";

// Opens (creating) the raw database at `path` with the store's schema and pragmas; null when it cannot.
sqlite3* open_raw(std::string const& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    for (char const* sql : kRawSetup) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return db;
}

void bind_value(sqlite3_stmt* statement, int index, Row const& row) {
    switch (row.type) {
    case ValueType::Bool:
    case ValueType::Int64:
    case ValueType::DateTime:
    case ValueType::Timespan:
    case ValueType::UInt64: sqlite3_bind_int64(statement, index, row.integer); break;
    case ValueType::Int:
    case ValueType::Double: sqlite3_bind_double(statement, index, row.real); break;
    default:
        sqlite3_bind_text(statement, index, row.text.data(), static_cast<int>(row.text.size()), SQLITE_STATIC);
        break;
    }
}

// Inserts every row in one transaction; false when a step fails.
bool insert_rows(sqlite3* db, std::vector<Row> const& data, std::vector<int64_t>& ids) {
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, kRawInsert, -1, &insert, nullptr);
    int64_t const now = static_cast<int64_t>(std::time(nullptr));
    bool done = true;
    for (std::size_t i = 0; i < data.size() && done; ++i) {
        Row const& row = data[i];
        sqlite3_bind_text(insert, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, 1);
        bind_value(insert, 3, row);
        sqlite3_bind_int(insert, 4, static_cast<int>(row.type));
        sqlite3_bind_int64(insert, 5, now);
        sqlite3_bind_text(insert, 6, row.name.data(), static_cast<int>(row.name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 7, row.parent < 0 ? 0 : ids[static_cast<std::size_t>(row.parent)]);
        done = sqlite3_step(insert) == SQLITE_DONE;
        ids[i] = sqlite3_last_insert_rowid(db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK && done;
}

void BM_raw_insert(benchmark::State& state) {
    std::vector<Row> const& data = rows();
    Scratch scratch;
    std::string const path = scratch.path() + "/Storage.db";
    std::vector<int64_t> ids(data.size());
    for (auto _ : state) {
        state.PauseTiming();
        scratch.clear();
        sqlite3* db = open_raw(path);
        if (db == nullptr) {
            state.SkipWithError("cannot open the database");
            return;
        }
        state.ResumeTiming();

        if (!insert_rows(db, data, ids)) state.SkipWithError("insert failed");

        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    set_rate(state);
}

constexpr char kRawLookup[] = "SELECT value, type FROM value WHERE path = ? AND domainid = ?";

// Whether the stored column holds the row's value and type.
bool same_value(sqlite3_stmt* lookup, Row const& row) {
    if (sqlite3_column_int(lookup, 1) != static_cast<int>(row.type)) return false;
    switch (row.type) {
    case ValueType::Bool:
    case ValueType::Int64:
    case ValueType::DateTime:
    case ValueType::Timespan:
    case ValueType::UInt64: return sqlite3_column_int64(lookup, 0) == row.integer;
    case ValueType::Int:
    case ValueType::Double: return sqlite3_column_double(lookup, 0) == row.real;
    default: {
        auto const* text = static_cast<char const*>(sqlite3_column_blob(lookup, 0));
        auto const size = static_cast<std::size_t>(sqlite3_column_bytes(lookup, 0));
        return size == row.text.size() && (size == 0 || std::memcmp(text, row.text.data(), size) == 0);
    }
    }
}

void BM_raw_unchanged_check(benchmark::State& state) {
    std::vector<Row> const& data = rows();
    Scratch scratch;
    sqlite3* db = open_raw(scratch.path() + "/Storage.db");
    std::vector<int64_t> ids(data.size());
    if (db == nullptr || !insert_rows(db, data, ids)) {
        state.SkipWithError("cannot store the rows");
        sqlite3_close(db);
        return;
    }
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(db, kRawLookup, -1, &lookup, nullptr);
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        std::size_t changed = 0;
        for (Row const& row : data) {
            sqlite3_bind_text(lookup, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
            sqlite3_bind_int64(lookup, 2, 1);
            if (sqlite3_step(lookup) != SQLITE_ROW || !same_value(lookup, row)) ++changed;
            sqlite3_reset(lookup);
        }
        sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr);
        if (changed != 0) state.SkipWithError("a stored row differs from the configuration");
    }
    sqlite3_finalize(lookup);
    sqlite3_close(db);
    set_rate(state);
}

BENCHMARK(BM_store_first_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_raw_insert)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_store_unchanged_rewrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_raw_unchanged_check)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv,
                            {
                                {"sqlite-store first write", "raw-sqlite", "BM_store_first_write", "BM_raw_insert"},
                                {"sqlite-store unchanged rewrite", "raw-sqlite-check", "BM_store_unchanged_rewrite",
                                 "BM_raw_unchanged_check"},
                            });
}
