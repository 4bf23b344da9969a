/*
 * Turns a filter, an order and paging into SQL text for the event table, together with the values
 * to bind to it. The constructor registers which filter paths map to which columns and which order
 * paths to which sort expressions. list_query_texts builds the page query and, when paging asks
 * for it, a count query, while match_where gives just the condition. Both go through
 * session_where, which limits the rows to the given extension sessions and to rows with an empty
 * session id. A part that does not fit into SQL is reported through flags in the paging data or a
 * false result.
 */
#include "logger/event_query_construction.h"

#include <algorithm>

#include "Helper/encoding.h"
#include "logger/event_statements.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr char kQueryInvalid[] = "The generated database query is invalid.";

// The order matches the reads in read_event_rows, from id as the first column to alarmId as the
// seventeenth. That function takes columns by position, so a change here has to be made there too.
constexpr char kColumns[] =
    "event_with_msg_or_alarm_as_payload.id as id, extensionSessionId, event_name_localizations.data AS "
    "localizedName, payloadType, severity, eventName, payloadName, eventDomain, domain, timeRaised, timeReceived, "
    "alarmTimeCleared, alarmTimeConfirmed, alarmConfirmationState, alarmState, isActive, alarmId";
// The join holds a ? of its own, for the locale, ahead of those in the WHERE clause.
// list_query_texts does not put the locale into its parameters, so it has to be bound before them.
// LEFT JOIN keeps events that have no text in that locale.
constexpr char kSource[] =
    "event_with_msg_or_alarm_as_payload LEFT JOIN event_name_localizations ON event_name_localizations.id = "
    "event_with_msg_or_alarm_as_payload.id AND event_name_localizations.locale = ?";

// A nonzero payload ties the column to rows of that payload type; 0 adds no condition.
// payload_type marks the payloadType column itself, whose values bind_value translates.
QueryColumn column(char const* name, ValueType type, int32_t payload = 0, bool payload_type = false) {
    QueryColumn entry;
    entry.column = name;
    entry.type = type;
    entry.payload_type = payload_type;
    if (payload != 0) entry.condition = PayloadCondition{"payloadType", "==", payload};
    return entry;
}

// SQLite sorts NULL before values in ascending order. The leading CASE term is 0 for a row with a
// value and 1 for one without, so empty rows come last; a direction appended to this text applies
// to the column alone.
std::string null_last(char const* column) {
    return std::string("CASE WHEN ") + column + " IS NULL THEN 1 ELSE 0 END, " + column;
}

// Rows of the given payload type get 1 and sort after the others, which get 0. For
// alarm::timeRaised this puts the messages behind the alarms.
std::string behind(int32_t payload, char const* column) {
    return "CASE WHEN payloadType = " + std::to_string(payload) + " THEN 1 ELSE 0 END, " + column;
}

}  // namespace

EventQueryConstruction::EventQueryConstruction(ExtensionSessionIds* extension_session_ids, bool plain)
    : extension_session_ids_(extension_session_ids) {
    constexpr int32_t alarm = kAlarmPayloadType;
    constexpr int32_t message = kMessagePayloadType;
    if (!plain) {
        add_column("text", column("localizedName", ValueType::String));
        add_column("localizedString", column("localizedName", ValueType::String));
    }
    add_column("timeReceived", column("timeReceived", ValueType::DateTime));
    add_column("type", column("payloadType", ValueType::Int, 0, true));
    add_column("payloadType", column("payloadType", ValueType::Int, 0, true));
    // These paths all mean the alarm's id; the row id, which kColumns calls id, has no path here.
    for (char const* path : {"id", "payload::id", "alarm::id"})
        add_column(path, column("alarmId", ValueType::Int, alarm));
    add_column("severity", column("severity", ValueType::Int));
    add_column("payload::severity", column("severity", ValueType::Int));
    add_column("alarm::severity", column("severity", ValueType::Int, alarm));
    add_column("message::severity", column("severity", ValueType::Int, message));
    add_column("timeRaised", column("timeRaised", ValueType::DateTime));
    add_column("payload::timeRaised", column("timeRaised", ValueType::DateTime));
    add_column("alarm::timeRaised", column("timeRaised", ValueType::DateTime, alarm));
    add_column("message::timeRaised", column("timeRaised", ValueType::DateTime, message));
    // Without a prefix, name and domain mean those of the event; with payload::, alarm:: or
    // message:: they mean those of its payload, held in payloadName and domain.
    add_column("name", column("eventName", ValueType::String));
    add_column("payload::name", column("payloadName", ValueType::String));
    add_column("alarm::name", column("payloadName", ValueType::String, alarm));
    add_column("message::name", column("payloadName", ValueType::String, message));
    add_column("domain", column("eventDomain", ValueType::String));
    add_column("payload::domain", column("domain", ValueType::String));
    add_column("alarm::domain", column("domain", ValueType::String, alarm));
    add_column("message::domain", column("domain", ValueType::String, message));
    struct AlarmColumn {
        char const* name;
        char const* column;
        ValueType type;
    };
    for (AlarmColumn const entry :
         {AlarmColumn{"alarmState", "alarmState", ValueType::Int}, AlarmColumn{"isActive", "isActive", ValueType::Bool},
          AlarmColumn{"confirmationState", "alarmConfirmationState", ValueType::Int},
          AlarmColumn{"timeCleared", "alarmTimeCleared", ValueType::DateTime},
          AlarmColumn{"timeConfirmed", "alarmTimeConfirmed", ValueType::DateTime}}) {
        for (char const* prefix : {"", "payload::", "alarm::"}) {
            add_column(std::string(prefix) + entry.name, column(entry.column, entry.type, alarm));
        }
    }

    if (!plain) {
        add_order("text", "localizedName");
        add_order("localizedString", "localizedName");
    }
    add_order("domain", "eventDomain");
    add_order("name", "eventName");
    add_order("timeReceived", "timeReceived");
    struct AlarmOrder {
        char const* name;
        char const* column;
    };
    for (AlarmOrder const entry :
         {AlarmOrder{"timeCleared", "alarmTimeCleared"}, AlarmOrder{"timeConfirmed", "alarmTimeConfirmed"},
          AlarmOrder{"id", "alarmId"}, AlarmOrder{"confirmationState", "alarmConfirmationState"},
          AlarmOrder{"alarmState", "alarmState"}, AlarmOrder{"isActive", "isActive"}}) {
        for (char const* prefix : {"", "payload::", "alarm::"}) {
            add_order(std::string(prefix) + entry.name, null_last(entry.column));
        }
        // A message has none of these, so all messages sort alike; a number would name a result column.
        add_order(std::string("message::") + entry.name, "NULL");
    }
    add_order("timeRaised", "timeRaised");
    add_order("payload::timeRaised", "timeRaised");
    add_order("alarm::timeRaised", behind(message, "timeRaised"));
    add_order("message::timeRaised", behind(alarm, "timeRaised"));
    add_order("severity", "severity");
    add_order("payload::severity", "severity");
    add_order("alarm::severity", behind(message, "severity"));
    add_order("message::severity", behind(alarm, "severity"));
    add_order("payload::domain", "domain");
    add_order("alarm::domain", behind(alarm, "domain"));
    add_order("message::domain", behind(message, "domain"));
    add_order("payload::name", "payloadName");
    add_order("message::name", behind(message, "payloadName"));
    add_order("alarm::name", behind(alarm, "payloadName"));
}

// An empty result means that the value cannot be bound: an unsupported type, text that is not
// valid UTF-8, or an unknown payload type. Bool becomes 1 or 0 and DateTime its nanoseconds, as
// SQLite has no storage class for either.
std::optional<Value> EventQueryConstruction::bind_value(QueryColumn const& column, Value const& value) const {
    ConstValueRef const ref(value);
    switch (value.type()) {
    case ValueType::Bool: return Value(ref.get_bool() ? 1 : 0);
    case ValueType::Int: {
        if (!column.payload_type) return Value(ref.get_int32());
        // The client's payload types: 0 message, 1 alarm.
        auto const number = static_cast<uint16_t>(ref.get_int32());
        if (number == 0) return Value(kMessagePayloadType);
        if (number == 1) return Value(kAlarmPayloadType);
        return std::nullopt;
    }
    case ValueType::Double: return Value(ref.get_double());
    case ValueType::String: {
        char const* const text = ref.get_string();
        if (!Encoding::is_valid_utf8(text)) return std::nullopt;
        return Value(text);
    }
    case ValueType::Int64: return Value(ref.get_int64());
    case ValueType::DateTime: return Value(ref.get_timestamp().nanoseconds());
    case ValueType::UInt64: return Value(static_cast<int64_t>(ref.get_uint64()));
    case ValueType::UInt32: return Value(static_cast<int64_t>(ref.get_uint32()));
    default: return std::nullopt;
    }
}

// The number is ignored. Plain ? marks are bound in order of appearance, so parameters have to be
// collected in the order of the text.
std::string EventQueryConstruction::placeholder(uint32_t) const { return "?"; }

// Puts the session condition in front of the clause, and the ids in front of the filter's values
// to match. Ids a and b with a filter on one value give extensionSessionId IN ('',?,?) AND (...)
// with the parameters a, b, value. The empty id admits persistent events. When the filter does not
// fit into SQL completely, the result is false, but the restriction is still added.
bool EventQueryConstruction::session_where(std::vector<std::string> const& ids, Filter const* filter,
                                           WhereClause& clause, bool has_filter) const {
    bool complete = true;
    if (has_filter && filter != nullptr) {
        uint32_t counter = 0;
        complete = filter_to_sql(*filter, clause, 0, counter);
    }
    std::string restriction = "extensionSessionId ";
    std::vector<Value> parameters;
    if (ids.empty()) {
        restriction += "= ''";
    } else {
        restriction += "IN (''";
        for (std::string const& id : ids) {
            restriction += ",?";
            parameters.emplace_back(id.c_str());
        }
        restriction += ")";
    }
    for (Value& parameter : clause.parameters) parameters.push_back(std::move(parameter));
    clause.parameters = std::move(parameters);
    // A clause with no text restricts nothing; "AND ()" would not prepare.
    clause.text = restriction + " AND (" + (clause.text.empty() ? std::string("true") : clause.text) + ")";
    return complete;
}

// parameters and text are written only on success; too_large is set in either case if a pointer is
// given.
bool EventQueryConstruction::match_where(std::vector<std::string> const& ids, Filter const* filter,
                                         std::vector<Value>& parameters, std::string& text, bool has_filter,
                                         bool* too_large) const {
    WhereClause clause;
    bool const complete = session_where(ids, filter, clause, has_filter);
    if (too_large != nullptr) *too_large = clause.too_large;
    if (!complete) return false;
    parameters = std::move(clause.parameters);
    text = std::move(clause.text);
    return true;
}

ResultPair EventQueryConstruction::list_query_texts(std::vector<std::string> const& ids, PagingMetadata& paging,
                                                    ListQueryTexts& texts) const {
    WhereClause clause;
    clause.text = "1";
    bool const has_filter = paging.filter.bound();
    paging.filter_in_sql = session_where(ids, &paging.parsed_filter, clause, has_filter);
    // With unequal numbers a value would land on the wrong mark or a mark would stay unbound, so
    // the query is refused before it is prepared.
    if (static_cast<std::size_t>(std::count(clause.text.begin(), clause.text.end(), '?')) != clause.parameters.size()) {
        return ResultPair(ErrorValue::UNEXPECTED, kQueryInvalid);
    }
    std::string order;
    if (paging.order_by.bound() && !paging.order_in_sql) {
        paging.order_in_sql = order_to_sql(paging.order_by, order, "timeReceived");
    }
    if (order.empty()) {
        order = "ORDER BY timeReceived DESC";
    } else if (!order.ends_with(" timeReceived DESC") && !order.ends_with(" timeReceived ASC")) {
        // Rows that the order leaves equal come newest first: severity ASC becomes severity ASC,
        // timeReceived DESC.
        order += ", timeReceived DESC";
    }
    std::string inner =
        std::string("SELECT ") + kColumns + " FROM " + kSource + " WHERE pendingChange = 0 AND (" + clause.text + ")";
    // Rows may be cut in SQL only when filter and order both run there; otherwise the cut would
    // drop rows that the remaining filter or sort has not seen. The cut belongs in the inner
    // select, ahead of the join with the parameters, so that it counts events and not parameter
    // rows.
    if (paging.filter_in_sql && paging.order_in_sql) {
        if (paging.limit_value != 0 || paging.offset_value != 0) inner += " " + order;
        if (paging.limit_value != 0) inner += " LIMIT " + paging.limit_text;
        if (paging.offset_value != 0) {
            inner += " OFFSET " + paging.offset_text;
            paging.offset_in_sql = true;
        }
    }
    texts.page = with_parameters_join(inner, order);
    // A limit of zero asks for no rows, but while the filter is not in SQL the page query is still
    // offered.
    texts.has_page = !(paging.filter_in_sql && paging.limit_is_zero());
    texts.has_count = paging.filter_in_sql && paging.has_paging && (paging.limit.bound() || paging.offset.bound());
    // The count takes no limit, so it covers all matching events. Its marks follow the page
    // query's order, the locale and then the clause, so the same values serve both.
    if (texts.has_count) {
        texts.count = std::string("SELECT COUNT(*) FROM (SELECT ") + kColumns + " FROM " + kSource +
                      " WHERE pendingChange = 0) AS tmp WHERE " + clause.text;
    }
    texts.parameters = std::move(clause.parameters);
    return ResultPair();
}

}  // namespace OrvixSrv::SqliteLogger
