#pragma once

// The parts of a command's paging that need no schema engine: the depth cut of a read value, the paging
// record built from URL query parameters (the export routes that list events), and the window that
// "offset" and "limit" select. The sort by an "orderBy" specifier needs the filter path lookup and lives
// with the schema engine (value_ordering.h). Nothing here keeps state.

#include <cstdint>
#include <map>
#include <string>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Members of the paging record.
inline constexpr char const kPagingFilter[] = "filter";
inline constexpr char const kPagingOrderBy[] = "orderBy";
inline constexpr char const kPagingOffset[] = "offset";
inline constexpr char const kPagingLimit[] = "limit";
inline constexpr char const kPagingMaxSubSymbolDepth[] = "maxSubSymbolDepth";
inline constexpr char const kPagingFilterMap[] = "filterMap";
inline constexpr char const kPagingMaxEntries[] = "maxEntries";

// Keeps `depth` levels of containers below the value's own children: at depth 0 every container child
// (Vector, Map, Struct) is emptied with its type kept and every record child (Message, Event, Alarm) becomes
// an empty Struct; each further unit keeps one more level. The children of a Message or an Alarm are its
// parameters, of an Event its payload. A negative depth cuts nothing. Always SUCCESS.
ResultPair limit_depth(ValueRef value, int32_t depth);

// A Map with "limit" and "offset" (Int; 0 for a text that is no signed 32-bit number) and "filter" and
// "orderBy" (String, the text unchanged) for those of the four parameters that are present; Null when none
// is.
Value paging_from_query(std::map<std::string, std::string> const& parameters);

// The elements [begin, end) of a list of `count` elements that remain after dropping `offset` leading ones
// and keeping at most `limit` (a negative limit keeps all). A negative offset drops nothing. Offsets and
// limits are 64-bit, as paging records may carry them, and offset plus limit never overflows: a sum past
// the list's length means the end of the list.
struct PageWindow {
    uint64_t begin = 0;
    uint64_t end = 0;
};
PageWindow page_window(uint64_t count, int64_t offset, int64_t limit) noexcept;

}  // namespace OrvixSrv
