#pragma once

// The JSON text form of value trees, over raw nodes. The exported Value/ValueRef entry points are thin
// wrappers around these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

inline constexpr uint32_t kJsonPretty = 1;
inline constexpr uint32_t kJsonInt64AsBinary = 2;

// Writes the whole text of `node` (null is written as the text null) into `out`, which is emptied first and
// left empty on failure. SUCCESS, INVALID_PARAMETER for unknown flag bits, or ENCODE.
ORVIX_SDK_API ErrorValue json_encode(ValueNode const* node, uint32_t flags, std::string& out);

// One JSON text put together from pieces behind the end of `out`, for writers that follow a shape of their
// own instead of a value tree: raw text the caller vouches for (member names, brackets, separators),
// strings, numbers and whole trees, all written by one compact writer exactly as json_encode writes them.
// A tree's `depth` is its level in the whole text, for the nesting limit. A piece that cannot be written
// (text that is not UTF-8, nesting too deep) fails the whole text: `finish` then gives ENCODE and, as when
// `finish` is never called, `out` is cut back to what it was. `out` must not be touched in between.
class ORVIX_SDK_API JsonPieces {
public:
    explicit JsonPieces(std::string& out) noexcept;
    ~JsonPieces();
    JsonPieces(JsonPieces const&) = delete;
    JsonPieces& operator=(JsonPieces const&) = delete;

    void raw(std::string_view text) noexcept;
    // As a String node's text: it ends at a NUL byte.
    void string(std::string_view text) noexcept;
    void node(ValueNode const* node, unsigned depth) noexcept;
    void number(double value) noexcept;
    void integer(int64_t value) noexcept;
    void integer(uint64_t value) noexcept;
    bool failed() const noexcept;
    // SUCCESS, or ENCODE when a piece failed.
    ErrorValue finish() noexcept;

private:
    struct State;
    State* state_;
};

// Parses one JSON text of `size` bytes (a NUL byte ends it earlier). On SUCCESS `tree` (an uninitialised or
// Null node owned by the caller) holds the new tree; on failure it is left Null and `error_text` holds the
// reason (SYNTAX with position and snippet, or INVALID_PARAMETER for a NUL in a string or key). The caller
// handles a null pointer and a size of 0 before calling.
ORVIX_SDK_API ErrorValue json_parse(char const* data, std::size_t size, ValueNode* tree, std::string& error_text);

// Reads the values of one JSON text one at a time, for a reader that walks the text's outer structure itself
// (white space, brackets, separators and member names) and wants the values alone: each is checked as
// json_parse checks it (a NUL character refused) and built into the caller's node, with every block packed
// into the reader's regions as json_parse packs a tree. A value that does not read fails without a reason;
// such a caller reads the whole text with json_parse then, which gives it. The text must outlive the reader;
// the nodes may outlive both.
class ORVIX_SDK_API JsonValueReader {
public:
    JsonValueReader(char const* data, std::size_t size) noexcept;
    ~JsonValueReader();
    JsonValueReader(JsonValueReader const&) = delete;
    JsonValueReader& operator=(JsonValueReader const&) = delete;

    // Reads the value that starts at byte `at` (no white space before it) into `out`, a Null node, as a
    // value `depth` containers deep in the text (for the nesting limit); on success `at` is the byte after
    // it. On failure `out` stays Null.
    bool read(std::size_t& at, uint32_t depth, ValueNode* out) noexcept;

    // The reader's state lives in the object itself, so that making one allocates nothing of its own.
    static constexpr std::size_t kStateBytes = 4096;

private:
    struct State;
    State& state() noexcept { return *reinterpret_cast<State*>(storage_); }

    char const* begin_;
    alignas(16) unsigned char storage_[kStateBytes];
};

// The number of the named top-level member of a JSON object, also when the member is an integer.
ORVIX_SDK_API bool json_read_top_level_number(char const* data, std::size_t size, char const* name, double* out);

}  // namespace OrvixSrv::Detail
