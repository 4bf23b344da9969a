/*
 * Reads a filter from text or from a value node into a tree of groups, and writes such a tree back
 * as a vector of comparison, logic and nested vector elements. Text is parsed by recursive descent
 * over a tokenizer; a vector node is walked element by element, and a string node is handed to the
 * text parser. Both ways stop at the first error and return its message without a partly built
 * group. They differ on mixed operators: the text form refuses AND and OR on one level without
 * brackets, while the vector form lets AND bind more strongly.
 */
#include "filter/filter_language.h"

#include <optional>
#include <utility>
#include <variant>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "filter/filter_tokens.h"

namespace OrvixSrv::Schema {

namespace {

// Clients and stored scripts compare these texts; they never change. The text form builds its messages as
// the prefix followed by the specific text; the JSON form's and the shared ones are whole.
constexpr std::string_view kInvalidFilter = "Invalid filter! ";
constexpr std::string_view kUnmatchedQuotes = "Unmatched quotes.";
constexpr std::string_view kExpectedComparator = "Expected a comparison operator.";
constexpr std::string_view kComparatorNotQuote = "Expected comparison operator, encountered a quotation mark.";
constexpr std::string_view kComparatorNotLogic = "Expected comparison operator, encountered a logic operator.";
constexpr std::string_view kComparatorNotBracket = "Expected comparison operator, encountered a round bracket.";
constexpr std::string_view kBracketMismatch = "Bracket mismatch.";
constexpr std::string_view kBeforeLogic = "Expected comparison before logic operator.";
constexpr std::string_view kTwoComparators = "Two consecutive comparison operators.";
constexpr std::string_view kMixedLogic = "Mixing of AND and OR requires brackets.";
constexpr std::string_view kAfterComparison = "Expected logic operator or closing bracket after comparison.";
constexpr std::string_view kBeforeNextComparison = "Expected logic operator before next comparison.";
constexpr std::string_view kTooManyComparisons = "Too many comparisons.";

constexpr std::string_view kAfterLogic = "Invalid filter! Expected comparison after logic operator.";
constexpr std::string_view kRecursionLimit = "Invalid filter! Maximum recursion level reached.";
constexpr std::string_view kExpectedStringOrVector = "Invalid filter! Expected string or vector.";
constexpr std::string_view kExpectedLogic = "Invalid filter! Expected logic operator.";
constexpr std::string_view kExpectedComparisonOrVector = "Invalid filter! Expected comparison or vector.";
constexpr std::string_view kTooManyComparisonsWhole = "Invalid filter! Too many comparisons.";

constexpr std::string_view kLogicMember = "logic";
constexpr std::string_view kPathMember = "path";
constexpr std::string_view kComparatorMember = "comparator";
constexpr std::string_view kValueMember = "value";
constexpr std::string_view kAndText = "AND";
constexpr std::string_view kOrText = "OR";

// Starts from a fresh result, so whatever was parsed before the error is dropped with the caller's
// own result.
FilterParseResult failed_with(std::string error) noexcept {
    FilterParseResult result;
    result.failed = true;
    result.error = std::move(error);
    return result;
}

// A value token read as one JSON text. Whatever does not read (the empty token, an unquoted word, a broken
// array) is Null: a client who writes  name == abc  compares with Null, which is how filters have always
// behaved, so the reader's error is dropped on purpose.
OwnedNode json_value_of(std::string_view token) noexcept {
    OwnedNode node;
    if (token.empty()) return node;
    std::string error;
    // The reader skips a byte-order mark, ends the text at its first NUL and leaves the node Null on failure.
    Detail::json_parse(token.data(), token.size(), node.get(), error);
    return node;
}

// ---- The text form.

enum class OperandKind : uint8_t { Comparison, Group, EmptyBrackets };

// Reads one level as operands separated by logic operators, where an operand is a comparison or a
// bracketed level. The tokenizer, the error and the comparison count are shared by all levels of
// the recursion, so an object serves one text only. A method that returns false has already set
// error_.
class TextParser {
public:
    explicit TextParser(std::string_view text) noexcept : tokens_(text) {}

    FilterParseResult parse() noexcept {
        FilterParseResult result;
        // Not read at the top level: an empty text is a valid filter and gives an empty AND group.
        bool any_operand = false;
        FilterToken token;
        // When parse_group has consumed the End token, this asks the tokenizer once more and
        // relies on getting End again. For the text ")" the bracket was pushed back and is what
        // arrives here.
        if (!parse_group(0, result.group, any_operand) || !next(token)) return failed_with(std::move(error_));
        // Only a ')' that closed nothing can be left over.
        if (token.kind != FilterTokenKind::End) return failed_with(prefixed(kBracketMismatch));
        return result;
    }

private:
    static std::string prefixed(std::string_view specific) noexcept {
        std::string text(kInvalidFilter);
        text.append(specific);
        return text;
    }
    // For the specific texts only; a message that already carries the prefix would get it twice
    // and belongs in fail_whole.
    bool fail(std::string_view specific) noexcept {
        error_ = prefixed(specific);
        return false;
    }
    bool fail_whole(std::string_view message) noexcept {
        error_.assign(message);
        return false;
    }
    bool next(FilterToken& token) noexcept {
        if (tokens_.next(token)) return true;
        return fail(kUnmatchedQuotes);
    }

    // One bracket level. `any_operand` tells the caller whether it was an empty "()".
    bool parse_group(uint32_t depth, FilterGroup& group, bool& any_operand) noexcept {
        // Unset until the level's first operator. Afterwards it does two jobs: it exposes a
        // different operator on the same level, and, since it is never cleared, it shows that an
        // operator came before the current operand position, so an end or a ')' there is an error.
        std::optional<FilterLogic> logic;
        FilterToken token;
        for (;;) {
            if (!next(token)) return false;
            OperandKind operand = OperandKind::Comparison;
            switch (token.kind) {
            case FilterTokenKind::Word:
            case FilterTokenKind::Quoted:
            case FilterTokenKind::Comparator:
                if (!parse_comparison(depth, token, group)) return false;
                break;
            case FilterTokenKind::OpenBracket: {
                // The top level is depth 0, so kMaxFilterBracketDepth brackets may be open at once
                // and the next one is refused. This also bounds the recursion.
                if (depth >= kMaxFilterBracketDepth) return fail_whole(kRecursionLimit);
                FilterGroup nested;
                bool nested_any = false;
                // The nested level returns either at a ')' it pushed back or at the end of the
                // text. Reading again tells the two apart, so "(" alone ends as a bracket
                // mismatch.
                if (!parse_group(depth + 1, nested, nested_any) || !next(token)) return false;
                if (token.kind != FilterTokenKind::CloseBracket) return fail(kBracketMismatch);
                // Empty brackets may only stand alone on their level: here they are refused after
                // an operator, and further down before one.
                if (!nested_any && logic) return fail_whole(kAfterLogic);
                operand = nested_any ? OperandKind::Group : OperandKind::EmptyBrackets;
                add_group(group, std::move(nested));
                break;
            }
            case FilterTokenKind::CloseBracket:
                if (logic) return fail_whole(kAfterLogic);
                // Left for whoever opened the level to consume: the OpenBracket case above, or
                // parse(), which treats it as a mismatch.
                tokens_.push_back(token);
                return true;
            case FilterTokenKind::End:
                if (logic) return fail_whole(kAfterLogic);
                return true;
            case FilterTokenKind::Logic: return fail(kBeforeLogic);
            }
            // Set after empty brackets too. In "(())" the inner pair is therefore an operand of
            // the outer one, which counts as a real group and may be joined by operators, while a
            // plain "()" may not.
            any_operand = true;

            if (!next(token)) return false;
            switch (token.kind) {
            case FilterTokenKind::End: return true;
            case FilterTokenKind::CloseBracket: tokens_.push_back(token); return true;
            case FilterTokenKind::Logic:
                if (operand == OperandKind::EmptyBrackets) return fail(kBeforeLogic);
                // In a == 1 AND b == 2 OR c == 3 the AND sets the level's logic and the OR then
                // fails here, before c is read.
                if (logic && *logic != token.logic) return fail(kMixedLogic);
                logic = token.logic;
                group.logic = token.logic;
                break;
            case FilterTokenKind::Comparator: return fail(kTwoComparators);
            case FilterTokenKind::Word:
            case FilterTokenKind::Quoted:
            case FilterTokenKind::OpenBracket:
                return fail(operand == OperandKind::Comparison ? kAfterComparison : kBeforeNextComparison);
            }
        }
    }

    // From its first token (a path or, for a comparison of the element itself, the comparator).
    bool parse_comparison(uint32_t depth, FilterToken const& first, FilterGroup& group) noexcept {
        std::string path_text;
        // Meaningful only when the comparison starts with its comparator, as in == 5; the path
        // then stays empty, which make_comparison turns into the element itself. Otherwise the
        // switch below replaces it or returns.
        FilterComparator comparator = first.comparator;
        if (first.kind != FilterTokenKind::Comparator) {
            path_text = first.kind == FilterTokenKind::Quoted ? unquoted_path(first.text) : std::string(first.text);
            FilterToken token;
            if (!next(token)) return false;
            switch (token.kind) {
            case FilterTokenKind::Comparator: comparator = token.comparator; break;
            case FilterTokenKind::Word:
            case FilterTokenKind::End: return fail(kExpectedComparator);
            case FilterTokenKind::Quoted: return fail(kComparatorNotQuote);
            case FilterTokenKind::Logic: return fail(kComparatorNotLogic);
            case FilterTokenKind::OpenBracket: return fail(kComparatorNotBracket);
            // At depth 0 no bracket is open, so the ')' itself is the error; inside brackets the
            // missing comparator is.
            case FilterTokenKind::CloseBracket: return fail(depth == 0 ? kBracketMismatch : kComparatorNotBracket);
            }
        }
        std::string_view value_token;
        // Read with read_value and not next(), directly after the comparator, so no other token
        // may be taken in between.
        if (!tokens_.read_value(value_token)) return fail(kUnmatchedQuotes);
        // Counts over the whole text, not per level. Exactly kMaxFilterComparisons pass; the next
        // one fails before its value is converted or stored.
        if (++comparisons_ > kMaxFilterComparisons) return fail(kTooManyComparisons);
        add_comparison(group, make_comparison(path_text, comparator, json_value_of(value_token)));
        return true;
    }

    // A quoted path that reads as a JSON string is that string (escapes resolved); one that does not (a bad
    // escape, say) is kept as written, quotes included.
    static std::string unquoted_path(std::string_view token) noexcept {
        OwnedNode node = json_value_of(token);
        if (Detail::value_type(node.get()) != ValueType::String) return std::string(token);
        // Copied into a string because the text belongs to the node, which ends with this call.
        return std::string(Detail::value_get_text(node.get()));
    }

    FilterTokenizer tokens_;
    std::string error_;
    std::size_t comparisons_ = 0;
};

// ---- The JSON form.

bool is_object_typed(ValueNode const* node) noexcept {
    ValueType const type = Detail::value_type(node);
    return type == ValueType::Map || type == ValueType::Struct;
}

bool is_string_value(ValueNode const* node) noexcept { return Detail::value_type(node) == ValueType::String; }

// The types a comparison value may have in the JSON form.
bool is_comparable_value(ValueNode const* node) noexcept {
    // Vectors and objects fall to the default and make the whole comparison invalid. The text form
    // has no such check and keeps whatever its value token reads as.
    switch (Detail::value_type(node)) {
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::String:
    case ValueType::Int64:
    case ValueType::DateTime:
    case ValueType::UInt64:
    case ValueType::UInt32: return true;
    default: return false;
    }
}

std::optional<FilterLogic> filter_logic_of(ValueNode const* node) noexcept {
    if (!is_object_typed(node)) return std::nullopt;
    ValueNode const* logic = Detail::map_get(node, kLogicMember);
    if (!is_string_value(logic)) return std::nullopt;
    std::string_view const text = Detail::value_get_text(logic);
    // Compared exactly, so "and" is not a logic operator.
    if (text == kAndText) return FilterLogic::And;
    if (text == kOrText) return FilterLogic::Or;
    return std::nullopt;
}

// A comparison object; none for a node that breaks any of its rules (other members are ignored).
std::optional<FilterComparison> comparison_of(ValueNode const* node) noexcept {
    // An empty result only means that the node is not a comparison. The callers then try it as a
    // vector and otherwise report the general message, so a misspelt comparator name shows up as
    // "Expected comparison or vector."
    if (!is_object_typed(node)) return std::nullopt;
    ValueNode const* comparator_node = Detail::map_get(node, kComparatorMember);
    if (!is_string_value(comparator_node)) return std::nullopt;
    FilterComparator const comparator = comparator_from_name(Detail::value_get_text(comparator_node));
    if (comparator == FilterComparator::None) return std::nullopt;

    std::string_view path_text;
    // A missing path and a Null path both leave the text empty, which stands for the element
    // itself; a path of another type than String makes the object invalid.
    if (ValueNode const* path = Detail::map_get(node, kPathMember); path != nullptr) {
        if (is_string_value(path)) {
            path_text = Detail::value_get_text(path);
        } else if (Detail::value_type(path) != ValueType::Null) {
            return std::nullopt;
        }
    }
    OwnedNode value;
    // Without a value member the comparison is made with Null. A given value is cloned, because
    // the input node stays with the caller.
    if (ValueNode const* given = Detail::map_get(node, kValueMember); given != nullptr) {
        if (!is_comparable_value(given)) return std::nullopt;
        value = OwnedNode::clone_of(given);
    }
    return make_comparison(path_text, comparator, std::move(value));
}

using JsonOperand = std::variant<FilterComparison, FilterGroup>;

// Goes through add_comparison and add_group rather than pushing directly, which keeps the target's
// uses_key correct.
void place(FilterGroup& target, JsonOperand operand) noexcept {
    if (auto* comparison = std::get_if<FilterComparison>(&operand)) {
        add_comparison(target, std::move(*comparison));
    } else {
        add_group(target, std::move(std::get<FilterGroup>(operand)));
    }
}

// Reads the vector form. The error and the comparison count are shared by all nested vectors of
// one parse, so the bound holds for the filter as a whole and each parse needs a new object.
class ValueParser {
public:
    FilterParseResult parse(ValueNode const* node, uint32_t depth) noexcept {
        switch (Detail::value_type(node)) {
        // Null stands for no filter and succeeds with an empty AND group, which evaluates to true.
        case ValueType::Null: return {};
        case ValueType::String: {
            std::string_view const text = Detail::value_get_text(node);
            // The vector depth is not passed on; the text parser counts its brackets from 0.
            return filter_text_parser(text.data(), text.size());
        }
        case ValueType::Vector: {
            FilterParseResult result;
            if (!read_vector(node, depth, result.group)) return failed_with(std::move(error_));
            return result;
        }
        default: return failed_with(std::string(kExpectedStringOrVector));
        }
    }

private:
    bool fail(std::string_view message) noexcept {
        error_.assign(message);
        return false;
    }

    // Counted before the comparison is kept, so that a refused filter never holds more than the bound.
    bool count_comparison() noexcept {
        if (++comparisons_ > kMaxFilterComparisons) return fail(kTooManyComparisonsWhole);
        return true;
    }

    bool read_operand(ValueNode const* node, uint32_t depth, std::optional<JsonOperand>& operand) noexcept {
        // Tried before the vector case, and `operand` is filled only when the result is true. A
        // nested vector becomes a group of its own, one level deeper.
        if (std::optional<FilterComparison> comparison = comparison_of(node)) {
            if (!count_comparison()) return false;
            operand.emplace(std::move(*comparison));
            return true;
        }
        if (Detail::value_type(node) != ValueType::Vector) return fail(kExpectedComparisonOrVector);
        FilterGroup nested;
        if (!read_vector(node, depth + 1, nested)) return false;
        operand.emplace(std::move(nested));
        return true;
    }

    // The nesting is bounded by kMaxFilterVectorDepth, which bounds this recursion too.
    bool read_vector(ValueNode const* vector, uint32_t depth, FilterGroup& out) noexcept {
        if (depth > kMaxFilterVectorDepth) return fail(kRecursionLimit);
        uint64_t const count = Detail::value_reported_size(vector);
        // Leaves `out` as the caller made it, an empty AND group.
        if (count == 0) return true;
        if (count == 1) {
            ValueNode const* only = Detail::vector_element_at(vector, 0);
            if (std::optional<FilterComparison> comparison = comparison_of(only)) {
                if (!count_comparison()) return false;
                add_comparison(out, std::move(*comparison));
                return true;
            }
            // A chain of one-element vectors unwraps, one level each.
            if (Detail::value_type(only) == ValueType::Vector) return read_vector(only, depth + 1, out);
            return fail(kExpectedComparisonOrVector);
        }

        // AND binds more strongly than OR: a run of operands joined by AND inside an OR level is gathered in
        // an open AND subgroup, and an OR after an AND level makes that level the first part of a new OR level.
        FilterGroup main;
        // Exists only while main is an OR level, because it is opened when an AND follows an
        // operand there. Traced for a OR b AND c OR d: a goes to main, b opens the subgroup, c
        // joins it and closes it into main, d goes to main. The result is an OR of a, d and the
        // group (b AND c).
        std::optional<FilterGroup> open_and;
        // Operands sit at even positions and logic objects at odd ones, so p steps from operand to
        // operand and p + 1 holds the operator after it.
        for (uint64_t p = 0; p < count; p += 2) {
            bool const last = p + 1 >= count;
            FilterLogic after = FilterLogic::And;
            if (!last) {
                // Looked at before the operand, since the operator that follows decides which
                // group the operand joins. With both invalid, the logic error is the one reported.
                std::optional<FilterLogic> logic = filter_logic_of(Detail::vector_element_at(vector, p + 1));
                if (!logic) return fail(kExpectedLogic);
                after = *logic;
            }
            std::optional<JsonOperand> operand;
            if (!read_operand(Detail::vector_element_at(vector, p), depth, operand)) return false;

            // At least two elements are left at this point, so the first operand always has an
            // operator after it, and that operator sets the level's logic.
            if (p == 0) {
                main.logic = after;
                place(main, std::move(*operand));
            } else {
                FilterGroup& target = open_and ? *open_and : main;
                // The last operand has no operator after it and stays with the group its preceding
                // operator put it in.
                if (last || after == target.logic) {
                    place(target, std::move(*operand));
                } else if (after == FilterLogic::And) {
                    open_and.emplace();
                    place(*open_and, std::move(*operand));
                } else {
                    // An OR ends an AND run here. The operand still belongs to that run, so it
                    // must be placed before the run is moved below; `target` is not used after
                    // that.
                    place(target, std::move(*operand));
                    if (open_and) {
                        add_group(main, std::move(*open_and));
                        open_and.reset();
                    } else {
                        // Reached at most once per vector, since main is an OR level from then on.
                        // For a AND b OR c, main holds a and b, becomes the first part of the new
                        // OR level, and c is then added beside it.
                        FilterGroup wrapper;
                        wrapper.logic = FilterLogic::Or;
                        add_group(wrapper, std::move(main));
                        main = std::move(wrapper);
                    }
                }
            }
            // An even count means that the vector ends on an operator, as in [a, AND]. Tested
            // after the operand is read, so an invalid operand is reported first.
            if (!last && p + 2 >= count) return fail(kAfterLogic);
        }
        // A run that reaches the end of the vector is still open, as b AND c is in a OR b AND c.
        if (open_and) add_group(main, std::move(*open_and));
        // Assigned only once the whole vector has been read, so a failure in the loop leaves `out`
        // untouched.
        out = std::move(main);
        return true;
    }

    std::string error_;
    std::size_t comparisons_ = 0;
};

// ---- Writing the JSON form.

void set_text_member(ValueNode* object, std::string_view name, std::string_view text) noexcept {
    OwnedNode value = string_from_bytes(text.data(), text.size());
    member_insert(object, name, value.get());
}

void write_logic(ValueNode* vector, FilterLogic logic) noexcept {
    set_text_member(Detail::vector_push_null(vector), kLogicMember, logic == FilterLogic::Or ? kOrText : kAndText);
}

// Recursion depth is the group nesting, which the parsers bound.
void write_group(ValueNode* out, FilterGroup const& group) noexcept {
    // `out` may already hold a value, which has to be released before the type is changed. An
    // empty group then stays an empty vector, which reads back as an empty group.
    Detail::value_drop(out);
    Detail::value_set_type(out, ValueType::Vector);
    std::size_t const items = group.groups.size() + group.comparisons.size();
    if (items == 0) return;
    // n items need n - 1 logic objects between them: three items take five elements.
    Detail::vector_ensure_capacity(out, 2 * items - 1);
    bool first = true;
    // Nested groups are written ahead of the comparisons, whatever their order in the source,
    // because the tree keeps them in two separate lists. So a == 1 AND (b == 2 OR c == 3) is
    // written with the bracketed part first.
    for (FilterGroup const& nested : group.groups) {
        if (!first) write_logic(out, group.logic);
        first = false;
        write_group(Detail::vector_push_null(out), nested);
    }
    for (FilterComparison const& comparison : group.comparisons) {
        if (!first) write_logic(out, group.logic);
        first = false;
        ValueNode* object = Detail::vector_push_null(out);
        set_text_member(object, kComparatorMember, comparator_name(comparison.comparator));
        // The text as it was given, not the split path. A comparison of the element written
        // without a path gets the empty text here, which reads back as the element.
        set_text_member(object, kPathMember, comparison.path_text);
        OwnedNode value = OwnedNode::clone_of(comparison.value.get());
        member_insert(object, kValueMember, value.get());
    }
}

}  // namespace

FilterParseResult filter_text_parser(char const* text, std::size_t length) noexcept {
    // A null pointer counts as the empty text whatever the length says, and so parses to an empty
    // group.
    std::string_view const view = text == nullptr ? std::string_view() : std::string_view(text, length);
    return TextParser(view).parse();
}

FilterParseResult filter_value_parser(ValueNode const* node, uint32_t depth) noexcept {
    // `depth` is the level the node's own vector starts at, so a caller that has already descended
    // some levels has them counted towards the limit.
    return ValueParser().parse(node, depth);
}

void filter_value_writer(ValueNode* out, FilterGroup const& group) noexcept {
    if (out == nullptr) return;
    write_group(out, group);
}

OwnedNode filter_to_json(FilterGroup const& group) noexcept {
    OwnedNode out;
    write_group(out.get(), group);
    return out;
}

}  // namespace OrvixSrv::Schema
