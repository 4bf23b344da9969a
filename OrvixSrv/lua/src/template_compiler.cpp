#include "lua/template_compiler.h"

#include <cstddef>
#include <string_view>

#include "Helper/compiler_warnings.h"
#include "Helper/log.h"
#include "Helper/string_helper.h"

namespace OrvixSrv {

namespace {

// The scan is written out rather than left to a regular-expression library: a backtracking matcher
// recurses once per character of a placeholder's inner text, which overflows the stack on a long line,
// and the shortest-match rule below is simple enough to keep linear by hand.

constexpr std::string_view kPlaceholderOpen = "{{";
constexpr std::string_view kPlaceholderClose = "}}";
constexpr std::string_view kOutputOpen = "<%=";
constexpr std::string_view kOutputClose = "%>";

constexpr std::string_view kLangHtmlFilter = "|lang_html";
constexpr std::string_view kLangFilter = "|lang";
constexpr std::string_view kFloorFilter = "|floor";
constexpr std::string_view kHtmlFilter = "|html";

// The page code reaches these through the template wrapper and the module "OrvixSrv"; an output tag that
// already calls either is not escaped a second time.
constexpr std::string_view kEscapeCall = "hmi.html_escape";
constexpr std::string_view kLocalizeCall = "localize.localize";

// The length of the line terminator at `at`, 0 when there is none. U+2028 and U+2029 are their UTF-8 forms.
std::size_t line_terminator_at(std::string_view text, std::size_t at) {
    char const byte = text[at];
    if (byte == '\n' || byte == '\r') return 1;
    if (byte == '\xE2' && text.size() - at >= 3 && text[at + 1] == '\x80' &&
        (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
        return 3;
    }
    return 0;
}

// Replaces every occurrence of opener, shortest inner text, closer (all on one line), left to right and
// without overlaps, by replace(inner text); the search goes on right after each replaced occurrence. The
// text is rebuilt in a separate buffer and swapped in only when something was replaced.
template <typename Replace>
void rewrite_enclosed(std::string& text, std::string_view opener, std::string_view closer, Replace replace) {
    std::string_view const view(text);
    // What may end the inner text: the closer, or the first byte of a line terminator.
    std::string const stops = std::string(1, closer.front()) + "\n\r\xE2";
    std::string out;
    bool replaced = false;
    std::size_t copied = 0;  // view[0, copied) is in out already
    std::size_t at = view.find(opener);
    while (at != std::string_view::npos) {
        std::size_t const inner = at + opener.size();
        std::size_t end = view.find_first_of(stops, inner);
        std::size_t terminator = 0;
        while (end != std::string_view::npos && view.compare(end, closer.size(), closer) != 0) {
            terminator = line_terminator_at(view, end);
            if (terminator != 0) break;
            end = view.find_first_of(stops, end + 1);
        }
        if (end == std::string_view::npos) break;  // no closer after any later opener either
        if (terminator != 0) {
            // An opener further on in this line would meet the same line end before any closer.
            at = view.find(opener, end + terminator);
            continue;
        }
        out.append(view.substr(copied, at - copied));
        out += replace(view.substr(inner, end - inner));
        copied = end + closer.size();
        replaced = true;
        at = view.find(opener, copied);
    }
    if (!replaced) return;
    out.append(view.substr(copied));
    text = std::move(out);
}

ORVIX_IGNORE_GCC_RESTRICT_BEGIN
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
ORVIX_IGNORE_GCC_RESTRICT_END

// A localization key goes between the quotes as it stands: templates are the server's own or the
// project author's code, not outside input.
std::string localize_call(std::string const& key) {
    return std::string(kLocalizeCall) + "(" + quoted(key) + ", " + quoted(kServerDomain) + ")";
}

std::string placeholder_replacement(std::string_view inner) {
    std::string expression = Strings::trimmed(std::string(inner));
    // The filter is cut from the trimmed text and the key not trimmed again: "{{ key |lang }}" localizes
    // "key " with its blank.
    if (Strings::remove_suffix(expression, kLangHtmlFilter)) return "<%= " + localize_call(expression) + " %>";
    if (Strings::remove_suffix(expression, kLangFilter)) {
        return "<%= " + std::string(kEscapeCall) + "(" + localize_call(expression) + ") %>";
    }
    return "<%= " + expression + " %>";
}

std::string output_tag_replacement(std::string_view inner) {
    std::string expression = Strings::trimmed(std::string(inner));
    if (Strings::remove_suffix(expression, kFloorFilter)) return "<%= math.floor(" + expression + ") %>";
    if (Strings::remove_suffix(expression, kHtmlFilter) || Strings::contains(expression, kEscapeCall) ||
        Strings::contains(expression, kLocalizeCall)) {
        return "<%= " + expression + " %>";
    }
    return "<%= " + std::string(kEscapeCall) + "( " + expression + " ) %>";
}

}  // namespace

void TemplateCompiler::compile(std::string& page_text) {
    rewrite_enclosed(page_text, kPlaceholderOpen, kPlaceholderClose, placeholder_replacement);
    rewrite_enclosed(page_text, kOutputOpen, kOutputClose, output_tag_replacement);
}

}  // namespace OrvixSrv
