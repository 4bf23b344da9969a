/*
 * Turns command texts into words in one pass from left to right, without looking anything up or
 * reporting errors. split_command takes the program name by its own simpler rules and hands the
 * position behind it to split_words, which split_arguments runs from the start of its text.
 */
#include "process/command_line.h"

namespace OrvixSrv::ProcessText {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the words from `at` to the end of `text` into `words`.
void split_words(std::string_view text, std::size_t at, std::vector<std::string>& words) {
    while (true) {
        while (at < text.size() && is_blank(text[at])) ++at;
        if (at >= text.size()) return;
        std::string word;
        bool quoted = false;
        // Blanks end a word only outside quotes, so a quote that is not closed takes the rest of
        // the text into its word.
        while (at < text.size() && (quoted || !is_blank(text[at]))) {
            char const c = text[at];
            if (c == '\\') {
                std::size_t slashes = 0;
                while (at < text.size() && text[at] == '\\') {
                    ++slashes;
                    ++at;
                }
                if (at < text.size() && text[at] == '"') {
                    // Two backslashes before a quote add one and leave the quote for the next
                    // round; three add one and a literal quote, which is consumed here.
                    word.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        word.push_back('"');
                        ++at;
                    }
                } else {
                    word.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // The stretch stays open after the pair: "a""b" is the one word a"b.
                if (quoted && at + 1 < text.size() && text[at + 1] == '"') {
                    word.push_back('"');
                    at += 2;
                    continue;
                }
                quoted = !quoted;
                ++at;
                continue;
            }
            word.push_back(c);
            ++at;
        }
        // Empty words are kept, so "" standing alone passes an empty argument.
        words.push_back(std::move(word));
    }
}

}  // namespace

std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> words;
    split_words(text, 0, words);
    return words;
}

std::vector<std::string> split_command(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at >= text.size()) return words;
    std::string program;
    // A quoted name ends at the next quote even without a blank: "/opt/my app/run"-v gives /opt/my
    // app/run and -v. An unquoted name ends only at a blank.
    if (text[at] == '"') {
        std::size_t const end = text.find('"', at + 1);
        program =
            std::string(text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
        at = end == std::string_view::npos ? text.size() : end + 1;
    } else {
        std::size_t end = at;
        while (end < text.size() && !is_blank(text[end])) ++end;
        program = std::string(text.substr(at, end - at));
        at = end;
    }
    words.push_back(std::move(program));
    split_words(text, at, words);
    return words;
}

}  // namespace OrvixSrv::ProcessText
