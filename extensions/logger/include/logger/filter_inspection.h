#pragma once

// A look inside a parsed filter for the queries that translate it into SQL rather than run it: the
// conditions of one level, the logic that joins them, the nested groups, and the filter's own conversion of
// a comparison value to the type of a column.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "objects/filter.h"

namespace OrvixSrv::SqliteLogger {

struct FilterCondition {
    std::string path;
    uint16_t comparator = 0;
    Value value;
};

// Throws HmiSrvException with PAGING and the engine's text when the engine refuses the JSON form.
Filter parse_filter_or_throw(ConstValueRef json_form);
std::vector<FilterCondition> filter_conditions(Filter const& filter);
// "OR" or "AND".
std::string filter_logic_text(Filter const& filter);
std::vector<Filter> filter_sub_filters(Filter const& filter);
std::optional<Value> convert_value_to_type(Value const& value, ValueType type);

}  // namespace OrvixSrv::SqliteLogger
