/*
 * Turns a list of words into one command line and back. Backslashes are special only in front of a
 * double quote, and join and split follow the same rule, so splitting a joined line gives the
 * original words, empty ones included. without_options works on words that are already split and
 * drops the named options together with their values.
 */
#include "Helper/command_line.h"

#include <cstddef>

namespace OrvixSrv::CommandLine {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

// Blanks and quotes inside double quotes, a quote and the backslashes before it escaped with backslashes.
std::string quote_word(std::string const& word) {
    // An empty word has to be quoted, or it would vanish between the blanks.
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char const c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two stand for the backslash and the third
        // escapes the quote. Backslashes before other characters are written as they are.
        if (c == '"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Doubled so that the last one does not escape the closing quote.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

}  // namespace

std::string join(std::vector<std::string> const& words) {
    std::string line;
    for (std::string const& word : words) {
        if (!line.empty()) line += ' ';
        line += quote_word(word);
    }
    return line;
}

std::vector<std::string> split(std::string const& text) {
    std::vector<std::string> words;
    std::string word;
    // A word has begun: a quoted empty word counts, where blanks alone do not.
    bool in_word = false;
    bool quoted = false;
    std::size_t backslashes = 0;
    for (char const c : text) {
        if (c == '\\') {
            ++backslashes;
            in_word = true;
            continue;
        }
        if (c == '"') {
            // 2n backslashes before a quote are n backslashes and the quote opens or closes; 2n + 1 are n
            // backslashes and a quote of the word.
            word.append(backslashes / 2, '\\');
            bool const escaped = backslashes % 2 == 1;
            backslashes = 0;
            in_word = true;
            if (escaped) {
                word += '"';
            } else {
                quoted = !quoted;
            }
            continue;
        }
        word.append(backslashes, '\\');
        backslashes = 0;
        if (is_blank(c) && !quoted) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        word += c;
        in_word = true;
    }
    // Backslashes at the end of the text are literal, and a quote left open simply ends with the
    // text.
    word.append(backslashes, '\\');
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> without_options(std::vector<std::string> words, std::vector<std::string> const& names) {
    std::vector<std::string> kept;
    kept.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string const& word = words[i];
        bool bare = false;
        bool named = false;
        for (std::string const& name : names) {
            std::string const option = "--" + name;
            if (word == option) {
                named = bare = true;
            } else if (word.compare(0, option.size() + 1, option + "=") == 0) {
                // The equals sign is part of the comparison, so the name `port` matches
                // `--port=80` but not `--portable`.
                named = true;
            }
        }
        if (!named) {
            kept.push_back(std::move(words[i]));
            continue;
        }
        // The word after a bare option counts as its value unless it starts with a dash: `--port
        // 80 x` leaves `x`, while `--port --debug` leaves `--debug`.
        if (bare && i + 1 < words.size() && words[i + 1].compare(0, 1, "-") != 0) ++i;
    }
    return kept;
}

}  // namespace OrvixSrv::CommandLine
