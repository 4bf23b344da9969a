#pragma once

// The JSON form of values: what the request protocol, the extension-process messages and stored state
// carry. A Value can hold nodes that JSON cannot (64-bit integers, binaries, times, records) and tells maps
// from structs; to_json_value turns it into a tree of Null, Bool, numbers, String, Vector, Map and Struct
// that the JSON writer can write, and from_json_value turns a parsed JSON value back into a proper value,
// checking keys and, in the typed form, restoring each node's type. Both lie on the road of every request,
// so they work on the nodes directly and build a member path only when they report a failure.
//
// None of these throws. Peers rely on the texts and numbers of the option bits below.

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// ---- Conversion option word. Bits not listed here are passed on unchanged to the record forms of events,
// messages and alarms (json_record_form.h), which read bits of their own.
inline constexpr uint32_t kJsonTypeNames = 0x0004;         // to JSON: node types as names, not numbers
inline constexpr uint32_t kJsonCheckKeys = 0x0008;         // from JSON: map and struct keys obey the key rules
inline constexpr uint32_t kJsonStructType = 0x0010;        // to JSON: maps and structs carry "__StructType"
inline constexpr uint32_t kJsonTyped = 0x0040;             // both: every node as {"type", "value"}
inline constexpr uint32_t kJsonTypedValue = 0x0080;        // from JSON: set internally for the "value" member
inline constexpr uint32_t kJsonInt64AsBase64 = 0x0100;     // to JSON: 64-bit integers as base64 of 8 bytes
inline constexpr uint32_t kJsonHash = 0x0200;              // from JSON: feed the running hash
inline constexpr uint32_t kJsonInt64AsText = 0x20000;      // to JSON: 64-bit integers as decimal text
inline constexpr uint32_t kJsonUInt64AsBinaryA = 0x40000;  // to JSON: UInt64 as base64, typed as Binary
inline constexpr uint32_t kJsonUInt64AsBinaryB = 0x80000;  // the same effect as kJsonUInt64AsBinaryA

inline constexpr char const kStructTypeMember[] = "__StructType";

// Writes the JSON form of `source` into `target`, which is replaced as a whole (the two may be the same
// node). Types without a JSON form (Any) leave the target as it was.
void to_json_value(ConstValueRef source, ValueRef target, uint32_t options) noexcept;

// Converts a parsed JSON value back. `path` names the root for error texts ("" keeps every text free of
// paths); `skip_key_check` is for the engine's own descent into "properties", "definitions" and
// "patternProperties" and is false for callers. On failure `target` keeps its content and `out` holds the
// first failure. `out` is returned.
ResultPair& from_json_value(ResultPair& out, ConstValueRef source, ValueRef target, uint32_t options,
                            std::string_view path, bool skip_key_check) noexcept;
// The same, feeding `hash` in the order of the conversion when kJsonHash is set.
ResultPair& from_json_value(ResultPair& out, ConstValueRef source, ValueRef target, uint32_t options,
                            std::string_view path, bool skip_key_check, uint32_t& hash) noexcept;

// from_json_value (without the engine's key-check skip) for a source the caller gives up: a tree as the
// JSON reader builds it, whose conversion is the tree itself, is checked and hashed as the conversion would
// and then moved into `target`, which leaves the source with the target's old content. Any other source is
// converted by from_json_value and stays as it is.
ResultPair& from_json_value_moved(ResultPair& out, ValueRef source, ValueRef target, uint32_t options,
                                  std::string_view path, uint32_t& hash) noexcept;

// from_json_value_moved for a caller whose `out` is a success without text, as a reader of many values
// keeps it: `out` is written only on failure, which the answer tells (false).
bool move_json_value(ResultPair& out, ValueRef source, ValueRef target, uint32_t options, std::string_view path,
                     uint32_t& hash) noexcept;

// The key check of from_json_value alone, without converting: SUCCESS, or the first key that breaks the
// key rules. Checks nothing unless kJsonCheckKeys is set.
ResultPair& check_json_keys(ResultPair& out, ConstValueRef value, uint32_t options, std::string_view path,
                            bool skip_key_check) noexcept;

// Makes `out` a success without text. A pair that is one already, as a reader's pair mostly is when it
// reads the next value, is left as it is instead of being assigned a new one.
inline ResultPair& clear_result(ResultPair& out) noexcept {
    if (out.result() != ErrorValue::SUCCESS || *out.text() != '\0') out = ResultPair();
    return out;
}

// "<path>.<name>"; the path alone when it is empty or `name` is null.
std::string join_member_path(std::string_view path, char const* name);
// `result` with join_member_path as text; with an empty path the text is `name`, and with neither the pair
// has no text.
ResultPair& make_path_error(ResultPair& out, ErrorValue result, std::string_view path, char const* name);

// An ISO 8601 duration, resp. date-time, held as a String: TYPE_MISMATCH when it is no String,
// INVALID_PARAMETER when the text does not read, both with the path as text. `options` is not read.
ResultPair& parse_timespan_value(ResultPair& out, ConstValueRef value, Timespan& span, uint32_t options,
                                 std::string_view path) noexcept;
ResultPair& parse_timestamp_value(ResultPair& out, ConstValueRef value, Timestamp& time, uint32_t options,
                                  std::string_view path) noexcept;

}  // namespace OrvixSrv
