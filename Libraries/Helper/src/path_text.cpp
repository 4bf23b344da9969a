#include "Helper/path_text.h"

#include <algorithm>

#include "Helper/string_helper.h"
#include "path_components.h"

namespace OrvixSrv::File {

namespace {

constexpr char const kAnySeparator[] = "/\\";

bool is_any_separator(char ch) { return ch == '/' || ch == '\\'; }

// Root length with "none" as 0, which is how every component search below counts it.
std::size_t root_or_zero(std::string_view path, char const* separators) {
    std::size_t const root = root_length(path, separators);
    return root == npos ? 0 : root;
}

}  // namespace

char const* separators_of(std::string_view path) {
    return !path.empty() && path.front() == kSeparator ? kNativeSeparators : kClientSeparators;
}

std::size_t root_length(std::string_view path, char const* separators) {
    if (!path.empty() && std::string_view(separators).find(path.front()) != std::string_view::npos) {
        return 1;
    }
    return npos;
}

std::string file_name(std::string_view path) {
    std::size_t const last = path.find_last_of(separators_of(path));
    return std::string(last == npos ? path : path.substr(last + 1));
}

std::string parent_path(std::string_view path) {
    char const* const separators = separators_of(path);
    std::size_t const root = root_or_zero(path, separators);
    std::size_t const last = path.find_last_of(separators);
    if (last != npos && last > root) {
        return std::string(path.substr(0, last));
    }
    return std::string(path.substr(0, root));
}

std::string extension(std::string_view path) {
    std::size_t const dot = path.find('.');
    if (dot == npos) {
        return {};
    }
    std::string_view text = path.substr(dot + 1);
    if (!text.empty() && is_any_separator(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string stem(std::string_view path) {
    std::string name = file_name(path);
    Strings::truncate_at_char(name, '.');
    return name;
}

// Joined left to right into one text: a seam depends only on the last byte of the part before it and the
// first byte of the part after it (a part that loses its last '/' at a seam keeps the '/' of the next part),
// so this gives what joining from the right gives, without a text for every step.
std::string combine(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e,
                    std::string_view f) {
    std::string_view const parts[] = {a, b, c, d, e, f};
    std::size_t total = 0;
    for (std::string_view const part : parts) total += part.size() + 1;
    std::string joined;
    joined.reserve(total);
    for (std::string_view const part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) {
            bool const left_ends = joined.back() == kSeparator;
            bool const right_starts = part.front() == kSeparator;
            if (left_ends && right_starts) {
                joined.pop_back();
            } else if (!left_ends && !right_starts) {
                joined += kSeparator;
            }
        }
        joined += part;
    }
    return joined;
}

std::string to_backslashes(std::string_view path) {
    std::string text(path);
    Strings::replace_char(text, '/', '\\');
    return text;
}

std::string to_forward_slashes(std::string_view path) {
    std::string text(path);
    Strings::replace_char(text, '\\', '/');
    return text;
}

std::string without_trailing_separators(std::string_view path) {
    std::string text(path);
    Strings::trim_right(text, kAnySeparator);
    return text;
}

std::string sanitize_path(std::string_view path) {
    std::string result;
    result.reserve(path.size());
    for (char const ch : path) {
        if (!is_any_separator(ch) || result.empty()) {
            result += ch;
            continue;
        }
        std::size_t const size = result.size();
        char const last = result[size - 1];
        if (ch == last) {
            continue;
        }
        if (last == ':') {
            // A drive name in front of a separator would make the path name another volume.
            result.pop_back();
            continue;
        }
        if (last == '.' && size >= 2 && result[size - 2] == '.') {
            result.resize(size - 2);
            continue;
        }
        result += ch;
    }
    std::size_t const last_separator = result.find_last_of(kAnySeparator);
    std::size_t const tail_start = last_separator == npos ? 0 : last_separator + 1;
    bool const tail_is_dots =
        tail_start < result.size() && std::all_of(result.begin() + static_cast<std::ptrdiff_t>(tail_start),
                                                  result.end(), [](char ch) { return ch == '.'; });
    // A last name made only of dots ("." or "..") would name the directory itself or climb out of it.
    if (tail_is_dots) {
        result.resize(tail_start);
    }
    return result;
}

std::string csv_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (char const ch : text) {
        if (ch == '"') {
            quoted += '"';
        }
        quoted += ch;
    }
    quoted += '"';
    return quoted;
}

std::pair<std::string, std::string> split_unc_root(std::string_view path) {
    if (path.size() < 4 || path[0] != '\\' || path[1] != '\\') {
        return {std::string(), std::string(path)};
    }
    std::size_t const end = path.find('\\', 2);
    if (end == npos) {
        return {std::string(path.substr(2)), std::string()};
    }
    return {std::string(path.substr(2, end - 2)), std::string(path.substr(end + 1))};
}

bool is_relative(std::string_view path) { return path.empty() || path.front() != kSeparator; }

std::string make_absolute(std::string const& path) {
    if (path.empty()) {
        return detail::working_directory();
    }
    if (!is_relative(path)) {
        return path;
    }
    // The path stops being relative here, so its client separators must become native ones to keep meaning.
    return combine(detail::working_directory(), to_forward_slashes(path));
}

int match_prefix(std::string_view text, std::string_view prefix, PathPrefixMatch& match) {
    (void)match;
    return text.starts_with(prefix) ? 2 : 0;
}

namespace {

// An absolute path that splits into exactly the segments between its '/' (no empty one inside, no "." or
// "..") has the components of its text: containment is then a comparison of the texts.
bool splits_as_written(std::string_view path) {
    if (path.empty() || path.front() != kSeparator) return false;
    // Segment by segment: none may be empty but the last, nor "." or "..".
    for (std::size_t at = 0; at < path.size();) {
        std::size_t const start = at + 1;
        std::size_t end = path.find(kSeparator, start);
        if (end == npos) end = path.size();
        std::size_t const length = end - start;
        if (length == 0 && end != path.size()) return false;
        if (length != 0 && length <= 2 && path[start] == '.' && (length == 1 || path[start + 1] == '.')) return false;
        at = end;
    }
    return true;
}

std::string_view without_trailing_separator(std::string_view path) {
    if (!path.empty() && path.back() == kSeparator) path.remove_suffix(1);
    return path;
}

}  // namespace

bool is_inside(std::string_view path, std::string_view base) {
    if (base.empty()) {
        return false;
    }
    if (splits_as_written(path) && splits_as_written(base)) {
        std::string_view const inner = without_trailing_separator(path);
        std::string_view const outer = without_trailing_separator(base);
        return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == kSeparator);
    }
    detail::PathComponents const inner = detail::normal_components(path);
    detail::PathComponents const outer = detail::normal_components(base);
    if (inner.absolute != outer.absolute || inner.names.size() < outer.names.size()) {
        return false;
    }
    if (!std::equal(outer.names.begin(), outer.names.end(), inner.names.begin())) {
        return false;
    }
    // Only a relative path keeps "..", and only at its front: one more of them than the base has climbs out.
    return inner.names.size() == outer.names.size() || inner.names[outer.names.size()] != "..";
}

namespace detail {

bool has_dot_segment(std::string_view path) {
    for (std::size_t at = path.find('.'); at != npos; at = path.find('.', at + 1)) {
        if (at != 0 && path[at - 1] != '/') continue;
        std::size_t end = at + 1;
        if (end < path.size() && path[end] == '.') ++end;
        if (end == path.size() || path[end] == '/') return true;
    }
    return false;
}

PathComponents normal_components(std::string_view path) {
    PathComponents components;
    components.absolute = !is_relative(path);
    // A native path has one separator, and a search for one byte is far quicker than one for a set, which
    // tries every byte against each member; the file host splits every path it serves here.
    bool const native = std::string_view(separators_of(path)) == kNativeSeparators;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = native ? path.find(kSeparator, start) : path.find_first_of(kClientSeparators, start);
        if (end == npos) {
            end = path.size();
        }
        std::string_view const name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (name != "..") {
            components.names.push_back(name);
        } else if (!components.names.empty() && components.names.back() != "..") {
            components.names.pop_back();
        } else if (!components.absolute) {
            components.names.push_back(name);
        }
    }
    return components;
}

}  // namespace detail

}  // namespace OrvixSrv::File
