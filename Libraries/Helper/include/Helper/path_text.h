#pragma once

// Text operations on Linux paths held as UTF-8: root, last component, parent, extension, joining, separator
// conversion, neutralising a path from a client, and relative and containment tests. Nothing here touches
// the file system except `make_absolute`, which asks for the working directory. Positions and lengths count
// bytes; every operation leaves its argument alone and returns a new string; any thread may call them.
//
// Separators: '/' is the separator and the only root. Clients and project files were written for a system
// where '\' separates too, so in a relative path (one that does not start with '/') a '\' is read as a
// separator wherever a component is looked for. In an absolute path, which the server itself builds, '\' is
// an ordinary byte of a name. Operations that build paths write '/'. Comparison is byte for byte.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace OrvixSrv::File {

inline constexpr std::size_t npos = std::string::npos;

inline constexpr char kSeparator = '/';
// The separators of a native absolute path, and of a relative path from a client or project file.
inline constexpr char const kNativeSeparators[] = "/";
inline constexpr char const kClientSeparators[] = "/\\";

// The separator set that applies to this path: `kNativeSeparators` when it starts with '/', else
// `kClientSeparators`.
char const* separators_of(std::string_view path);

struct PathPrefixMatch {
    bool exact_only = false;             // in
    bool matched_ignoring_case = false;  // out; never set: paths are compared byte for byte
};

// 1 when the path starts with a character of `separators` (the root "/"), npos otherwise. There are no
// drive or server roots. Callers treat 0 and npos alike: the path has no root.
std::size_t root_length(std::string_view path, char const* separators = kNativeSeparators);

// The last component: "a/b" gives "b", "/dir/" and "/" give "". The separators are those of
// `separators_of`.
std::string file_name(std::string_view path);
// Everything before the last component without the separator in front of it; the root itself when the
// last separator is the root ("/a" gives "/"); "" for a relative path without a separator.
std::string parent_path(std::string_view path);
// The text after the first '.' of the whole path, not only of its last component ("a.tar.gz" gives
// "tar.gz", "/dir.d/f.txt" gives "d/f.txt"); one trailing '/' or '\' of that text is dropped; "" without '.'.
std::string extension(std::string_view path);
// `file_name` cut before its first '.'.
std::string stem(std::string_view path);

// Joins the parts from the right, a with (b with (c ...)); empty parts vanish and neighbours are separated
// by exactly one '/'. Only '/' is looked at the seams ("a\" and "b" give "a\/b"); a part that starts with
// '/' is appended below the part before it, never taken as a new root.
std::string combine(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {},
                    std::string_view e = {}, std::string_view f = {});

// Every '/' becomes '\' (the form a peer expecting Windows separators reads); not a form for the file system.
std::string to_backslashes(std::string_view path);
// Every '\' becomes '/': the native form of a relative path from a client or project file, and the form
// sent to clients. Apply it before a client path is stored, validated or handed to the file helpers.
std::string to_forward_slashes(std::string_view path);
// The path without any trailing '/' or '\'; "/" gives "".
std::string without_trailing_separators(std::string_view path);

// A path from a client made harmless: runs of one separator collapse, ".." before a separator and a ':'
// before a separator are dropped ("C:\x" becomes "Cx", "../a/../b" becomes "a/b"), a text made only of dots
// becomes "", dots after the last separator at the end are cut ("a/.." becomes "a/"). '/' and '\' both
// count and are kept as they are; a leading separator stays, so join the result with `combine`.
std::string sanitize_path(std::string_view path);

// The text in double quotes, each double quote doubled.
std::string csv_quote(std::string_view text);

// For a text of at least four bytes that starts with two '\': (the text up to the next '\', the rest after
// it), or (everything after the two, "") without a further '\'. Any other text gives ("", text). Linux has
// no server roots: a native path never has one.
std::pair<std::string, std::string> split_unc_root(std::string_view path);

// False exactly when the path starts with '/'; "" is relative.
bool is_relative(std::string_view path);
// "" gives the working directory; a relative path is combined with it, its '\' written as '/'; an absolute
// path is returned unchanged. No "." or ".." is resolved. The working directory is "" when it cannot be read.
std::string make_absolute(std::string const& path);

// 2 when `text` starts with `prefix` byte for byte, else 0. Virtual-directory and access checks compare
// canonical paths, and a case-blind match would let a path escape its base on a case-sensitive file
// system, so the case-insensitive answer 1 is never given; `match` is kept for the callers' flags.
int match_prefix(std::string_view text, std::string_view prefix, PathPrefixMatch& match);

// True when the path equals the base or lies below it, comparing components byte for byte after both are
// normalised as text: repeated and trailing separators, "." and ".." are resolved first, so "/base/../etc"
// is not inside "/base". An empty base gives false. Symbolic links are not looked at: callers that need
// them resolved pass canonical paths.
bool is_inside(std::string_view path, std::string_view base);

}  // namespace OrvixSrv::File
