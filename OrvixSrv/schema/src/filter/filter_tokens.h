#pragma once

// The tokens of the filter text form: words, quoted tokens, round brackets, the logic operators "&&" and
// "||", and the comparators (with their " [ignore case]" forms). A comparison value is read by its own rule
// (read_value), since a JSON array or object may hold bytes that would otherwise end a word.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "filter/filter_group.h"

namespace OrvixSrv::Schema {

enum class FilterTokenKind : uint8_t {
    End,
    Word,
    Quoted,  // the quotes are part of the token's text
    OpenBracket,
    CloseBracket,
    Logic,
    Comparator,
};

struct FilterToken {
    FilterTokenKind kind = FilterTokenKind::End;
    // The bytes of the token as written (a view into the filter text).
    std::string_view text;
    FilterLogic logic = FilterLogic::And;                  // for Logic
    FilterComparator comparator = FilterComparator::None;  // for Comparator
};

// White space of the text form: the bytes 9 to 13 and 32.
inline bool is_filter_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The operator that starts at `pos` of `text` (a bracket, a logic operator or a comparator), or none.
std::optional<FilterToken> filter_read_operator(std::string_view text, std::size_t pos) noexcept;

// Reads a text form token by token, with one token of push-back. The only failure is a double quote that is
// never closed; the reader reports it by answering false, and the caller ends the parse.
class FilterTokenizer {
public:
    explicit FilterTokenizer(std::string_view text) noexcept : text_(text) {}

    // The next token (the pushed-back one first); End at the end of the text.
    bool next(FilterToken& token) noexcept;
    // The next call of next() answers `token` again. At most one token is held.
    void push_back(FilterToken const& token) noexcept;

    // The value after a comparator: a quoted token, a JSON array or object (up to the first logic operator
    // or ')' outside its strings, trailing blanks cut), or a word; empty, with nothing consumed, where an
    // operator or the end follows. Never called with a token pushed back.
    bool read_value(std::string_view& value) noexcept;

private:
    void skip_space() noexcept;
    // From a double quote at pos_: past the closing quote, or false when there is none.
    bool skip_quoted() noexcept;
    std::string_view read_word() noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::optional<FilterToken> pushed_;
};

}  // namespace OrvixSrv::Schema
