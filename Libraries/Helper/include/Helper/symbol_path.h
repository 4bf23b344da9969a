#pragma once

// Symbol paths: a symbol name followed by member names and array indices, segments separated by "::".
// «DEVICES[2]::NAME» has the elements «DEVICES», «2» (an index) and «NAME». Lengths and positions count
// bytes. Nothing here keeps shared state; a walker belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

class JsonSchema;
// Defined in value_paths.h, which declares how paths are resolved inside values.
enum class PathElementKind : uint32_t;
struct SymbolStep;
struct SymbolQuery;

// Walks the elements of one path text, one `next` at a time. A path with an empty segment («a::::b»,
// «::a», «a::») is invalid and yields nothing; that is never an error by itself.
class SymbolPath {
public:
    // The text is copied and may go away afterwards.
    explicit SymbolPath(char const* path);
    SymbolPath(SymbolPath const&) = delete;
    SymbolPath& operator=(SymbolPath const&) = delete;

    bool is_valid() const noexcept { return !invalid_; }
    // Steps to the next element; false at the end and always false for an invalid path.
    bool next();
    // The element of the last `next` that answered true, a name or an index text without its "]".
    std::string const& current() const noexcept;
    // The empty text for an index element.
    std::string const& name() const noexcept;
    bool is_index() const noexcept;
    // The index value («-2» gives -2, «b» gives 0, out-of-range values clamp); 0 for a name element.
    int32_t index() const;
    bool is_last() const noexcept;
    // True from the first `next` that found an element on; the parts stay after the end.
    bool has_parts() const noexcept { return !parts_.empty(); }
    uint64_t segment_count() const noexcept { return segments_.size(); }
    static char const* separator() noexcept;
    // The number of index parts of the current segment; -1 before the first `next`.
    int64_t index_count() const noexcept;
    // On the first segment and not yet past its first part.
    bool is_first() const noexcept;

    // Cuts a path at every pair of colons; a single colon stays inside its segment and empty segments
    // are kept, so "a:::b" gives "a", "", "b" and "a::" gives "a", "". The empty text has no segment.
    static std::vector<std::string> split_segments(char const* text);

    // ---- Operations on path texts

    // Name elements as they are, index elements as the decimal text of their value, inside "[" and "]"
    // when bracketed. Empty for an invalid path.
    static std::vector<std::string> elements(char const* path, bool bracketed);
    // The n-th element (from 1) as `current` gives it; empty when there is none or the path is invalid.
    static std::string element_at(char const* path, uint64_t n);
    // «a», «[1]», «b» give «a[1]::b»; an empty element after the first still gets its "::".
    static std::string join(std::vector<std::string> const& elements);
    static std::string join(std::vector<std::string_view> const& elements);
    // Vector appends "[element]"; Map and Struct append "::element" ("element" on an empty path); any
    // other kind appends nothing.
    static void append_element(std::string& path, std::string_view element, ValueType kind);
    static void append_index(std::string& path, int64_t index);
    static std::string append_child(std::string_view path, std::string_view element, ValueType kind);
    static std::string with_index(std::string_view path, uint64_t index);
    // Moves the last element into `last` and leaves the parent in `path`: «a[1]::b» gives «a[1]» and «b»,
    // «a::b[3]» gives «a::b» and «[3]», «b[3]» gives «b» and «3», «name» gives «» and «name».
    static void split_last(std::string& path, std::string& last);
    // Removes the first element: «a::b::c» gives «b::c», «a[1]::b» gives «[1]::b», «b[2]» gives «[2]».
    static void drop_first(std::string& path);
    // «a::b[1]-x» gives «a.b.1_x».
    static std::string to_identifier(std::string path);
    // The location of a property inside a JSON schema as a path pattern, "*" standing for any member or
    // index: «#/properties/A/items/properties/B» gives «A::*::B».
    static std::string from_schema_pointer(std::string_view pointer);
    // The prefix and the command's name without the symbol name that the request machinery mapped the
    // command onto (its first occurrence).
    static std::string mapped_path(Command const& command, std::string_view prefix);

    // ---- Resolving paths inside values (value_paths.h; `query` lives with the schema engine, which it needs)

    static SymbolStep child(ValueRef node, std::string const& element, bool create, PathElementKind kind);
    static ConstValueRef const_child(ConstValueRef node, std::string const& element);
    static SymbolQuery query(char const* path, std::string const& key, ValueRef root,
                             std::shared_ptr<JsonSchema const> schema, uint32_t flags, uint64_t skip);

private:
    void load_segment();

    bool first_ = true;
    bool invalid_ = false;
    std::string const empty_;
    std::vector<std::string> segments_;
    std::size_t segment_ = 0;
    std::vector<std::string> parts_;
    std::size_t part_ = 0;
};

// Writes `value` with Replace into the calling domain's configuration section at `path` (the whole
// section for the empty path), through the host. The host's error, or else the command's own result.
ErrorValue replace_config_value(IOrvixSrvExtHost& host, Context const& context, std::string_view path,
                                ConstValueRef value);

}  // namespace OrvixSrv
