#include "query_construction.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace OrvixSrv {
namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kSortMarker = "{SORT_DIRECTION}";

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool contains_ignoring_case(std::string const& text, std::string_view word) {
    return upper(text).find(word) != std::string::npos;
}

// The SQL operator of a comparator the translation can write; none for the others.
std::optional<std::string_view> sql_operator(uint16_t comparator) {
    switch (static_cast<FilterComparator>(comparator)) {
    case FilterComparator::Equal: return "=";
    case FilterComparator::NotEqual: return "<>";
    case FilterComparator::Less: return "<";
    case FilterComparator::Greater: return ">";
    case FilterComparator::LessOrEqual: return "<=";
    case FilterComparator::GreaterOrEqual: return ">=";
    case FilterComparator::Contains: return " LIKE ";
    default: return std::nullopt;
    }
}

std::vector<std::string> split(std::string const& text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t const found = text.find(separator, start);
        if (found == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

void give_up(WhereClause& clause) {
    clause.text = kTrue;
    clause.parameters.clear();
}

void append_parameters(WhereClause& clause, std::vector<Value>& parameters) {
    for (Value& parameter : parameters) clause.parameters.push_back(std::move(parameter));
}

}  // namespace

QueryConstruction::~QueryConstruction() = default;

void QueryConstruction::add_column(std::string const& path, QueryColumn column) {
    std::lock_guard<std::mutex> const lock(columns_mutex_);
    columns_[path] = std::move(column);
}

void QueryConstruction::add_order(std::string const& path, std::string expression) {
    std::lock_guard<std::mutex> const lock(orders_mutex_);
    orders_[path] = std::move(expression);
}

std::pair<QueryColumn, bool> QueryConstruction::find_column(std::string const& path) const {
    std::lock_guard<std::mutex> const lock(columns_mutex_);
    auto const found = columns_.find(path);
    if (found == columns_.end()) return {QueryColumn{}, false};
    return {found->second, true};
}

std::pair<std::string, bool> QueryConstruction::find_order(std::string const& path) const {
    std::lock_guard<std::mutex> const lock(orders_mutex_);
    auto const found = orders_.find(path);
    if (found == orders_.end()) return {std::string(), false};
    return {found->second, true};
}

bool QueryConstruction::filter_to_sql(Filter const& filter, WhereClause& clause, uint32_t depth,
                                      uint32_t& counter) const {
    clause.text.clear();
    clause.parameters.clear();
    std::string const logic = upper(SqliteLogger::filter_logic_text(filter));
    if ((logic != "AND" && logic != "OR") || depth > kMaximumDepth) {
        give_up(clause);
        return false;
    }
    bool const is_and = logic == "AND";
    std::string const joint = " " + logic + " ";
    bool complete = true;
    for (Filter const& group : SqliteLogger::filter_sub_filters(filter)) {
        WhereClause nested;
        bool const nested_complete = filter_to_sql(group, nested, depth + 1, counter);
        // A "true" of a group that gave up restricts nothing in an AND; it goes again.
        if (clause.text.ends_with(kTrue)) {
            if (clause.text == kTrue) {
                clause.text.clear();
                clause.parameters.clear();
            } else if (clause.text.ends_with(joint + std::string(kTrue))) {
                clause.text.resize(clause.text.size() - joint.size() - kTrue.size());
            }
        }
        if (!clause.text.empty()) clause.text += joint;
        bool const parenthesised = nested.text != kTrue && upper(SqliteLogger::filter_logic_text(group)) != logic;
        clause.text += parenthesised ? "(" + nested.text + ")" : nested.text;
        append_parameters(clause, nested.parameters);
        if (!is_and && !nested_complete) {
            give_up(clause);
            return false;
        }
        complete = complete && nested_complete;
    }
    bool const conditions_complete = conditions_to_sql(SqliteLogger::filter_conditions(filter), logic, clause, counter);
    if (!is_and && !conditions_complete) {
        give_up(clause);
        return false;
    }
    if (clause.text.empty()) clause.text = kTrue;
    return complete && conditions_complete;
}

bool QueryConstruction::conditions_to_sql(std::vector<SqliteLogger::FilterCondition> const& conditions,
                                          std::string const& logic, WhereClause& clause, uint32_t& counter) const {
    bool complete = true;
    for (SqliteLogger::FilterCondition const& condition : conditions) {
        // The logger registers no prefixes and no resolver: a path outside the table is not translated.
        auto const [column, found] = find_column(condition.path);
        std::optional<std::string_view> const op = sql_operator(condition.comparator);
        if (!found || !op) {
            complete = false;
            continue;
        }
        Value value = condition.value;
        if (value.type() != column.type) {
            if (std::optional<Value> converted = SqliteLogger::convert_value_to_type(value, column.type)) {
                value = std::move(*converted);
            }
        }
        std::optional<Value> bound = bind_value(column, value);
        if (!bound) {
            complete = false;
            continue;
        }
        if (bound->type() == ValueType::String &&
            static_cast<FilterComparator>(condition.comparator) == FilterComparator::Contains) {
            // The text's own '%' and '_' keep their LIKE meaning.
            *bound = Value(("%" + std::string(bound->get_string()) + "%").c_str());
        }
        std::string const compared = column.column + std::string(*op) + placeholder(counter);
        ++counter;
        clause.parameters.push_back(std::move(*bound));
        if (clause.text == kTrue) clause.text.clear();
        if (!clause.text.empty()) clause.text += " " + logic + " ";
        bool const opened = column.condition && logic != "AND";
        if (opened) clause.text += "(";
        if (column.condition) {
            clause.text += column.condition->column + "=" + std::to_string(column.condition->value) + " AND ";
        }
        clause.text += compared;
        if (opened) clause.text += ")";
    }
    return complete;
}

bool QueryConstruction::order_to_sql(ConstValueRef order_by, std::string& text,
                                     std::string const& default_column) const {
    text.clear();
    std::string const fallback = "ORDER BY " + default_column + " DESC";
    if (order_by.type() != ValueType::String) {
        text = fallback;
        return false;
    }
    std::vector<std::string> translated;
    for (std::string const& part : split(order_by.get_string(), ", ")) {
        std::vector<std::string> words;
        for (std::string& word : split(part, " ")) {
            if (!word.empty()) words.push_back(std::move(word));
        }
        if (words.empty() || (words.size() > 1 && contains_ignoring_case(words[1], "RAND()"))) {
            text = fallback;
            return false;
        }
        auto [expression, found] = find_order(words[0]);
        if (!found) {
            text = fallback;
            return false;
        }
        std::string const direction = words.size() > 1 && contains_ignoring_case(words[1], "DESC") ? "DESC" : "ASC";
        if (expression.find(kSortMarker) != std::string::npos) {
            for (std::size_t at = expression.find(kSortMarker); at != std::string::npos;
                 at = expression.find(kSortMarker, at + direction.size())) {
                expression.replace(at, kSortMarker.size(), direction);
            }
        } else {
            expression += " " + direction;
        }
        translated.push_back(std::move(expression));
    }
    text = "ORDER BY ";
    for (std::size_t i = 0; i < translated.size(); ++i) text += (i == 0 ? "" : ", ") + translated[i];
    if (!text.ends_with(default_column + " DESC") && !text.ends_with(default_column + " ASC")) {
        text += ", " + default_column + " DESC";
    }
    return true;
}

}  // namespace OrvixSrv
