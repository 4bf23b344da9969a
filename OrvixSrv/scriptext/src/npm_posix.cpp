/*
 * Finds the npm program, picks the local package folder and renders a command as one line for the
 * log.
 */
#include "npm_posix.h"

#include "Helper/environment.h"
#include "process/process_launcher.h"

namespace OrvixSrv::Npm {

namespace {

constexpr char kNpm[] = "npm";
constexpr char kPackagesVariable[] = "ORVIX_NODE_PACKAGES";
constexpr char kPackagesDirectory[] = "/var/lib/Larkwell/NodePackages";

// An empty word is quoted too, so that it stays visible in the log. Example: a"b is shown as
// "a""b", while --save passes unchanged.
std::string shown_word(std::string const& word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
    std::string quoted = "\"";
    for (char const c : word) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

std::string program() {
    std::string found = find_executable(kNpm, true);
    return found.empty() ? std::string(kNpm) : found;
}

std::string local_packages_directory() {
    // A variable set to empty text counts as not set and gives the default folder.
    std::string const configured = Environment::get(kPackagesVariable);
    return configured.empty() ? std::string(kPackagesDirectory) : configured;
}

std::string display_text(std::string const& program, std::vector<std::string> const& arguments) {
    std::string text = shown_word(program);
    for (std::string const& word : arguments) text.append(" ").append(shown_word(word));
    return text;
}

}  // namespace OrvixSrv::Npm
