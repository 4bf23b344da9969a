/*
 * Splits filter text into tokens that are views into the caller's text, so that text must outlive
 * them. filter_read_operator is a stateless test at one position; the tokenizer uses it both to
 * recognise an operator and to find where a word ends. next() and read_value() move the same
 * position forward, and the parser calls read_value() directly after a comparator, where an array
 * or object may hold bytes that next() would split.
 */
#include "filter/filter_tokens.h"

namespace OrvixSrv::Schema {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool text_at(std::string_view text, std::size_t pos, std::string_view what) noexcept {
    // The subtraction is unsigned, so `pos` must not be greater than the text size; a larger one
    // would wrap and pass the length test.
    return text.size() - pos >= what.size() && text.compare(pos, what.size(), what) == 0;
}

std::size_t after_space(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && is_filter_space(text[pos])) ++pos;
    return pos;
}

// The end of the suffix " [ignore case]" (white space, "[ignore", white space, "case]", each run of white
// space at least one byte) that starts at `pos`, or kNone.
std::size_t ignore_case_end(std::string_view text, std::size_t pos) noexcept {
    std::size_t p = after_space(text, pos);
    if (p == pos || !text_at(text, p, "[ignore")) return kNone;
    p += 7;
    std::size_t const q = after_space(text, p);
    if (q == p || !text_at(text, q, "case]")) return kNone;
    // For " [ignore case]" at position 0, p is 1 and then 8, q is 9, and the answer is 14.
    return q + 5;
}

// The position after the double quote that closes the quoted text opening at `pos`, or kNone. A backslash
// escapes the byte after it, whatever that byte is.
std::size_t quoted_end(std::string_view text, std::size_t pos) noexcept {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Together with the loop's own step this passes the escaped byte, so an escaped quote
            // does not close the text. A backslash as the last byte moves i beyond the end and
            // gives kNone.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return kNone;
}

FilterToken make_token(FilterTokenKind kind, std::string_view text, std::size_t pos, std::size_t end) noexcept {
    FilterToken token;
    token.kind = kind;
    token.text = text.substr(pos, end - pos);
    return token;
}

FilterToken comparator_token(std::string_view text, std::size_t pos, std::size_t end, FilterComparator code,
                             FilterComparator ignore_case) noexcept {
    // None marks a comparator without an ignore-case form; a suffix after it is then left in the
    // text. Otherwise the suffix joins the token, since next() advances by the token's length: "==
    // [ignore case]" is one token of 16 bytes.
    if (ignore_case != FilterComparator::None) {
        std::size_t const suffix_end = ignore_case_end(text, end);
        if (suffix_end != kNone) {
            end = suffix_end;
            code = ignore_case;
        }
    }
    FilterToken token = make_token(FilterTokenKind::Comparator, text, pos, end);
    token.comparator = code;
    return token;
}

}  // namespace

std::optional<FilterToken> filter_read_operator(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return std::nullopt;
    // At the last byte a NUL stands for the missing neighbour; it equals none of the characters
    // tested below, so no read goes past the end.
    char const next = pos + 1 < text.size() ? text[pos + 1] : '\0';
    switch (text[pos]) {
    case '(': return make_token(FilterTokenKind::OpenBracket, text, pos, pos + 1);
    case ')': return make_token(FilterTokenKind::CloseBracket, text, pos, pos + 1);
    case '&':
    case '|': {
        // A single '&' or '|' is no operator and stays inside a word, so "a&b" is read as one
        // word.
        if (next != text[pos]) return std::nullopt;
        FilterToken token = make_token(FilterTokenKind::Logic, text, pos, pos + 2);
        token.logic = text[pos] == '&' ? FilterLogic::And : FilterLogic::Or;
        return token;
    }
    case '=':
        // A single '=' is ordinary word text too, while "a==b" splits into three tokens without
        // any white space.
        if (next != '=') return std::nullopt;
        return comparator_token(text, pos, pos + 2, FilterComparator::Equal, FilterComparator::EqualIgnoreCase);
    case '!':
        if (next != '=') return std::nullopt;
        return comparator_token(text, pos, pos + 2, FilterComparator::NotEqual, FilterComparator::NotEqualIgnoreCase);
    case '<':
        // The two-byte form is tested first; otherwise "<=" would give Less and leave '=' to begin
        // the next token.
        if (next == '=') return comparator_token(text, pos, pos + 2, FilterComparator::LessOrEqual, {});
        return comparator_token(text, pos, pos + 1, FilterComparator::Less, {});
    case '>':
        if (next == '=') return comparator_token(text, pos, pos + 2, FilterComparator::GreaterOrEqual, {});
        return comparator_token(text, pos, pos + 1, FilterComparator::Greater, {});
    case 'c': {
        // "contains" is a comparator only as a whole word: "containsX" is part of a path or value.
        std::size_t const end = pos + 8;
        if (!text_at(text, pos, "contains") || (end < text.size() && !is_filter_space(text[end]))) {
            return std::nullopt;
        }
        std::size_t const not_at = after_space(text, end);
        // The negated form is tried before plain Contains and also needs a word end. In "contains
        // not x" the token is the first 12 bytes; in "contains nothing" the byte after "not" is
        // 'h', so the token is "contains" and "nothing" is left as the value.
        if (not_at > end && text_at(text, not_at, "not") &&
            (not_at + 3 == text.size() || is_filter_space(text[not_at + 3]))) {
            return comparator_token(text, pos, not_at + 3, FilterComparator::ContainsNot,
                                    FilterComparator::ContainsNotIgnoreCase);
        }
        return comparator_token(text, pos, end, FilterComparator::Contains, FilterComparator::ContainsIgnoreCase);
    }
    default: return std::nullopt;
    }
}

void FilterTokenizer::skip_space() noexcept { pos_ = after_space(text_, pos_); }

bool FilterTokenizer::skip_quoted() noexcept {
    std::size_t const end = quoted_end(text_, pos_);
    // On failure pos_ still stands on the opening quote.
    if (end == kNone) return false;
    pos_ = end;
    return true;
}

// Tests for an operator at each byte, so "severity>=500" yields "severity" and stops before ">=".
// Both callers have already ruled out white space, a quote and an operator at pos_, so the word
// has at least one byte.
std::string_view FilterTokenizer::read_word() noexcept {
    std::size_t const start = pos_;
    while (pos_ < text_.size() && !is_filter_space(text_[pos_]) && text_[pos_] != '"' &&
           !filter_read_operator(text_, pos_)) {
        ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

bool FilterTokenizer::next(FilterToken& token) noexcept {
    if (pushed_) {
        // pos_ already lies after the pushed-back token and must not move here.
        token = *pushed_;
        pushed_.reset();
        return true;
    }
    skip_space();
    token = FilterToken{};
    if (pos_ >= text_.size()) {
        // The End token gets an empty view at the end of the text, so its position is still known.
        token.text = text_.substr(text_.size());
        return true;
    }
    std::size_t const start = pos_;
    if (text_[pos_] == '"') {
        if (!skip_quoted()) return false;
        token = make_token(FilterTokenKind::Quoted, text_, start, pos_);
        return true;
    }
    if (std::optional<FilterToken> op = filter_read_operator(text_, pos_)) {
        token = *op;
        pos_ += op->text.size();
        return true;
    }
    token.kind = FilterTokenKind::Word;
    token.text = read_word();
    return true;
}

// A second push before next() replaces the first token.
void FilterTokenizer::push_back(FilterToken const& token) noexcept { pushed_ = token; }

bool FilterTokenizer::read_value(std::string_view& value) noexcept {
    skip_space();
    // This is the answer when no value follows: an empty view at the current position, with only
    // the white space before it passed.
    value = text_.substr(pos_, 0);
    if (pos_ >= text_.size()) return true;
    std::size_t const start = pos_;
    char const first = text_[pos_];
    if (first == '"') {
        if (!skip_quoted()) return false;
        value = text_.substr(start, pos_ - start);
        return true;
    }
    if (first == '[' || first == '{') {
        // Brackets are not counted: the value ends at the first logic operator or ')' outside a string, so
        // that a value never swallows the rest of the filter.
        std::size_t i = pos_;
        while (i < text_.size()) {
            char const c = text_[i];
            if (c == '"') {
                // Strings are jumped over whole, so a ')' or "&&" inside one does not end the
                // value.
                i = quoted_end(text_, i);
                if (i == kNone) return false;
                continue;
            }
            if (c == ')' || text_at(text_, i, "&&") || text_at(text_, i, "||")) break;
            ++i;
        }
        // The position is stored before the blanks are trimmed, so next() resumes at the
        // terminator. For "[1, 2] && x" pos_ becomes 7, while the value is the first 6 bytes.
        pos_ = i;
        while (i > start &&
               (text_[i - 1] == ' ' || text_[i - 1] == '\t' || text_[i - 1] == '\n' || text_[i - 1] == '\r')) {
            --i;
        }
        value = text_.substr(start, i - start);
        return true;
    }
    // The operator is not consumed; the following next() returns it.
    if (filter_read_operator(text_, pos_)) return true;
    value = read_word();
    return true;
}

}  // namespace OrvixSrv::Schema
