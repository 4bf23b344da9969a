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
#include "logger/filter_inspection.h"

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
    // Bounds of the text as the database parses it: the depth of its expression tree and the brackets
    // open at once.
    uint32_t expression_depth = 0;
    uint32_t nesting = 0;
    // The filter was translatable but more than one statement of the database can take.
    bool too_large = false;
};

class QueryConstruction {
public:
    // One operand of a level: its text, its parameters in text order, the operator at its top ("AND", "OR",
    // or empty for a comparison or a bracketed text) and its bounds.
    struct SqlTerm {
        std::string text;
        std::vector<Value> parameters;
        std::string logic;
        uint32_t expression_depth = 0;
        uint32_t nesting = 0;
    };

    static constexpr uint32_t kMaximumDepth = 20;
    // Terms joined in one run before the runs are bracketed and joined in turn.
    static constexpr std::size_t kTermsPerChain = 16;
    // The database refuses an expression tree deeper than 1,000 and overflows its parser past about 30
    // open brackets; the clause is wrapped in a few levels of its own, and the clear of the view uses it
    // twice, so a filter is written only within half of each.
    static constexpr uint32_t kMaximumExpressionDepth = 400;
    static constexpr uint32_t kMaximumNesting = 24;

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
    // The translated comparisons of one level, each a term of its own; false when one was left out.
    bool conditions_to_sql(std::vector<SqliteLogger::FilterCondition> const& conditions, std::vector<SqlTerm>& terms,
                           uint32_t& counter) const;
    // "ORDER BY ..." into `text`; "ORDER BY <default> DESC" and false when the ordering is not translated.
    bool order_to_sql(ConstValueRef order_by, std::string& text, std::string const& default_column) const;

private:
    // The terms joined by `logic` in bracketed runs, so that the depth grows with the logarithm of their count.
    static SqlTerm join_terms(std::vector<SqlTerm> terms, std::string const& logic);

    mutable std::mutex columns_mutex_;
    std::map<std::string, QueryColumn> columns_;
    mutable std::mutex orders_mutex_;
    std::map<std::string, std::string> orders_;
};

}  // namespace OrvixSrv
