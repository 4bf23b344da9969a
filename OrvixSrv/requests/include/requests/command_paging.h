#pragma once

// What happens to an answered command before its answer leaves: its server result is settled, it is
// marked changed or not (which decides whether a subscription answer is sent), its read value is checked
// against the symbol's schema when the client asked for that, and the paging the client requested is
// applied: filter, "orderBy", "offset" and "limit" of a list or map, keys instead of values, the depth cut,
// and the "filterMap" that lets a client write the page back. A paged write uses the same machinery to
// write a page into the full value. Failures are reported in the command, never thrown.
//
// Offsets and limits are read as 64-bit numbers and sliced through page_window, so no offset and limit,
// however large or negative, overflow; a negative offset drops nothing and a negative limit keeps all.

#include <cstdint>
#include <vector>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "config/symbol_storage.h"

namespace OrvixSrv {

inline constexpr char const kValidateReadWithPaging[] =
    "The 'ValidateRead' command option is not supported when paging is used.";
inline constexpr char const kPagedWriteTypeMismatch[] = "Unable to do a paged write with a different value type. Got ";
inline constexpr char const kPagedWriteUnsupported[] = "Paged writes are not supported for ";
inline constexpr char const kPagedWriteKeyAccess[] = "KeyAccess cannot be written.";
inline constexpr char const kPagedWriteMapReplace[] = "Filtered maps cannot be written with CommandOption Replace.";

// Finishes one answered command of `group`. The ValidateRead check asks `symbols` for the symbol's schema;
// without symbols it is skipped.
void finish_command(Context const& context, Command& command, CommandGroup& group, ISymbolStorage* symbols = nullptr);

// Pages the command's read value in place. `positions`, when given, receives the position in the full
// value of every entry that the page keeps (for a list).
void apply_paging(Command& command, std::vector<uint64_t>* positions = nullptr);

// The position in `target`'s read value (the whole current value) of every element of `write`'s write value
// (a page of it), in the page's order: the client's "filterMap" when it is a non-empty list, else the
// positions that the write's paging (filter, "orderBy", "offset", "limit") selects. IGNORE when the write
// has no paging that selects, or its page is one of an object, which then merges as a write without
// Replace does. INVALID_PARAMETER for a "filterMap" that does not fit the page or the value; UNEXPECTED
// when the paging selects another number of entries than the page holds, for a key-access write, and for
// an object page written with Replace, which would remove every member the page does not show.
ResultPair paged_write_indices(Command const& write, Command const& target, std::vector<uint64_t>& positions);

// Turns the paged write value of `write` into a write of the whole value that `current` holds as its read
// value: each entry of the page replaces the entry of the full value at its position.
ResultPair& merge_paged_write(ResultPair& out, Command& write, Command const& current);

}  // namespace OrvixSrv
