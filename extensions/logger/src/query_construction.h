#pragma once

// The translation of a filter and an "orderBy" text into SQL over a table of known columns. A filter path or
// an ordering that the tables do not know is not translated: the answer says the translation is incomplete
// and the caller finishes the work in memory. Client text never becomes SQL text: column names and ordering
// expressions come from the tables, and every compared value is a bound parameter.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrvExt.h"
#include "filter_inspection.h"

namespace OrvixSrv {

// A column that holds data only for one payload type carries the condition on that type.
struct PayloadCondition {
    std::string column = "payloadType";
    std::string comparator = "==";
    int32_t value = 0;
};

struct QueryColumn {
    std::string column;
    ValueType type = ValueType::Any;
    // The two paths that name the payload type: their values are mapped to the stored payload types.
    bool payload_type = false;
    std::optional<PayloadCondition> condition;
};

struct WhereClause {
    std::string text;
    std::vector<Value> parameters;
};

class QueryConstruction {
public:
    static constexpr uint32_t kMaximumDepth = 20;

    QueryConstruction() = default;
    QueryConstruction(QueryConstruction const&) = delete;
    QueryConstruction& operator=(QueryConstruction const&) = delete;
    virtual ~QueryConstruction();

    // The value to bind for a comparison with the column; none when it cannot be bound.
    virtual std::optional<Value> bind_value(QueryColumn const& column, Value const& value) const = 0;
    // The text that stands for parameter `number`.
    virtual std::string placeholder(uint32_t number) const = 0;

    void add_column(std::string const& path, QueryColumn column);
    void add_order(std::string const& path, std::string expression);
    std::pair<QueryColumn, bool> find_column(std::string const& path) const;
    std::pair<std::string, bool> find_order(std::string const& path) const;

    // Translates one level of the filter (and its groups) into the clause; true when nothing was left out.
    bool filter_to_sql(Filter const& filter, WhereClause& clause, uint32_t depth, uint32_t& counter) const;
    bool conditions_to_sql(std::vector<SqliteLogger::FilterCondition> const& conditions, std::string const& logic,
                           WhereClause& clause, uint32_t& counter) const;
    // "ORDER BY ..." into `text`; "ORDER BY <default> DESC" and false when the ordering is not translated.
    bool order_to_sql(ConstValueRef order_by, std::string& text, std::string const& default_column) const;

private:
    mutable std::mutex columns_mutex_;
    std::map<std::string, QueryColumn> columns_;
    mutable std::mutex orders_mutex_;
    std::map<std::string, std::string> orders_;
};

}  // namespace OrvixSrv
