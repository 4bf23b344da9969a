#pragma once

// One command-line text from argument words and back, by the rules that the server's recorded command line
// follows: blanks separate words, double quotes group them, and a backslash escapes only a quote or the
// backslashes right before one.

#include <string>
#include <vector>

namespace OrvixSrv::CommandLine {

// The words joined by blanks, each quoted where it would otherwise split or lose a quote (an empty word is
// written as "").
std::string join(std::vector<std::string> const& words);
// The words of the text: join's inverse. A quote left open runs to the end of the text.
std::vector<std::string> split(std::string const& text);
// The words without those of the named long options: "--NAME", "--NAME=VALUE", and the value word after a
// bare "--NAME" unless that word is an option itself.
std::vector<std::string> without_options(std::vector<std::string> words, std::vector<std::string> const& names);

}  // namespace OrvixSrv::CommandLine
