#pragma once

// The page-template compiler: rewrites the placeholders ("{{ expression }}" with an optional filter "|html",
// "|floor", "|lang" or "|lang_html") and the output tags ("<%= expression %>") of a page template so that
// every value written into the page is HTML-escaped unless the template asks otherwise. Statement blocks
// ("<%" without "=") are left alone. The result is still a page template, for the template module to
// translate into Lua code.

#include <string>

namespace OrvixSrv {

class TemplateCompiler {
public:
    // Rewrites page_text in place: placeholders first, then every output tag, including the ones the first
    // pass wrote. A placeholder or tag is the shortest text from its opener to the next closer on the same
    // line (line feed, carriage return, U+2028 and U+2029 end a line); one running over a line end stays as
    // it is. Never fails, and time and memory grow linearly with the text.
    static void compile(std::string& page_text);
};

}  // namespace OrvixSrv
