// The ListEvents statements on the query cache's handles: the texts of the query construction, prepared and
// bound with the session's locale first and the extension session IDs and filter values after it.

#include <sqlite3.h>

#include "logger/event_query_construction.h"
#include "logger/session_state.h"

namespace OrvixSrv::SqliteLogger {
namespace {

constexpr char kLocaleBindFailed[] = "Unable to bind locale parameter to database query.";
constexpr char kParameterBindFailed[] = "Unable to bind parameter to database query.";

// The locale is bound first and the values follow it, so a text given here has the locale's
// placeholder ahead of those of its parameters.
ResultPair acquire_and_bind(QueryCache::Handle& handle, std::string const& sql, std::string const& locale,
                            std::vector<Value> const& parameters) {
    handle.acquire(sql);
    SqliteStatement& statement = *handle.statement();
    if (statement.bind(locale) != SQLITE_OK) return ResultPair(ErrorValue::DATABASE, kLocaleBindFailed);
    return bind_values(statement, parameters);
}

}  // namespace

ResultPair EventQueryConstruction::build_list_queries(QueryCache::Handle& page, QueryCache::Handle& count,
                                                      Context const& context, PagingMetadata& paging) const {
    std::string const locale = context.session().locale();
    // Without a source of extension session IDs the texts are built from an empty list, not
    // refused.
    std::vector<std::string> const ids =
        extension_session_ids_ != nullptr ? extension_session_ids_->current_ids() : std::vector<std::string>();
    ListQueryTexts texts;
    ResultPair result = list_query_texts(ids, paging, texts);
    if (result != ErrorValue::SUCCESS) return result;
    // A text that is not needed leaves its handle without a new statement. Where both are needed
    // they are bound from the same locale and parameter list, so their placeholders have to agree
    // in number and order.
    if (texts.has_page) {
        result = acquire_and_bind(page, texts.page, locale, texts.parameters);
        if (result != ErrorValue::SUCCESS) return result;
    }
    if (texts.has_count) {
        result = acquire_and_bind(count, texts.count, locale, texts.parameters);
        if (result != ErrorValue::SUCCESS) return result;
    }
    return ResultPair();
}

// Binds in vector order and stops at the first failure, which leaves the earlier values bound. An
// empty vector succeeds. `clear` calls it directly, without a locale in front.
ResultPair bind_values(SqliteStatement& statement, std::vector<Value> const& values) {
    for (Value const& value : values) {
        ConstValueRef const ref(value);
        int code = SQLITE_OK;
        switch (value.type()) {
        case ValueType::Int: code = statement.bind(ref.get_int32()); break;
        case ValueType::Double: code = statement.bind(ref.get_double()); break;
        case ValueType::String: code = statement.bind(std::string(ref.get_string())); break;
        case ValueType::Int64: code = statement.bind(ref.get_int64()); break;
        // A type without a case ends as UNEXPECTED with no text, while a bind that SQLite refuses
        // ends as DATABASE with one.
        default: return ResultPair(ErrorValue::UNEXPECTED);
        }
        if (code != SQLITE_OK) return ResultPair(ErrorValue::DATABASE, kParameterBindFailed);
    }
    return ResultPair();
}

}  // namespace OrvixSrv::SqliteLogger
