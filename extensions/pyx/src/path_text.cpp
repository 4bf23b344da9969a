/*
 * Scans and cuts symbol path texts character by character, without building a parsed form. Most
 * queries and cuts look from the end of the text for a separator, a bracket or a dereference mark,
 * and the small helpers in the unnamed namespace supply the shared counting, filtering and mark
 * search. A cutting function copies the tail out first and then shortens the caller's string in
 * place, so repeated calls take a path apart from right to left. The configuration path class at
 * the end keeps its text and splits it only when a part is first asked for.
 */
#include "path_text.h"

#include <algorithm>
#include <stdexcept>

#include "Helper/numbers.h"
#include "Helper/symbol_path.h"

namespace OrvixPyx {

namespace {

constexpr char kElementSeparators[] = ".#";
constexpr char kDereferenceMarks[] = "^`";

bool is_dereference_mark(char c) { return c == kPointerMark || c == kReferenceMark; }

std::size_t count_path_chars(std::string const& text, std::string_view characters) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [characters](char c) { return characters.find(c) != std::string_view::npos; }));
}

std::string without_chars(std::string const& text, std::string_view characters) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (characters.find(c) == std::string_view::npos) result += c;
    }
    return result;
}

// Where the trailing run of dereference marks starts; the path's size when there is none.
std::size_t trailing_dereferences_start(std::string const& path) {
    // For 'a^`' this walks from 3 down to 1. A result of 0 means an empty path or one made only of
    // marks, which the callers that cut or return the run treat as a case of its own.
    std::size_t start = path.size();
    while (start > 0 && is_dereference_mark(path[start - 1])) --start;
    return start;
}

}  // namespace

// An index group adds no level: 'a[1,2].b' counts 1 here but 3 in count_path_separators, for '[',
// ',' and '.'.
std::size_t count_path_levels(std::string const& path) { return count_path_chars(path, kElementSeparators); }

std::size_t count_path_separators(std::string const& path) { return count_path_chars(path, "#,.["); }

std::size_t count_trailing_dereferences(std::string const& path) {
    return path.size() - trailing_dereferences_start(path);
}

std::string dereference_suffix(std::string const& path) {
    std::size_t const start = trailing_dereferences_start(path);
    // Without marks the start equals the size and substr yields an empty text, so only the path
    // without a name needs this exit.
    if (start == 0) return {};
    return path.substr(start);
}

std::size_t first_dereference_pos(std::string const& path) { return path.find_first_of(kDereferenceMarks); }

bool contains_open_bracket(std::string const& path) { return path.find('[') != std::string::npos; }

bool ends_with_index(std::string const& path) {
    std::size_t const last = path.find_last_not_of("^`.#");
    return last != std::string::npos && path[last] == ']';
}

bool ends_with_method(std::string const& path) {
    std::size_t const last = path.find_last_of(kElementSeparators);
    return last != std::string::npos && path[last] == '#';
}

std::string last_path_element(std::string const& path) {
    std::size_t const last = path.find_last_of(kElementSeparators);
    // An empty result is ambiguous: 'MAIN' has no separator, while 'MAIN.' has nothing behind it.
    if (last == std::string::npos) return {};
    return path.substr(last + 1);
}

std::optional<std::string> name_if_unindexed(std::string const& path) {
    if (contains_open_bracket(path)) return std::nullopt;
    return path;
}

PathElement split_last_path_element(std::string& path) {
    std::size_t const last = path.find_last_of(kElementSeparators);
    if (last == std::string::npos) return {};
    // Text and separator must be copied before the resize, which drops both from the path.
    PathElement element{path.substr(last + 1), path[last]};
    path.resize(last);
    return element;
}

PathElement last_access_element(std::string& path) {
    if (path.empty()) return {};
    std::size_t limit = path.size() - 1;
    while (true) {
        std::size_t const found = path.find_last_of(".#[", limit);
        if (found == std::string::npos) return {};
        // An index group or a method directly behind an index group belongs to the element before it.
        if (path[found] != '.' && found > 0 && path[found - 1] == ']') {
            // Continues at the ']' just found, so each round looks at a shorter part and the loop
            // ends. In 'x[1][2]' the '[' at 4 follows a ']', the search resumes at 3 and stops at
            // the '[' at 1, giving '1][2]' and leaving 'x'. A mark between groups breaks the
            // chain: 'a[1]^[2]' gives '2]' and leaves 'a[1]^'.
            limit = found - 1;
            continue;
        }
        PathElement element{path.substr(found + 1), path[found]};
        path.resize(found);
        return element;
    }
}

std::string split_access_suffix(std::string& path) {
    std::size_t const last = path.find_last_of(kElementSeparators);
    // Starting behind the last separator keeps brackets and marks of earlier elements out:
    // 'a[1].b^' is searched from 5, gives '^' and leaves 'a[1].b'.
    std::size_t const from = last == std::string::npos ? 0 : last + 1;
    std::size_t const suffix = path.find_first_of("[^`", from);
    if (suffix == std::string::npos) return {};
    std::string cut = path.substr(suffix);
    path.resize(suffix);
    return cut;
}

std::string strip_trailing_dereferences(std::string& path) {
    std::size_t const start = trailing_dereferences_start(path);
    if (start == 0 || start == path.size()) return {};
    std::string cut = path.substr(start);
    path.resize(start);
    return cut;
}

std::string split_off_tail(std::string& path, std::size_t position) {
    // Also takes npos, so a failed search can be passed on directly; substr would throw for a
    // position beyond the size.
    if (position >= path.size()) return {};
    std::string tail = path.substr(position);
    path.resize(position);
    return tail;
}

void append_path_element(std::string& path, char separator, std::string const& name) {
    if (separator == '#') {
        if (path.empty()) throw std::runtime_error("method has no parent");
        path += '#';
    } else if (separator == '[') {
        if (path.empty()) throw std::runtime_error("indices have no parent");
        path += '[';
    } else if (!path.empty()) {
        path += '.';
    }
    path += name;
}

void append_method_element(std::string& path, std::string const& name) { append_path_element(path, '#', name); }

void append_indices(std::string& path, std::string const& indices) {
    if (path.empty()) throw std::runtime_error("indices have no parent");
    path += indices;
}

void append_dotted(std::string& path, std::string const& text) { append_path_element(path, '.', text); }

std::string strip_array_indices(std::string const& path) {
    std::string result = path;
    std::size_t position = 0;
    while (true) {
        std::size_t const open = result.find('[', position);
        if (open == std::string::npos || open + 1 >= result.size()) break;
        std::size_t const close = result.find(']', open + 1);
        if (close == std::string::npos) break;
        result.erase(open + 1, close - open - 1);
        // This is now the position of the ']', so an emptied group is not found again.
        // 'a[1,2].b[3]' becomes 'a[].b[3]' and the search goes on from 2 to the '[' at 5.
        position = open + 1;
    }
    return result;
}

std::string strip_path_marks(std::string const& path) { return without_chars(path, "^`[]"); }

std::string strip_backticks(std::string const& path) { return without_chars(path, "`"); }

std::string assign_prefix(std::string const& text, std::size_t n) { return text.substr(0, n); }

std::vector<int64_t> parse_index_list(std::string const& text) {
    std::vector<int64_t> indices;
    std::size_t position = 0;
    while (true) {
        std::size_t const terminator = text.find_first_of(",]", position);
        if (terminator == std::string::npos) break;
        std::optional<int64_t> const index =
            OrvixSrv::Strings::parse_int64(std::string_view(text).substr(position, terminator - position));
        if (!index) break;
        indices.push_back(*index);
        // The next index follows a ',' or the '[' of the next group; searched from the same start, so a ','
        // after the ']' of a group continues the list as well.
        std::size_t const next = text.find_first_of(",[", position);
        if (next == std::string::npos) break;
        // Never beyond the size, so a text ending in ',' simply finds no terminator in the next
        // round. For '1][2]' the position goes from 0 to 3, where '2' is read.
        position = next + 1;
    }
    return indices;
}

std::vector<std::string> const& SplitPath::elements() const {
    // Kept for the object's lifetime, as no method changes the text; the returned reference points
    // into this cache and must not outlive the object.
    if (!elements_) elements_ = OrvixSrv::SymbolPath::split_segments(text_.c_str());
    return *elements_;
}

std::string const& SplitPath::element(std::size_t index) const {
    std::vector<std::string> const& parts = elements();
    if (index >= parts.size()) throw std::out_of_range("invalid vector subscript");
    return parts[index];
}

bool SplitPath::starts_with(std::string const& name) const {
    std::vector<std::string> const& parts = elements();
    // Compares a whole part, not characters: 'RUNTIMES' does not match 'RUNTIMES2::PLC1'.
    return !parts.empty() && parts[0] == name;
}

bool SplitPath::starts_with(std::string const& first, std::string const& second) const {
    std::vector<std::string> const& parts = elements();
    return parts.size() >= 2 && parts[0] == first && parts[1] == second;
}

std::string SplitPath::dotted() const {
    std::string result;
    result.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
        // At the last character compare sees just one character and cannot match, so no bounds
        // check is needed. Pairs are taken from the left: ':::' becomes '.:'.
        if (text_.compare(i, 2, "::") == 0) {
            result += '.';
            ++i;
        } else {
            result += text_[i];
        }
    }
    return result;
}

}  // namespace OrvixPyx
