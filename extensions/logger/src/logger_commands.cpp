// The logger's commands: ListEvents with filter, ordering, paging and localized names (also for the host's
// event list and its subscriptions, which re-run unchanged answers without a query), Clear and
// ClearLocalizations.

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "Helper/hmi_srv_exception.h"
#include "logger/event_query_construction.h"
#include "logger/filter_inspection.h"
#include "logger/orvix_sqlite_logger.h"
#include "logger_texts.h"
#include "values/value_ordering.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr uint32_t kPagingHandled = ChangeTracker::kPagingHandled;
// The mapper's record that the changed mark was cleared explicitly (Command::set_changed(false)).
constexpr uint32_t kUnchangedMark = 0x1000;

bool has_option(Command const& command, uint32_t bit) { return (static_cast<uint32_t>(command.options()) & bit) != 0; }

void set_option(Command& command, uint32_t bit, bool on) {
    uint32_t const options = static_cast<uint32_t>(command.options());
    command.set_options(static_cast<CommandOption>(on ? options | bit : options & ~bit));
}

// Writes code and text on success too, so the outcome of an earlier run does not stay on the
// command.
void set_outcome(Command& command, ResultPair const& result) {
    command.set_extension_result(static_cast<uint32_t>(result.result()));
    command.set_reason(result.text());
}

}  // namespace

// Takes the payload out of `event` before the event is converted to a Struct, then puts it back
// into the record as the Message, Alarm or other value it was. The caller's event has lost its
// payload afterwards, so anything needed from it has to be read before this call.
void make_list_record(Value& record, Event& event, std::string const& localized) {
    Value payload;
    event.payload().swap(payload);
    record = Value(static_cast<ConstEventView>(event));
    record.convert(ValueType::Struct);
    ObjectView const members = ValueRef(record).get_object();
    // A Message gives 0, an Alarm 1 and any other payload type 2.
    int32_t const kind = payload.type() == ValueType::Message ? 0 : (payload.type() == ValueType::Alarm ? 1 : 2);
    members.insert_or_update("payload", std::move(payload));
    members.insert_or_update("payloadType", Value(kind));
    members.insert_or_update("localizedString", Value(localized.c_str()));
}

ErrorValue OrvixSqliteLogger::on_list_events(Context const& context, Command& command) {
    // The flag is read before it is cleared: the change tracker needs its state from before this
    // call, and `list_events` sets it again if the command has paging.
    bool const paging_handled = has_option(command, kPagingHandled);
    set_option(command, kPagingHandled, false);
    if (ICommandMapper* const mapper = command.mapper()) {
        mapper->set_state_flags(mapper->state_flags() & ~kUnchangedMark);
    }
    // The mark is filled before the query runs and remembered only after a successful listing, so
    // a failed answer is not taken for a known one on the next run.
    AnswerMark mark;
    if (change_tracker_.is_unchanged(context, command, paging_handled, &mark)) return ErrorValue::SUCCESS;
    ResultPair const result = list_events(context, command);
    if (result == ErrorValue::SUCCESS) change_tracker_.remember(context, command, mark);
    set_outcome(command, result);
    return result.result();
}

// Handles the commands one by one and gives each its own outcome, so one that fails does not stop
// those after it. ListEvents runs its query here without asking the change tracker.
void OrvixSqliteLogger::on_request(Context const& context, CommandGroup* group) {
    if (group == nullptr) return;
    for (std::size_t i = 0; i < group->size(); ++i) {
        Command& command = *(*group)[i];
        std::string const mapping = command.mapping();
        if (mapping == "ListEvents") {
            set_outcome(command, list_events(context, command));
        } else if (mapping == "Clear" || mapping == "ClearLocalizations") {
            ConstValueRef const written = command.write_value();
            ConstValueRef match;
            // A written value that is neither Map nor Struct leaves `match` unbound, and `clear`
            // takes that as a command without a match, which covers all rows.
            if (written.type() == ValueType::Map || written.type() == ValueType::Struct) match = written["match"];
            bool done = false;
            ResultPair const result = clear(match, mapping == "ClearLocalizations", done);
            command.set_read_value(Value(done));
            set_outcome(command, result);
        } else if (mapping == "Diagnostics") {
            Value read;
            ObjectView const members = read.set_type(ValueType::Struct).get_object();
            // Both members get their type before anything is counted, so "perDomain" is an empty
            // Map in the answer when the totals fail.
            members.insert("allDomains", Value().set_type(ValueType::Struct));
            members.insert("perDomain", Value().set_type(ValueType::Map));
            // The per-domain figures are only worth asking for when the totals could be read.
            ErrorValue result = diagnostics_.all_domains(read["allDomains"]);
            if (result == ErrorValue::SUCCESS) result = diagnostics_.per_domain(read["perDomain"]);
            command.set_read_value(std::move(read));
            command.set_extension_result(static_cast<uint32_t>(result));
        } else {
            set_outcome(command, ResultPair(ErrorValue::INVALID_SYMBOL, kUnknownCommand));
        }
    }
}

ErrorValue OrvixSqliteLogger::on_unsubscribe(Context const& context) {
    change_tracker_.forget(context);
    return ErrorValue::SUCCESS;
}

// Gives the stored events their texts in `locale` before they are listed. A locale held in
// `localized_locales_` costs just the lookup; clearing the localizations empties that set, and the
// next listing does the work again.
ResultPair OrvixSqliteLogger::ensure_locale(std::string const& locale) {
    if (localized_locales_.contains(locale)) return ResultPair();
    // No change to count: only answers in this locale change, and a subscription's mark holds its locale.
    auto localize = [&](bool with_file) {
        // Cleared first, so that the code checked after this attempt cannot come from an earlier
        // failure.
        clear_failed_code();
        PairTransaction transaction(databases_);
        set_file_writes(with_file);
        ResultPair result = transaction.begin();
        if (result == ErrorValue::SUCCESS) result = localize_stored_events(locale);
        return transaction.finish(result);
    };
    ResultPair result = localize(true);
    // Only a failure whose code says that writes are not taken leads to the second attempt without
    // the file. Any other failure goes back to the caller as it is.
    if (result == ErrorValue::SUCCESS || !takes_no_writes(last_failed_code())) return result;
    // A file that takes no writes must not keep the log from being listed: the texts go to memory, and to
    // the file with the rows that wait for it, which the writer is asked to try.
    result = localize(false);
    intake_.request_attempt();
    return result;
}

// Makes sure the locale's texts exist, reads the filter and paging, runs the count and then the
// rows, and leaves to `apply_paging` what the SQL could not do. Conditions that SQL could not
// express are checked row by row on the finished record. Exceptions from the database and the
// host's helpers are turned into results here.
ResultPair OrvixSqliteLogger::list_events(Context const& context, Command& command) {
    try {
        session_log_.remember_locale(context);
        ResultPair result = ensure_locale(context.session().locale());
        if (result != ErrorValue::SUCCESS) return result;
        if (command.has_paging()) set_option(command, kPagingHandled, true);
        Value list;
        list.set_type(ValueType::Vector);
        // The empty list is set before the filter is parsed and the queries are built, so a
        // command that fails there answers with an empty Vector.
        command.set_read_value(std::move(list));
        Value const default_limit = host_->get_config_value(extension_context_, "DEFAULT_LIST_LIMIT");
        PagingMetadata paging(command, default_limit);
        if (paging.filter_result != ErrorValue::SUCCESS) return paging.filter_result;

        QueryCache::Handle page(query_cache_);
        QueryCache::Handle count(query_cache_);
        result = list_queries_.build_list_queries(page, count, context, paging);
        // The code of the failure is kept, but its own text gives way to the general one.
        if (result != ErrorValue::SUCCESS) return ResultPair(result.result(), kQueriesFailed);

        // -1 stands for a listing without a count query; the number of rows read then takes its
        // place.
        int64_t total = -1;
        if (SqliteStatement* const counting = count.statement()) {
            if (!counting->step()) return database_error(*counting);
            uint64_t counted = 0;
            *counting >> counted;
            total = static_cast<int64_t>(counted);
        }
        ValueRef const read = command.read_value();
        // Reserves no more than can be listed: with a limit of 500 and a total of 12 there is room
        // for 12, and without a total for 500. A limit of 0 or below reserves nothing.
        if (paging.limit_value > 0) {
            int64_t const room = total >= 0 ? std::min<int64_t>(paging.limit_value, total) : paging.limit_value;
            read.get_vector().reserve(static_cast<uint64_t>(room));
        }
        // IDs are collected only if the command has a filter map. Entry i of `ids` belongs to row
        // i of the list, so whatever drops, sorts or cuts rows has to treat both alike.
        bool const keep_ids = paging.filter_map.bound();
        std::vector<uint64_t> ids;
        if (SqliteStatement* const rows = page.statement()) {
            result = read_event_rows(
                *rows, [&](Event& event, std::string const& localized, int32_t id, EventLifetime) -> ResultPair {
                    // The stored text is the starting value and stays for payloads that are
                    // neither Message nor Alarm. For those two the host localizes anew for this
                    // context.
                    std::string text = localized;
                    ValueRef payload = event.payload();
                    if (payload.type() == ValueType::Message || payload.type() == ValueType::Alarm) {
                        String localized_text;
                        char const* name = "";
                        if (payload.type() == ValueType::Message) {
                            MessageView message = payload.get_message();
                            localized_text = host_->localize(context, &message);
                            name = message.name();
                        } else {
                            AlarmView alarm = payload.get_alarm();
                            localized_text = host_->localize(context, &alarm);
                            name = alarm.name();
                        }
                        // An empty text from the host falls back to the name of the message or
                        // alarm. It is copied into `text` before `make_list_record` takes the
                        // payload away.
                        text = localized_text.name()[0] != '\0' ? localized_text.name() : name;
                    }
                    Value record;
                    make_list_record(record, event, text);
                    // Runs before the ID and the record are added, so a row that does not match
                    // appears in neither. It returns success, because a mismatch is no error of
                    // the listing.
                    if (!paging.filter_in_sql) {
                        // The record, the event's JSON form, also answers "localizedString" and "payloadType".
                        FilterEventMatch const match =
                            paging.parsed_filter.match_event(ConstEventView(ConstValueRef(record).native_handle()));
                        if (match.result != ErrorValue::SUCCESS) return match.result;
                        if (!match.matched) return ResultPair();
                    }
                    if (keep_ids) ids.push_back(static_cast<uint64_t>(id));
                    read.get_vector() << std::move(record);
                    return ResultPair();
                });
            if (result != ErrorValue::SUCCESS) return result;
        }
        // Has to come before `apply_paging` shortens the list, because without a count query the
        // list's size is the total. With 40 rows read, an offset of 10 and a limit of 5 left to
        // `apply_paging`, "maxEntries" is 40 and 5 rows remain.
        if (paging.has_paging) {
            uint64_t const listed = total >= 0 ? static_cast<uint64_t>(total) : read.size();
            paging.paging.get_object().insert_or_update("maxEntries", Value(static_cast<uint32_t>(listed)));
        }
        return apply_paging(paging, read, keep_ids ? &ids : nullptr);
    } catch (DatabaseException const&) {
        return ResultPair(ErrorValue::DATABASE);
    } catch (HmiSrvException const& error) {
        return ResultPair(error.result(), error.what());
    }
}

// Does in memory the sorting, offset and limit that the SQL left over, in that order, because
// offset and limit count positions in the sorted list. With `ids` given, it ends by writing them
// as "filterMap".
ResultPair OrvixSqliteLogger::apply_paging(PagingMetadata& paging, ValueRef read, std::vector<uint64_t>* ids) {
    if (paging.order_by.bound() && !paging.order_in_sql) {
        ResultPair const sorted = order_by(read, paging.order_by.get_string(), ids);
        if (sorted != ErrorValue::SUCCESS) return sorted;
    }
    uint64_t const size = read.size();
    uint64_t skip = 0;
    // An offset already applied by the SQL must not be applied again, or a second stretch of rows
    // would be lost.
    if (paging.offset.bound() && paging.offset_value >= 0 && !paging.offset_in_sql) {
        skip = static_cast<uint64_t>(paging.offset_value);
    }
    // With 12 rows, an offset of 10 and a limit of 5, `skip` is 10 and 2 rows remain. With an
    // offset of 20 nothing remains, and the check keeps the unsigned subtraction from wrapping.
    uint64_t remaining = size > skip ? size - skip : 0;
    // The page size holds also when the SQL could not take it: 500 or DEFAULT_LIST_LIMIT without a limit.
    if (paging.limit_value >= 0) remaining = std::min<uint64_t>(remaining, static_cast<uint64_t>(paging.limit_value));
    if (size != 0 && (skip != 0 || remaining != size)) {
        VectorView const list = read.get_vector();
        // The front goes first, so that `remaining` can be counted from the new start of the list.
        // `skip` may lie past the end and is held to the size.
        if (skip != 0) list.remove(0, std::min(skip, size));
        if (list.size() > remaining) list.remove(remaining, list.size());
        if (ids != nullptr) {
            // The same cut as on the list, so that each ID keeps the position of its row.
            ids->erase(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(skip, ids->size())));
            if (ids->size() > remaining) ids->resize(remaining);
        }
    }
    if (ids != nullptr) {
        Value kept;
        kept.set_type(ValueType::Vector);
        VectorView const list = ValueRef(kept).get_vector();
        // The IDs came from the rows as `int32_t`, so 32 bits are enough for them.
        for (uint64_t id : *ids) list << Value(static_cast<uint32_t>(id));
        // Looked up again: writing "maxEntries" may have moved the members of the paging.
        paging.paging.get_object().insert_or_update("filterMap", std::move(kept));
    }
    return ResultPair();
}

// Deletes the events, or just their localized names, from both databases within one pair
// transaction. Without a match it runs the prepared statements that delete everything; with one it
// builds a statement from the translated filter. `done` turns true only after the transaction has
// finished with success.
ResultPair OrvixSqliteLogger::clear(ConstValueRef match, bool localizations, bool& done) {
    done = false;
    // Events handed over before the command are cleared with the rest.
    intake_.wait_for_commits();
    bool const has_match = match.bound() && match.isset();
    std::vector<Value> parameters;
    std::string where;
    if (has_match) {
        Filter filter;
        ResultPair const parsed = Filter::parse(match, filter);
        if (parsed != ErrorValue::SUCCESS) return parsed;
        // Clear deletes only what the SQL names exactly; a match it cannot translate deletes nothing.
        bool too_large = false;
        if (!match_queries_.match_where(extension_sessions_.current_ids(), &filter, parameters, where, true,
                                        &too_large)) {
            return too_large ? ResultPair(ErrorValue::INVALID_PARAMETER, kMatchTooLarge)
                             : ResultPair(ErrorValue::INVALID_PARAMETER);
        }
    }
    // Without a match `where` is empty and this text is not run. For localizations the condition
    // still selects events, and the names stored under their IDs are deleted while the events
    // stay.
    std::string const sql = localizations ? "DELETE FROM event_name_localizations WHERE id in (SELECT id FROM "
                                            "event_with_msg_or_alarm_as_payload WHERE " +
                                                where + ")"
                                          : "DELETE FROM event_with_msg_or_alarm_as_payload WHERE " + where;
    ResultPair result;
    try {
        PairTransaction transaction(databases_);
        result = transaction.begin();
        if (result == ErrorValue::SUCCESS) {
            // Both statement mutexes are taken together, which rules out a deadlock with code that
            // locks them in the other order. They are released before the transaction is finished.
            std::scoped_lock const lock(memory_statements_.mutex, persistent_statements_.mutex);
            if (has_match) {
                // Both statements are prepared and bound before either runs, so a value that
                // cannot be bound is found before any row is deleted.
                SqliteStatement persistent(databases_.persistent(), sql);
                SqliteStatement memory(databases_.memory(), sql);
                result = bind_values(persistent, parameters);
                if (result == ErrorValue::SUCCESS) result = bind_values(memory, parameters);
                if (result == ErrorValue::SUCCESS) result = execute_statement(persistent);
                if (result == ErrorValue::SUCCESS) result = execute_statement(memory);
            } else {
                result = execute_statement(localizations ? persistent_statements_.delete_all_localizations
                                                         : persistent_statements_.delete_all_events);
                if (result == ErrorValue::SUCCESS) {
                    result = execute_statement(localizations ? memory_statements_.delete_all_localizations
                                                             : memory_statements_.delete_all_events);
                }
            }
        }
        result = transaction.finish(result);
    } catch (DatabaseException const&) {
        result = ResultPair(ErrorValue::DATABASE);
    } catch (std::exception const& error) {
        result = ResultPair(ErrorValue::FAIL, error.what());
    }
    if (result != ErrorValue::SUCCESS) return result;
    done = true;
    // The whole set is dropped even after a match that covered few events, since `ensure_locale`
    // would otherwise skip the locale and leave those events without their texts.
    if (localizations) localized_locales_.clear();
    // Noted only after success, so that subscriptions do not take their last answer for the
    // current one.
    change_tracker_.note_change();
    return result;
}

}  // namespace OrvixSrv::SqliteLogger
