/*
 * Gives locked access to environment variables and expands "@{NAME}" references in text. One mutex
 * guards the lot: get and set take it and pass the work to their unlocked counterparts, and
 * expand_references reads its values through get.
 */
#include "Helper/environment.h"

#include <string_view>
#include <utility>

namespace OrvixSrv::Environment {

namespace {

constexpr std::string_view kReferenceOpen = "@{";
constexpr char kReferenceClose = '}';

// Constant-initialised: usable from static initialisers of any translation unit.
constinit std::mutex g_environment_mutex;

}  // namespace

// Lets a caller hold the lock across several unlocked calls. The mutex is not recursive, so get,
// set and expand_references must not be called while holding it.
std::mutex& mutex() { return g_environment_mutex; }

std::string get(std::string const& name) {
    std::lock_guard lock(g_environment_mutex);
    return get_unlocked(name);
}

bool set(std::string const& name, std::string const& value, bool overwrite) {
    std::lock_guard lock(g_environment_mutex);
    return set_unlocked(name, value, overwrite);
}

// Unresolved references stay in the text as written, and the first one is reported. With A set to
// "x" and B unset, "@{A}/@{B}" becomes "x/@{B}", with "@{B}" reported and false returned.
bool expand_references(std::string& text, std::string* first_unresolved) {
    std::string result;
    result.reserve(text.size());
    bool all_resolved = true;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t const open = text.find(kReferenceOpen, position);
        if (open == std::string::npos) {
            result.append(text, position);
            break;
        }
        result.append(text, position, open - position);

        std::size_t const name_begin = open + kReferenceOpen.size();
        std::size_t const close = text.find(kReferenceClose, name_begin);
        // Without a closing brace the rest of the text counts as one unresolved reference.
        std::size_t const reference_end = close == std::string::npos ? text.size() : close + 1;
        if (close != std::string::npos && close > name_begin) {
            std::string const value = get(text.substr(name_begin, close - name_begin));
            if (!value.empty()) {
                // Scanning resumes after the reference, so a value that itself contains "@{" is
                // not expanded again.
                result += value;
                position = reference_end;
                continue;
            }
        }

        std::string_view const reference(text.data() + open, reference_end - open);
        result += reference;
        if (all_resolved) {
            all_resolved = false;
            if (first_unresolved != nullptr) {
                first_unresolved->assign(reference);
            }
        }
        position = reference_end;
    }
    text = std::move(result);
    return all_resolved;
}

bool contains_reference(std::string const& text) { return text.find(kReferenceOpen) != std::string::npos; }

}  // namespace OrvixSrv::Environment
