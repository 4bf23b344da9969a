#pragma once

// Symbol path texts of the controller side: 'MAIN.fbAxis.aPos[2,3]^.nState', 'MAIN.fbCtrl#Start'. A path is a
// first name followed by accessors: '.' and a member name, '#' and a method name, index groups '[1,2]' (one
// after another as in 'a[1][2]'), and the dereference marks '^' (pointer) and '`' (reference) behind a name or
// an index group. The characters . # [ ] , ^ and ` never belong to a name. Where the top-level name ends (it
// may hold dots itself) is decided by the symbol lookup, not here: nothing in this file consults a runtime.
// Positions count bytes; every function is pure and may run on any thread.
//
// Also here: `SplitPath`, a configuration path whose parts are joined by "::" ('RUNTIMES::PLC1::NETID').

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OrvixPyx {

inline constexpr char kPointerMark = '^';
inline constexpr char kReferenceMark = '`';

// One element split off the end of a path. For an index group the text is everything after the '[' to the
// end of the path, closing ']' and later groups and marks included ('1,2]', '1][2]', '3]^').
struct PathElement {
    std::string text;
    // '.', '#' or '['; 0 when the path had no separator (the text is then empty).
    char separator = 0;

    bool operator==(PathElement const&) const = default;
};

// ---- Counting and finding

// '.' and '#'.
std::size_t count_path_levels(std::string const& path);
// '#', ',', '.' and '['.
std::size_t count_path_separators(std::string const& path);
// The '^' and '`' at the end; a text made only of them counts them all.
std::size_t count_trailing_dereferences(std::string const& path);
// The run of '^' and '`' at the end; empty when there is none and when the path is made only of them.
std::string dereference_suffix(std::string const& path);
// The first '^' or '`', or npos.
std::size_t first_dereference_pos(std::string const& path);
bool contains_open_bracket(std::string const& path);
// The last character that is none of '^', '`', '.' and '#' is ']'.
bool ends_with_index(std::string const& path);
// The last '.' or '#' is a '#': the path names a method.
bool ends_with_method(std::string const& path);
// The text after the last '.' or '#'; empty when there is none.
std::string last_path_element(std::string const& path);
// The path itself when it holds no '['.
std::optional<std::string> name_if_unindexed(std::string const& path);

// ---- Splitting (these cut the path they are given)

// At the last '.' or '#': the text after it with that separator, the path cut before it. Without either the
// element is empty with separator 0 and the path stays.
PathElement split_last_path_element(std::string& path);
// The last member, method or index group: an index group or a method directly behind ']' stays with the
// group before it ('x[1]#m' gives '1]#m' and leaves 'x'). Without '.', '#' or '[' the element is empty with
// separator 0 and the path stays.
PathElement last_access_element(std::string& path);
// The last element's part from its first '[', '^' or '`' on, cut off and returned ('a.b[1]^' gives '[1]^' and
// leaves 'a.b'); empty and no change when it has none.
std::string split_access_suffix(std::string& path);
// The trailing '^' and '`', cut off and returned; a path made only of them gives nothing and stays.
std::string strip_trailing_dereferences(std::string& path);
// The text from `position` on, cut off; nothing happens unless the position lies inside the path.
std::string split_off_tail(std::string& path, std::size_t position);

// ---- Joining (these append to the path they are given)

// '#' appends '#' and the name, '[' appends '[' and the name (an index text such as '2]'); both throw
// std::runtime_error ("method has no parent", "indices have no parent") on an empty path, which stays as it
// was. Any other separator appends '.' and the name, or the bare name to an empty path.
void append_path_element(std::string& path, char separator, std::string const& name);
void append_method_element(std::string& path, std::string const& name);
// The index text as given, brackets included ('[2]').
void append_indices(std::string& path, std::string const& indices);
void append_dotted(std::string& path, std::string const& text);

// ---- Cleaning (new texts)

// The characters between each '[' and the next ']' removed: 'a[3].b[1,2]' gives 'a[].b[]'. Brackets are not
// balanced ('a[b[1]]' gives 'a[]]'); an unterminated group stays.
std::string strip_array_indices(std::string const& path);
// Without any '^', '`', '[' or ']': 'a[3]^.b' gives 'a3.b'.
std::string strip_path_marks(std::string const& path);
std::string strip_backticks(std::string const& path);
// The first n characters (all of them for npos).
std::string assign_prefix(std::string const& text, std::size_t n);

// ---- Index lists

// The indices of an index element's text (what follows its '['): '1,2]' and '1][2]' give [1, 2]. Reading
// stops at the first index that is no decimal integer in the signed 64-bit range ('1,,2]' gives [1]) and at
// an index without ',' or ']' behind it ('4' gives []).
std::vector<int64_t> parse_index_list(std::string const& text);

// ---- Configuration paths

class SplitPath {
public:
    explicit SplitPath(std::string text) : text_(std::move(text)) {}
    SplitPath(std::string const& first, std::string const& second) : text_(first + "::" + second) {}
    SplitPath(std::string const& first, std::string const& second, std::string const& third)
        : text_(first + "::" + second + "::" + third) {}

    std::string const& text() const { return text_; }
    // Split at every "::" on first use and kept (an empty text has no element). One thread at a time.
    std::vector<std::string> const& elements() const;
    std::size_t element_count() const { return elements().size(); }
    // std::out_of_range "invalid vector subscript" past the end.
    std::string const& element(std::size_t index) const;
    bool starts_with(std::string const& name) const;
    bool starts_with(std::string const& first, std::string const& second) const;
    // Every "::" replaced by '.'.
    std::string dotted() const;

private:
    std::string text_;
    mutable std::optional<std::vector<std::string>> elements_;
};

}  // namespace OrvixPyx
