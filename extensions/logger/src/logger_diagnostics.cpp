/*
 * Counts the stored events and measures the size of the in-memory and the persistent database, and
 * merges both into one answer. One set of statements per database writes its figures under the
 * same plain names. The in-memory figures therefore go straight into the answer, while the
 * persistent ones go into a separate value and are moved over under their own names. The writer's
 * figures arrive separately through `set_write_figures`, under a mutex of their own. The
 * statements have to be prepared before the first count.
 */
#include "logger/logger_diagnostics.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "Helper/integral_doubles.h"
#include "logger/event_statements.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr char kDatabaseSize[] = "databaseSize";
constexpr char kMessageEvents[] = "numEventsWithMessagePayload";
constexpr char kAlarmEvents[] = "numEventsWithAlarmPayload";
constexpr char kEvents[] = "numEvents";
constexpr char kUnwrittenEvents[] = "numUnwrittenEvents";
constexpr char kDroppedEvents[] = "numDroppedEvents";
constexpr char kLastWriteError[] = "lastWriteError";

// The names the persistent database's figures take beside the in-memory ones, in the order they are moved.
struct PersistentName {
    char const* own;
    char const* persistent;
};
// The size has to stay first: `kCountNames` starts one entry later, because the figures per domain
// have no size. A new count goes after it and raises `kCountNameCount`.
constexpr PersistentName kAllDomainsNames[] = {
    {kDatabaseSize, "persistentDatabaseSize"},
    {kEvents, "numPersistentEvents"},
    {kMessageEvents, "numPersistentEventsWithMessagePayload"},
    {kAlarmEvents, "numPersistentEventsWithAlarmPayload"},
};
constexpr PersistentName const* kCountNames = kAllDomainsNames + 1;
constexpr std::size_t kCountNameCount = 3;

using CountsByType = std::map<int32_t, int32_t>;

// An Int as the other counts are; a count past its range reads as the largest.
int32_t saturated_count(uint64_t count) {
    return static_cast<int32_t>(std::min<uint64_t>(count, std::numeric_limits<int32_t>::max()));
}

// A type without rows is written as 0, not left out. The total also takes in types other than
// message and alarm: 4 message events and 2 of another type give 4, 0 and 6.
void write_counts(ObjectView target, CountsByType const& counts) {
    auto count_of = [&](int32_t type) {
        auto const found = counts.find(type);
        return found == counts.end() ? 0 : found->second;
    };
    int32_t total = 0;
    for (auto const& [type, count] : counts) total += count;
    target.insert_or_update(kMessageEvents, Value(count_of(kMessagePayloadType)));
    target.insert_or_update(kAlarmEvents, Value(count_of(kAlarmPayloadType)));
    target.insert_or_update(kEvents, Value(total));
}

// Moves the named members of `source` into `target` under their persistent names; a missing one is skipped.
void move_persistent(ObjectView target, ObjectView source, PersistentName const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto const found = source.find(names[i].own);
        if (found == source.end()) continue;
        Value moved;
        // The swap takes the value out of `source`, whose member stays behind without it, so
        // `source` is good for one move.
        found->swap(moved);
        target.insert_or_update(names[i].persistent, std::move(moved));
    }
}

}  // namespace

void DiagnosticsStatements::prepare(SqliteDatabase& database) {
    std::lock_guard<std::mutex> const lock(mutex);
    count_by_payload_type.prepare(database,
                                  "SELECT payloadType, COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE "
                                  "pendingChange = 0 GROUP BY payloadType");
    count_by_domain.prepare(database,
                            "SELECT domain, payloadType, COUNT(*) FROM event_with_msg_or_alarm_as_payload WHERE "
                            "pendingChange = 0 GROUP BY domain, payloadType");
    database_size.prepare(database,
                          "SELECT page_count * page_size as size FROM pragma_page_count(), pragma_page_size()");
}

// Takes the mutex that the counts hold, so no statement is finalized while a count is stepping it.
void DiagnosticsStatements::finalize_all() {
    std::lock_guard<std::mutex> const lock(mutex);
    database_size.finalize();
    count_by_domain.finalize();
    count_by_payload_type.finalize();
}

// The size is written before the events are counted, so `target` can already hold "databaseSize"
// when this returns an error.
ErrorValue DiagnosticsStatements::count_all(ValueRef target) {
    try {
        CountsByType counts;
        {
            std::lock_guard<std::mutex> const lock(mutex);
            // An earlier call may have left through an error return or an exception before its
            // closing reset, so the statement is reset before use as well.
            database_size.reset();
            if (!database_size.step()) return ErrorValue::DATABASE;
            uint64_t size = 0;
            database_size >> size;
            target.ensure_object().insert_or_update(kDatabaseSize, integer_value(size));
            // A statement left on a row would keep its read transaction open in SQLite.
            database_size.reset();

            count_by_payload_type.reset();
            while (count_by_payload_type.step()) {
                int32_t type = 0;
                int32_t count = 0;
                count_by_payload_type >> type >> count;
                counts[type] = count;
            }
            // `step()` returning false ends the loop at the last row but also on an error. The
            // code tells the two apart and is read before the reset, which could change it.
            bool const done = count_by_payload_type.last_result() == SQLITE_DONE;
            count_by_payload_type.reset();
            if (!done) return ErrorValue::DATABASE;
        }
        write_counts(target.ensure_object(), counts);
        return ErrorValue::SUCCESS;
    } catch (DatabaseException const&) {
        return ErrorValue::DATABASE;
    }
}

ErrorValue DiagnosticsStatements::count_per_domain(ValueRef target) {
    try {
        // All rows are gathered here first, so a failure while stepping leaves `target` untouched.
        std::map<std::string, CountsByType> domains;
        {
            std::lock_guard<std::mutex> const lock(mutex);
            count_by_domain.reset();
            while (count_by_domain.step()) {
                std::string domain;
                int32_t type = 0;
                int32_t count = 0;
                count_by_domain >> domain >> type >> count;
                domains[domain][type] = count;
            }
            bool const done = count_by_domain.last_result() == SQLITE_DONE;
            count_by_domain.reset();
            if (!done) return ErrorValue::DATABASE;
        }
        ObjectView const members = target.ensure_object();
        for (auto const& [domain, counts] : domains) {
            auto const member = members.insert_or_update(domain, Value());
            write_counts(member->ensure_object(), counts);
        }
        return ErrorValue::SUCCESS;
    } catch (DatabaseException const&) {
        return ErrorValue::DATABASE;
    }
}

void LoggerDiagnostics::prepare(SqliteDatabase& memory, SqliteDatabase& persistent) {
    memory_.prepare(memory);
    persistent_.prepare(persistent);
}

void LoggerDiagnostics::finalize_all() {
    memory_.finalize_all();
    persistent_.finalize_all();
}

// The persistent database is counted only if the in-memory count succeeded. The writer's figures
// are added in either case, and the result is still that of the counting.
ErrorValue LoggerDiagnostics::all_domains(ValueRef target) {
    ErrorValue result = memory_.count_all(target);
    if (result == ErrorValue::SUCCESS) {
        Value persistent;
        // Counted into a value of its own, because the same member names would otherwise overwrite
        // the in-memory figures.
        result = persistent_.count_all(persistent);
        if (result == ErrorValue::SUCCESS) {
            move_persistent(target.ensure_object(), ValueRef(persistent).get_object(), kAllDomainsNames,
                            std::size(kAllDomainsNames));
        }
    }
    // A database that cannot be counted is most likely the one the writer fails on: its figures say why.
    WriteFigures const figures = write_figures();
    ObjectView const members = target.ensure_object();
    members.insert_or_update(kUnwrittenEvents, Value(saturated_count(figures.unwritten)));
    members.insert_or_update(kDroppedEvents, Value(saturated_count(figures.dropped)));
    members.insert_or_update(kLastWriteError, Value(std::string_view(figures.last_error)));
    return result;
}

void LoggerDiagnostics::set_write_figures(WriteFigures figures) {
    std::lock_guard<std::mutex> const lock(write_figures_mutex_);
    write_figures_ = std::move(figures);
}

// Returns a copy, so the caller reads the figures without holding the mutex.
WriteFigures LoggerDiagnostics::write_figures() const {
    std::lock_guard<std::mutex> const lock(write_figures_mutex_);
    return write_figures_;
}

ErrorValue LoggerDiagnostics::per_domain(ValueRef target) {
    // Made a Map before the count, which would turn a Null target into a Struct.
    if (target.type() == ValueType::Null) target.set_type(ValueType::Map);
    ErrorValue result = memory_.count_per_domain(target);
    if (result != ErrorValue::SUCCESS) return result;
    Value persistent;
    result = persistent_.count_per_domain(persistent);
    if (result != ErrorValue::SUCCESS) return result;
    ObjectView const persistent_domains = ValueRef(persistent).get_object();
    // The persistent counts go into the domain's own Struct, so `target` gains no members while it
    // is iterated. A domain unknown to the persistent database keeps its in-memory counts alone.
    for (auto it = target.get_object().begin(); it != target.get_object().end(); ++it) {
        auto const found = persistent_domains.find(it.name());
        if (found == persistent_domains.end()) continue;
        move_persistent(it->get_object(), found->get_object(), kCountNames, kCountNameCount);
    }
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixSrv::SqliteLogger
