#include "logger/query_construction.h"

#include <algorithm>
#include <cctype>
#include <iterator>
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
    clause.expression_depth = 0;
    clause.nesting = 0;
}

template <typename Clause>
void append_parameters(Clause& clause, std::vector<Value>& parameters) {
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
    clause = WhereClause{};
    std::string const logic = upper(SqliteLogger::filter_logic_text(filter));
    if ((logic != "AND" && logic != "OR") || depth > kMaximumDepth) {
        give_up(clause);
        return false;
    }
    bool const is_and = logic == "AND";
    std::vector<SqlTerm> terms;
    bool complete = true;
    bool always_true = false;
    for (Filter const& group : SqliteLogger::filter_sub_filters(filter)) {
        WhereClause nested;
        bool const nested_complete = filter_to_sql(group, nested, depth + 1, counter);
        if (!is_and && !nested_complete) {
            give_up(clause);
            return false;
        }
        complete = complete && nested_complete;
        // A group that gave up (or holds nothing) restricts nothing: it drops out of an AND, and makes an OR
        // true.
        if (nested.text == kTrue) {
            always_true = always_true || !is_and;
            continue;
        }
        terms.push_back(SqlTerm{std::move(nested.text), std::move(nested.parameters),
                                upper(SqliteLogger::filter_logic_text(group)), nested.expression_depth,
                                nested.nesting});
    }
    bool const conditions_complete = conditions_to_sql(SqliteLogger::filter_conditions(filter), terms, counter);
    if (!is_and && !conditions_complete) {
        give_up(clause);
        return false;
    }
    if (always_true) {
        // The comparisons were still counted, so that the placeholders keep their numbers.
        give_up(clause);
        return complete && conditions_complete;
    }
    if (!terms.empty()) {
        SqlTerm joined = join_terms(std::move(terms), logic);
        clause.text = std::move(joined.text);
        clause.parameters = std::move(joined.parameters);
        clause.expression_depth = joined.expression_depth;
        clause.nesting = joined.nesting;
    }
    if (clause.text.empty()) clause.text = kTrue;
    if (depth == 0 && (clause.expression_depth > kMaximumExpressionDepth || clause.nesting > kMaximumNesting)) {
        // More than one statement of the database can take: nothing of it is written, and the caller either
        // filters in memory or refuses the filter.
        give_up(clause);
        clause.too_large = true;
        return false;
    }
    return complete && conditions_complete;
}

bool QueryConstruction::conditions_to_sql(std::vector<SqliteLogger::FilterCondition> const& conditions,
                                          std::vector<SqlTerm>& terms, uint32_t& counter) const {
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
        SqlTerm term;
        term.text = column.column + std::string(*op) + placeholder(counter);
        ++counter;
        term.parameters.push_back(std::move(*bound));
        // A comparison is one operator over a column and a parameter; the payload type adds an AND above it.
        term.expression_depth = 2;
        if (column.condition) {
            term.text = column.condition->column + "=" + std::to_string(column.condition->value) + " AND " + term.text;
            term.logic = "AND";
            term.expression_depth = 3;
        }
        terms.push_back(std::move(term));
    }
    return complete;
}

QueryConstruction::SqlTerm QueryConstruction::join_terms(std::vector<SqlTerm> terms, std::string const& logic) {
    // The database parses "a AND b AND c ..." into a chain as deep as it is long, and refuses an expression
    // deeper than 1,000 (a statement that uses the clause twice, as the clear of a view does, halves that).
    // Runs of at most kTermsPerChain terms are put in brackets and joined again, so that 4,096 comparisons
    // of one level make a tree three runs deep instead of a chain of 4,096.
    auto const chain = [&logic](std::vector<SqlTerm>::iterator first, std::vector<SqlTerm>::iterator last) {
        SqlTerm joined;
        bool const single = std::distance(first, last) == 1;
        uint32_t deepest = 0;
        for (auto term = first; term != last; ++term) {
            if (term != first) joined.text += " " + logic + " ";
            bool const bracketed = !term->logic.empty() && term->logic != logic;
            joined.text += bracketed ? "(" + term->text + ")" : term->text;
            // One term keeps its own operator at the top unless it was bracketed.
            joined.logic = single && !bracketed ? term->logic : logic;
            append_parameters(joined, term->parameters);
            deepest = std::max(deepest, term->expression_depth);
            joined.nesting = std::max(joined.nesting, term->nesting + (bracketed ? 1U : 0U));
        }
        // An upper bound: each term lies below at most one operator per term of the chain.
        joined.expression_depth = deepest + static_cast<uint32_t>(std::distance(first, last));
        return joined;
    };
    while (terms.size() > kTermsPerChain) {
        std::vector<SqlTerm> runs;
        for (std::size_t at = 0; at < terms.size(); at += kTermsPerChain) {
            std::size_t const end = std::min(terms.size(), at + kTermsPerChain);
            SqlTerm run = chain(terms.begin() + static_cast<std::ptrdiff_t>(at),
                                terms.begin() + static_cast<std::ptrdiff_t>(end));
            if (end - at > 1) {
                run.text = "(" + run.text + ")";
                run.logic.clear();
                ++run.nesting;
            }
            runs.push_back(std::move(run));
        }
        terms = std::move(runs);
    }
    return chain(terms.begin(), terms.end());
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
