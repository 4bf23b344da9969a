// Builds the logger's ListEvents and Clear queries from arbitrary filter and "orderBy" JSON, as a client's
// paging would bring them, and prepares every built text on a database with the logger's schema. Checks
// that nothing crashes or leaks, that every built query prepares, and that its "?" count equals the number
// of values it binds (the locale and the extension session IDs included).
//
// Input: the filter's JSON text, then (after the first line feed, when there is one) the orderBy's.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrvExt.h"
#include "logger/event_query_construction.h"
#include "logger/logger_schema.h"

namespace {

using namespace OrvixSrv;
using namespace OrvixSrv::SqliteLogger;

void require(bool condition) {
    if (!condition) std::abort();
}

sqlite3* schema_database() {
    static sqlite3* const database = [] {
        sqlite3* opened = nullptr;
        require(sqlite3_open(":memory:", &opened) == SQLITE_OK);
        for (int index = 0; index < kSchemaStatementCount; ++index) {
            require(sqlite3_exec(opened, schema_statement(index, "255").c_str(), nullptr, nullptr, nullptr) ==
                    SQLITE_OK);
        }
        return opened;
    }();
    return database;
}

std::size_t marks(std::string const& sql) { return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')); }

// Prepares the whole text (one statement, nothing left over) and compares its parameter count.
void check_prepares(std::string const& sql, std::size_t parameters) {
    sqlite3_stmt* statement = nullptr;
    char const* rest = nullptr;
    int const prepared = sqlite3_prepare_v2(schema_database(), sql.c_str(), -1, &statement, &rest);
    if (prepared != SQLITE_OK || statement == nullptr) {
        std::fprintf(stderr, "%s\n%s\n", sqlite3_errmsg(schema_database()), sql.c_str());
        std::abort();
    }
    require(rest != nullptr && *rest == '\0');
    require(static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)) == parameters);
    sqlite3_finalize(statement);
    require(marks(sql) == parameters);
}

Value parse_json(std::string_view text) {
    Value value;
    if (!text.empty() && value.parse_json(text.data(), text.size()) != ErrorValue::SUCCESS) return Value();
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::size_t const split = input.find('\n');
    Value const filter = parse_json(input.substr(0, split));
    Value const order_by = split == std::string_view::npos ? Value() : parse_json(input.substr(split + 1));
    // Limit and offset from the input's length, so that some runs write them into the SQL.
    int32_t const limit = static_cast<int32_t>(size % 7) - 1;
    int32_t const offset = static_cast<int32_t>(size % 5) - 1;
    std::vector<std::string> const ids = {"id-1", "id-2"};

    static EventQueryConstruction const listing(nullptr, false);
    static EventQueryConstruction const clearing(nullptr, true);

    Command command("ListEvents");
    Value paging;
    paging.set_type(ValueType::Map);
    ObjectView const members = ValueRef(paging).get_object();
    if (filter.isset()) members.insert("filter", filter);
    if (order_by.isset()) members.insert("orderBy", order_by);
    members.insert("limit", Value(limit));
    members.insert("offset", Value(offset));
    *command.paging() = paging;

    PagingMetadata metadata(command, Value());
    if (metadata.filter_result == ErrorValue::SUCCESS) {
        ListQueryTexts texts;
        ResultPair const built = listing.list_query_texts(ids, metadata, texts);
        if (built == ErrorValue::SUCCESS) {
            if (texts.has_page) check_prepares(texts.page, texts.parameters.size() + 1);
            if (texts.has_count) check_prepares(texts.count, texts.parameters.size() + 1);
        } else {
            require(built.result() == ErrorValue::UNEXPECTED);
        }
        std::vector<Value> parameters;
        std::string where;
        if (clearing.match_where(ids, &metadata.parsed_filter, parameters, where, filter.isset())) {
            check_prepares("DELETE FROM event_with_msg_or_alarm_as_payload WHERE " + where, parameters.size());
            check_prepares("DELETE FROM event_name_localizations WHERE id in (SELECT id FROM "
                           "event_with_msg_or_alarm_as_payload WHERE " +
                               where + ")",
                           parameters.size());
        }
    }
    return 0;
}
