#pragma once

// The command texts of child processes, split into the argument vector a program is started with. A command
// text follows the rules of the command lines the extensions' tools and the server's own starts were written
// for: words separated by blanks or tabs; a double quote starts and ends a quoted stretch in which blanks are
// part of the word; 2n backslashes before a quote give n backslashes and the quote keeps its meaning, 2n+1 give
// n backslashes and a literal quote; "" inside a quoted stretch is one literal quote; backslashes before
// anything else stay as they are. The program name, the first word of a whole command text, ends at the first
// quote or blank that closes it and knows no backslash rules. No shell ever sees the text.

#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv::ProcessText {

// The arguments of an argument text (everything after the program name).
std::vector<std::string> split_arguments(std::string_view text);

// A whole command text: the program name first, then its arguments. Empty for a text of blanks only.
std::vector<std::string> split_command(std::string_view text);

}  // namespace OrvixSrv::ProcessText
