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

// Finishes one answered command of `group`. The ValidateRead check asks `symbols` for the symbol's schema;
// without symbols it is skipped.
void finish_command(Context const& context, Command& command, CommandGroup& group, ISymbolStorage* symbols = nullptr);

// Pages the command's read value in place. `positions`, when given, receives the position in the full
// value of every entry that the page keeps (for a list).
void apply_paging(Command& command, std::vector<uint64_t>* positions = nullptr);

// Turns the paged write value of `write` into a write of the whole value that `current` holds as its read
// value: each entry of the page replaces the entry of the full value at its position.
ResultPair& merge_paged_write(ResultPair& out, Command& write, Command const& current);

}  // namespace OrvixSrv
