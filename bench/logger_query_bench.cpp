// ListEvents over 200,000 stored events: a page of 50 with a two-condition filter and an ordering, answered
// by the logger (query construction, the statement cache, the rows folded into events and answer records)
// against the same SQL (the count of all matches and the page) prepared once and stepped with the raw SQLite
// C API in the same run, every column of every row read. The events are stored once, with mode 4, before the timers run. Also prints the rate of
// subscription re-runs that the change counter answers unchanged.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "OrvixSrvExt.h"
#include "bench_ratio.h"
#include "logger/event_query_construction.h"
#include "logger/orvix_sqlite_logger.h"
#include "null_host.h"
#include "scratch_directory.h"

namespace {

using namespace OrvixSrv;

// Fills one logger with events on first use and lets three benchmarks query it. The logger
// benchmark sends a paged command; the raw one takes the SQL text from the logger's own query
// construction and steps it on the logger's in-memory database, so both read the same rows. The
// third repeats a subscribed query while nothing changes. Because the store is shared, a benchmark
// that added events would alter the results of the others.
constexpr int kEvents = 200000;
// Matches events whose i % 4 is 0 and whose i % 5 is 3 or 4. In each 20 events these are the ones
// with i % 20 equal to 4 or 8, so 20,000 of the 200,000 match and a page of 50 is always full.
constexpr char kPaging[] = R"({"limit":50,"orderBy":"severity DESC",
    "filter":[{"path":"severity","comparator":">=","value":3},{"logic":"AND"},
              {"path":"domain","comparator":"==","value":"Line2"}]})";

class BenchHost : public Testing::NullHost {
public:
    Value get_config_value(Context const&, char const* name) override {
        std::string const key(name);
        if (key == "MODE") return Value(4);
        if (key == "MAXENTRIES") return Value(kEvents * 2);
        if (key == "MAXENTRYLENGTH") return Value(255);
        return Value();
    }
    ErrorValue set_friendly_name(Context const&, char const*) override { return ErrorValue::SUCCESS; }
    using NullHost::register_listener;
    // Stored fetches the Event and Shutdown listeners from this map, so it is usable only after
    // init has registered them. The pointers are borrowed and end with the logger.
    ErrorValue register_listener(Context const&, IOrvixSrvListener* listener, char const*, Value const*) override {
        listeners[listener->type()] = listener;
        return ErrorValue::SUCCESS;
    }
    std::map<ListenerType, IOrvixSrvListener*> listeners;
};

// The logger with its events, made once for every benchmark of the run.
struct Stored {
    // The members are constructed before this body runs, so the scratch directory is already the
    // working directory when the logger opens its database.
    Stored() {
        initialize_api(&host);
        logger = std::make_unique<SqliteLogger::OrvixSqliteLogger>(&host);
        // There is no benchmark state here to report the failure to, and no benchmark could run
        // without the data.
        if (logger->init(Context("OrvixSqliteLogger"), Value()) != ErrorValue::SUCCESS) std::abort();
        auto* const events = static_cast<IOrvixSrvEventListener*>(host.listeners[ListenerType::Event]);
        for (int i = 0; i < kEvents; ++i) {
            Message message;
            message.set_name("PUMP_STOPPED");
            // Event 4, for example, gets "Line2", severity 4 and "Pump 4"; event 5 gets "Line1",
            // severity 0 and "Pump 5".
            message.set_domain(i % 4 == 0 ? "Line2" : "Line1");
            message.set_severity(static_cast<Severity>(i % 5));
            message.set_time_raised(Timestamp(1700000000000000000LL + int64_t{i} * 1000));
            message.parameters().ensure_object().insert("0", Value(("Pump " + std::to_string(i % 40)).c_str()));
            Event event;
            event.set_name("PumpStopped");
            event.set_domain(message.domain());
            event.set_time_received(Timestamp(1700000000000000000LL + int64_t{i} * 1000 + 500));
            event.set_payload(Value(static_cast<ConstMessageView>(message)));
            events->on_change(Context("Line"), event, String(""));
        }
        // The removal waits for every queued event to be committed.
        events->on_remove_event(Context("Line"), Event(), String(""));
        context = Context("Panel");
        Session session;
        session.set_id("bench");
        // The raw benchmark binds the same locale as its first parameter; the two must stay equal
        // for the queries to match.
        session.set_locale("en-US");
        context.set_session(session);
    }
    ~Stored() {
        // The listener pointer comes from the logger, so shutdown has to be called before the
        // reset.
        static_cast<IOrvixSrvShutdownListener*>(host.listeners[ListenerType::Shutdown])->on_shutdown(Context("x"));
        logger.reset();
    }

    BenchHost host;
    // The logger keeps its database in the working directory.
    File::testing::ScratchWorkingDirectory const scratch;
    // Declared after the host and the scratch directory, so both outlast it.
    std::unique_ptr<SqliteLogger::OrvixSqliteLogger> logger;
    Context context;
};

// The first caller pays for the filling, ahead of its timed loop; later callers get the same
// object, which lives until the program exits.
Stored& stored() {
    static Stored instance;
    return instance;
}

// The size passed to parse_json leaves out the terminating zero of the literal.
Command paged_command() {
    Command command("ListEvents");
    command.mapper()->set_mapping("ListEvents");
    Value paging;
    paging.parse_json(kPaging, sizeof kPaging - 1);
    *command.paging() = paging;
    return command;
}

void BM_logger_list_events(benchmark::State& state) {
    Stored& data = stored();
    for (auto _ : state) {
        // Built afresh in each iteration because the answer is written into the command. Parsing
        // the paging text therefore counts as part of the logger's time.
        Command command = paged_command();
        ResultPair const result = data.logger->list_events(data.context, command);
        // A failed or short answer could be quicker than a real page and would distort the ratio.
        if (result != ErrorValue::SUCCESS || command.read_value().size() != 50) {
            state.SkipWithError("ListEvents failed");
            return;
        }
        benchmark::DoNotOptimize(command.read_value().size());
    }
}

void BM_raw_sqlite(benchmark::State& state) {
    Stored& data = stored();
    Command command = paged_command();
    PagingMetadata paging(command, Value());
    SqliteLogger::ListQueryTexts texts;
    // The SQL is built once, outside the loop, so the raw side pays only for binding and stepping.
    SqliteLogger::EventQueryConstruction(nullptr, false).list_query_texts({}, paging, texts);
    sqlite3* const database = data.logger->databases().memory().handle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(database, texts.page.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(database, texts.count.c_str(), -1, &count, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(database));
        return;
    }
    for (auto _ : state) {
        // The number of all matches, which ListEvents answers as "maxEntries".
        sqlite3_reset(count);
        // Both statements take the same parameters in the same order: the locale, then the
        // filter's severity and domain. A change to kPaging needs matching binds here and below.
        sqlite3_bind_text(count, 1, "en-US", -1, SQLITE_STATIC);
        sqlite3_bind_int(count, 2, 3);
        sqlite3_bind_text(count, 3, "Line2", -1, SQLITE_STATIC);
        if (sqlite3_step(count) != SQLITE_ROW) state.SkipWithError("no count");
        benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
        // A statement that has been stepped must be reset before SQLite accepts new bindings; the
        // count statement is reset at the top of the loop for the same reason.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        sqlite3_bind_text(statement, 1, "en-US", -1, SQLITE_STATIC);
        sqlite3_bind_int(statement, 2, 3);
        sqlite3_bind_text(statement, 3, "Line2", -1, SQLITE_STATIC);
        int rows = 0;
        // Unsigned: the sum only keeps the reads alive, and the time columns' values overflow a signed one.
        uint64_t sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                // Text adds its length in bytes; other types are read as integers, where NULL adds
                // 0.
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                    sum += static_cast<uint64_t>(sqlite3_column_bytes(statement, column));
                } else {
                    sum += static_cast<uint64_t>(sqlite3_column_int64(statement, column));
                }
            }
            ++rows;
        }
        if (rows != 50) state.SkipWithError("the page has not 50 rows");
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(statement);
    sqlite3_finalize(count);
}

double g_unchanged_per_second = 0.0;

void BM_unchanged_subscription(benchmark::State& state) {
    Stored& data = stored();
    Context context = data.context;
    // Set on a copy, so the shared context used by the other benchmarks carries no subscription.
    context.set_subscription_id(7);
    Command command = paged_command();
    auto* const events = static_cast<IOrvixSrvEventListener*>(data.host.listeners[ListenerType::Event]);
    // The first run, outside the timing, does the query that later runs are compared with.
    events->on_list_events(context, command);
    auto const begin = std::chrono::steady_clock::now();
    int64_t runs = 0;
    for (auto _ : state) {
        // A marker: a run that queries would overwrite it, while an unchanged run leaves it. The
        // check after the loop sees the last run.
        command.set_read_value(Value("kept"));
        events->on_list_events(context, command);
        ++runs;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (std::string(command.read_value().get_string()) != "kept") state.SkipWithError("the run queried");
    // The library may call this function several times with growing iteration counts; the last
    // call's rate remains.
    if (seconds > 0.0) g_unchanged_per_second = static_cast<double>(runs) / seconds;
}

BENCHMARK(BM_logger_list_events)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_raw_sqlite)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_unchanged_subscription)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    int const result = bench_ratio::run(
        argc, argv, {{"ListEvents page of 50 over 200000", "raw-sqlite", "BM_logger_list_events", "BM_raw_sqlite"}});
    // Stays 0.0 when a filter leaves the subscription benchmark out, and the line is then not
    // printed.
    if (g_unchanged_per_second > 0.0) {
        std::printf("rate unchanged subscription runs: %.0f runs/s\n", g_unchanged_per_second);
    }
    return result;
}
