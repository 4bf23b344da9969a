// The logger's intake: 200,000 message events (three parameters, one localization each) handed to on_change
// until the last one is committed, against the same rows written through the SQLite C API into an in-memory
// and a file database, as the logger keeps them: the same schema, the same pragmas (MODE 1 for the file,
// mode 5 for memory), 1,000 events per transaction on both. The raw writer is at its best: statements
// prepared once, texts bound without a copy, rows written complete (no second pass over pendingChange), the
// ids taken from the in-memory insert. Opening and the schema are set up with the timer paused. The ratio line
// gives the raw time divided by the logger's; both rates are printed after it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "logger/orvix_sqlite_logger.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace {

using namespace OrvixSrv;

// Stores the same generated rows along two paths and leaves the seconds of each in a global, from
// which main prints rates after the ratio. make_row is the one source of data: make_event wraps a
// row for the logger, while RawStatements binds its fields straight into SQL. Both benchmarks
// build their input and open their databases with the timer paused, time only the intake, and
// pause again for closing. Each iteration works in its own scratch directory, so no run finds rows
// of an earlier one.
constexpr int kEvents = 200000;
constexpr int kBatch = 1000;
constexpr char kText[] = "Pump 4 of line 2 stopped: pressure above the limit";

class BenchHost : public Testing::NullHost {
public:
    // Keys not listed get an empty Value. MAXENTRIES is 400,000, twice the events of a run, so the
    // intake stays below the limit. MODE and MAXENTRYLENGTH have to agree with set_modes(1) and
    // create_schema(255) in BM_raw_sqlite, or the two sides would write under different settings.
    Value get_config_value(Context const&, char const* name) override {
        std::string const key(name);
        if (key == "MODE") return Value(1);
        if (key == "MAXENTRIES") return Value(kEvents * 2);
        if (key == "MAXENTRYLENGTH") return Value(255);
        return Value();
    }
    ErrorValue set_friendly_name(Context const&, char const*) override { return ErrorValue::SUCCESS; }
    using NullHost::register_listener;
    // Overriding one overload hides the others of the base, hence the using line above. The map
    // borrows the pointers, and a second listener of the same type replaces the first.
    ErrorValue register_listener(Context const&, IOrvixSrvListener* listener, char const*, Value const*) override {
        listeners[listener->type()] = listener;
        return ErrorValue::SUCCESS;
    }
    // The answer is the same text for whatever is asked, and the raw writer binds the same kText,
    // so both sides store localizations of equal length.
    String try_localize(Context const&, ILocalizable*) override { return String(kText); }
    std::map<ListenerType, IOrvixSrvListener*> listeners;
};

struct Row {
    std::string event_name;
    std::string message_name;
    int64_t raised = 0;
    int64_t received = 0;
    std::string p0;
    int32_t p1 = 0;
    double p2 = 0.0;
};

// Row 47, for example, gets p0 "Pump 7", p1 47, p2 9.5 and a raised time ending in 047000, with
// received 500 later. The same i gives the same row, which keeps the two benchmarks comparable.
Row make_row(int i) {
    Row row;
    row.event_name = "PumpStopped";
    row.message_name = "PUMP_STOPPED";
    row.raised = 1700000000000000000LL + int64_t{i} * 1000;
    row.received = row.raised + 500;
    row.p0 = "Pump " + std::to_string(i % 40);
    row.p1 = i;
    row.p2 = 2.5 + i % 10;
    return row;
}

// The payload is taken from the message last, after its parameters and times are set. The domain
// "Plant" is also the literal in kInsertEvent; change both together.
Event make_event(Row const& row) {
    Message message;
    message.set_name(row.message_name.c_str());
    message.set_domain("Plant");
    message.set_severity(Severity::Warning);
    message.set_time_raised(Timestamp(row.raised));
    ObjectView const parameters = message.parameters().ensure_object();
    parameters.insert("0", Value(row.p0.c_str()));
    parameters.insert("1", Value(row.p1));
    parameters.insert("2", Value(row.p2));
    Event event;
    event.set_name(row.event_name.c_str());
    event.set_domain("Plant");
    event.set_time_received(Timestamp(row.received));
    event.set_payload(Value(static_cast<ConstMessageView>(message)));
    return event;
}

// Seconds of the latest finished iteration. A value of 0.0 means that the benchmark has not
// completed, for example because a filter left it out, and main then prints no rate for it.
double g_logger_seconds = 0.0;
double g_raw_seconds = 0.0;

void BM_logger_on_change(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Event> events;
        events.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) events.push_back(make_event(make_row(i)));
        // Declared before the host and the logger, so it is destroyed after them and the directory
        // outlasts the open database.
        File::testing::ScratchWorkingDirectory const scratch;
        BenchHost host;
        initialize_api(&host);
        {
            // The inner block ends the logger while the timer is paused and while the host it
            // points to still exists.
            SqliteLogger::OrvixSqliteLogger logger(&host);
            if (logger.init(Context("OrvixSqliteLogger"), Value()) != ErrorValue::SUCCESS) {
                state.SkipWithError("init failed");
                return;
            }
            // One open session in "en", whose locale is localized: every event gets one text.
            Context session_context("Plant");
            Session session;
            session.set_id("5A7C1E90-1111-4222-8333-944455556666");
            session.set_locale("en");
            session_context.set_session(session);
            // The host above only records listeners and calls none of them, so the benchmark plays
            // the host and calls the interfaces itself.
            static_cast<IOrvixSrvSessionListener&>(logger).on_login(session_context);
            logger.localized_locales().insert("en");
            auto& listener = static_cast<IOrvixSrvEventListener&>(logger);
            Context const context("Plant");
            state.ResumeTiming();
            auto const begin = std::chrono::steady_clock::now();
            // The events are moved from, so the vector cannot serve a second pass; each iteration
            // builds it anew.
            for (Event& event : events) listener.on_change(context, std::move(event), String(""));
            // Returns once the queued events are committed. Without this call the clock would stop
            // while events could still be waiting to be written.
            listener.on_remove_event(context, Event(), String(""));
            g_logger_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            state.PauseTiming();
            static_cast<IOrvixSrvShutdownListener&>(logger).on_shutdown(Context("OrvixSqliteLogger"));
        }
        // Runs the 200,000 destructors before the timer resumes.
        events.clear();
        state.ResumeTiming();
    }
}

// The placeholders are, in order, id, eventName, payloadName, timeRaised and timeReceived; write()
// binds them by these positions 1 to 5.
constexpr char kInsertEvent[] =
    "INSERT INTO event_with_msg_or_alarm_as_payload (id, pendingChange, extensionSessionId, payloadType, severity, "
    "eventName, payloadName, sessionid, eventDomain, domain, timeRaised, timeReceived) VALUES (?, 0, '', 3, 2, ?, ?, "
    "'', 'Plant', 'Plant', ?, ?)";
constexpr char kInsertParameter[] =
    "INSERT INTO msg_or_alarm_parameter (id, position, name, type, data) VALUES (?, ?, ?, ?, ?)";
constexpr char kInsertLocalization[] =
    "INSERT OR REPLACE INTO event_name_localizations (id, locale, data) VALUES (?, ?, ?)";

// Keeps three prepared statements for one connection, which it borrows. It has to be destroyed
// before the connection is closed, since SQLite does not fully close a connection that still has
// unfinalized statements.
struct RawStatements {
    explicit RawStatements(sqlite3* connection) : db(connection) {
        sqlite3_prepare_v2(db, kInsertEvent, -1, &event, nullptr);
        sqlite3_prepare_v2(db, kInsertParameter, -1, &parameter, nullptr);
        sqlite3_prepare_v2(db, kInsertLocalization, -1, &localization, nullptr);
    }
    ~RawStatements() {
        sqlite3_finalize(event);
        sqlite3_finalize(parameter);
        sqlite3_finalize(localization);
    }
    // Writes one event with the id (0: the database picks it) and answers the row id.
    int64_t write(Row const& row, int64_t id) {
        if (id > 0) {
            sqlite3_bind_int64(event, 1, id);
        } else {
            // A reset keeps old bindings, so NULL is bound explicitly; otherwise an id from an
            // earlier call would be used again.
            sqlite3_bind_null(event, 1);
        }
        // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the row must stay
        // alive and unchanged until the step below.
        sqlite3_bind_text(event, 2, row.event_name.data(), static_cast<int>(row.event_name.size()), SQLITE_STATIC);
        sqlite3_bind_text(event, 3, row.message_name.data(), static_cast<int>(row.message_name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(event, 4, row.raised);
        sqlite3_bind_int64(event, 5, row.received);
        sqlite3_step(event);
        sqlite3_reset(event);
        // Read before the parameter inserts, because a later insert on this connection can replace
        // the value.
        int64_t const written = sqlite3_last_insert_rowid(db);
        static char const* const names[] = {"0", "1", "2"};
        // Positions count from 1 and names from 0: position 2 is stored under the name "1". The
        // type number goes with the bound value: 4 with text, 2 with the integer, 3 with the
        // double.
        for (int position = 1; position <= 3; ++position) {
            sqlite3_bind_int64(parameter, 1, written);
            sqlite3_bind_int(parameter, 2, position);
            sqlite3_bind_text(parameter, 3, names[position - 1], 1, SQLITE_STATIC);
            if (position == 1) {
                sqlite3_bind_int(parameter, 4, 4);
                sqlite3_bind_text(parameter, 5, row.p0.data(), static_cast<int>(row.p0.size()), SQLITE_STATIC);
            } else if (position == 2) {
                sqlite3_bind_int(parameter, 4, 2);
                sqlite3_bind_int(parameter, 5, row.p1);
            } else {
                sqlite3_bind_int(parameter, 4, 3);
                sqlite3_bind_double(parameter, 5, row.p2);
            }
            sqlite3_step(parameter);
            sqlite3_reset(parameter);
        }
        sqlite3_bind_int64(localization, 1, written);
        sqlite3_bind_text(localization, 2, "en", 2, SQLITE_STATIC);
        sqlite3_bind_text(localization, 3, kText, sizeof kText - 1, SQLITE_STATIC);
        sqlite3_step(localization);
        sqlite3_reset(localization);
        return written;
    }
    sqlite3* db;
    sqlite3_stmt* event = nullptr;
    sqlite3_stmt* parameter = nullptr;
    sqlite3_stmt* localization = nullptr;
};

void BM_raw_sqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Row> rows;
        rows.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) rows.push_back(make_row(i));
        File::testing::ScratchWorkingDirectory const scratch;
        {
            // The logger's own schema and pragmas, set up by its database pair; the writing is raw.
            SqliteLogger::DatabasePair pair("logger.db");
            // The steps run in this order and the first failure skips the rest.
            if (pair.open() != ErrorValue::SUCCESS || pair.set_modes(1) != ErrorValue::SUCCESS ||
                pair.create_schema(255) != ErrorValue::SUCCESS) {
                state.SkipWithError("setup failed");
                return;
            }
            {
                // This block finalizes both sets of statements before pair.close() below.
                RawStatements memory(pair.memory().handle());
                RawStatements file(pair.persistent().handle());
                state.ResumeTiming();
                auto const begin = std::chrono::steady_clock::now();
                // 200 rounds of 1,000 rows. The second bound in the inner loop matters only if
                // kEvents stops being a multiple of kBatch.
                for (int first = 0; first < kEvents; first += kBatch) {
                    // Without an explicit transaction SQLite would commit after each single
                    // insert.
                    sqlite3_exec(file.db, "BEGIN", nullptr, nullptr, nullptr);
                    sqlite3_exec(memory.db, "BEGIN", nullptr, nullptr, nullptr);
                    // The in-memory insert runs first, as its result is an argument of the file
                    // insert; the event thus has the same id in both databases.
                    for (int i = first; i < first + kBatch && i < kEvents; ++i)
                        file.write(rows[i], memory.write(rows[i], 0));
                    sqlite3_exec(file.db, "COMMIT", nullptr, nullptr, nullptr);
                    sqlite3_exec(memory.db, "COMMIT", nullptr, nullptr, nullptr);
                }
                g_raw_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                state.PauseTiming();
            }
            pair.close();
        }
        rows.clear();
        state.ResumeTiming();
    }
}

// One iteration already handles all 200,000 events, so the count is fixed at one and the spread
// comes from three repetitions.
BENCHMARK(BM_logger_on_change)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_raw_sqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks run inside this call and fill the two globals, so the rates can be printed
    // only afterwards. The last two strings repeat the registered function names and must follow a
    // rename. Half a second, for example, prints as 400000 events/s.
    int const result =
        bench_ratio::run(argc, argv,
                         {
                             {"logger on_change", "raw-sqlite memory+file", "BM_logger_on_change", "BM_raw_sqlite"},
                         });
    // The last repetition of each.
    if (g_logger_seconds > 0.0) std::printf("rate logger on_change: %.0f events/s\n", kEvents / g_logger_seconds);
    if (g_raw_seconds > 0.0) std::printf("rate raw-sqlite memory+file: %.0f events/s\n", kEvents / g_raw_seconds);
    return result;
}
