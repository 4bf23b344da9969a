/*
 * Decides from the text alone whether a name or a path is well formed; nothing here looks at the
 * disk. Both path checks first settle which separators count, then split the text at '/' and hand
 * the pieces to is_valid_name(), so a name on its own and the same name inside a path meet one
 * rule. The strict mode adds an ASCII allow-list in front of that rule and does not replace it.
 */
#include "Helper/path_validation.h"

#include <array>
#include <string>

#include "Helper/path_text.h"
#include "Helper/string_helper.h"

namespace OrvixSrv::File {

namespace {

constexpr std::string_view kForbiddenPunctuation = "<>:\"/\\|*?";
constexpr std::string_view kLookupWildcards = "*?<>\"";

constexpr std::array<bool, 256> make_invalid_name_characters() {
    std::array<bool, 256> table{};
    for (int byte = 0x00; byte <= 0x1F; ++byte) {
        table[static_cast<std::size_t>(byte)] = true;
    }
    for (char const ch : kForbiddenPunctuation) {
        // Indexed as unsigned char, because a plain char may be negative. Bytes from 0x80 up stay
        // false, so UTF-8 names pass unless strict is set.
        table[static_cast<unsigned char>(ch)] = true;
    }
    return table;
}

constexpr std::array<bool, 256> kInvalidNameCharacters = make_invalid_name_characters();

bool is_strict_character(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '.' ||
           ch == '_';
}

bool passes_name_rule(std::string_view name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ') {
        return false;
    }
    for (char const ch : name) {
        if (kInvalidNameCharacters[static_cast<unsigned char>(ch)]) {
            return false;
        }
    }
    // A trailing dot is refused except in the two directory names: "a." and "..." fail, "." and
    // ".." pass.
    return name.back() != '.' || name == "." || name == "..";
}

// A relative path's '\' separates like '/'; an absolute path keeps it, and the name rule refuses it there.
std::string with_native_separators(std::string_view path) {
    return is_relative(path) ? to_forward_slashes(path) : std::string(path);
}

}  // namespace

bool is_valid_name(std::string_view name, bool strict) {
    if (strict) {
        for (char const ch : name) {
            if (!is_strict_character(ch)) {
                return false;
            }
        }
    }
    return passes_name_rule(name);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(kLookupWildcards) == npos;
}

// An empty path and a bare root are valid. "/a/b/" is split behind its root into "a", "b" and an
// empty last piece, which is dropped; "/a//b" keeps an empty piece in the middle and fails.
bool is_valid_path(std::string_view path, bool strict) {
    std::string const text = with_native_separators(path);
    std::size_t root = root_length(text);
    if (root == npos) {
        root = 0;
    }
    if (text.size() == root) {
        return true;
    }
    std::vector<std::string_view> pieces = Strings::split_views(text, "/", root);
    if (!pieces.empty() && pieces.back().empty()) {
        pieces.pop_back();
    }
    for (std::string_view const piece : pieces) {
        if (!is_valid_name(piece, strict)) {
            return false;
        }
    }
    return true;
}

bool is_valid_full_path(std::string_view path, bool strict) {
    std::string const text = with_native_separators(path);
    std::vector<std::string_view> const pieces = Strings::split_views(text, "/");
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (pieces[index].empty()) {
            // The root in front and one trailing separator leave an empty piece; anywhere else it is "//".
            if (index != 0 && index + 1 != pieces.size()) {
                return false;
            }
        } else if (!is_valid_name(pieces[index], strict)) {
            return false;
        }
    }
    return true;
}

bool is_drive_root(std::string_view path) { return path == "/" || path == "\\"; }

bool has_short_name_component(std::string_view path) {
    (void)path;
    return false;
}

bool is_short_name(std::string_view component) {
    (void)component;
    return false;
}

}  // namespace OrvixSrv::File
