#pragma once

// The sort of a command's read list by its "orderBy" specifier. It sits with the schema engine because the
// sort fields of structured elements are filter paths, read with the engine's path lookup (event names and
// the members of records included).
//
// A specifier is one or more parts joined by ", ". For atomic elements it is one part: descending when it
// contains "DESC" (any letter case), else ascending. For structured elements (Map, Struct, Event, Message,
// Alarm, judged by the first element) each part is a path and an optional direction word. A single part
// containing "RAND()" shuffles.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

inline constexpr std::string_view kOrderByNotVector{
    "'orderBy' specifier can only be applied to vectors. Got value of type "};
inline constexpr std::string_view kOrderByMultipleAtomic{"'orderBy' specifier with multiple values invalid for type "};
inline constexpr std::string_view kOrderByEmptyField{"Invalid 'orderBy' specifier with an empty sort field."};
inline constexpr std::string_view kOrderByRandomField{"RAND() is not supported."};
inline constexpr std::string_view kOrderByFieldFailed{
    "A subsymbol used in the 'orderBy' specifier didn't exist for at least one element of the sequence ("};

// One sort field of a specifier for structured elements.
struct OrderByKey {
    std::string path;
    bool descending = false;
};

// Reads a copy of the value at a sort field's path in one element; nothing when the element lacks it. A
// reader that throws ends the sort with the kOrderByFieldFailed text.
using OrderByFieldReader = std::function<std::optional<Value>(ConstValueRef element, std::string const& path)>;

// Sorts the Vector in place (the order of equal elements is unspecified). `positions`, a list running
// parallel to the elements, is permuted with them; entries beyond the vector's length stay where they are,
// and a list shorter than the vector is left alone. Failures are PAGING with the texts above and leave the
// value and the list unchanged. Sort fields are read with the filter engine's path lookup.
ResultPair order_by(ValueRef value, std::string_view specifier, std::vector<uint64_t>* positions = nullptr);

// The same with another reader of the sort fields.
ResultPair order_by(ValueRef value, std::string_view specifier, std::vector<uint64_t>* positions,
                    OrderByFieldReader const& read_field);

}  // namespace OrvixSrv
