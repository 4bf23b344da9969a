/*
 * Moves filters between the schema bridge's raw handles and ordinary C++ values. Parsing yields a
 * Filter that owns its handle, and the readers take conditions, logic and sub-filters from it.
 * They cover one level, so a nested filter is walked by calling them again on each sub-filter.
 */
#include "logger/filter_inspection.h"

#include "Helper/hmi_srv_exception.h"
#include "bridge/schema_bridge.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv::SqliteLogger {

using ObjectSupport::append_to_string;
using ObjectSupport::node_of;

Filter parse_filter_or_throw(ConstValueRef json_form) {
    Schema::FilterHandle* parsed = nullptr;
    std::string message;
    if (Schema::filter_parse_value(node_of(json_form), &parsed, &message, &append_to_string) != 1) {
        // No Filter has adopted the handle yet, so it must be freed before the throw.
        Schema::filter_free(parsed);
        throw HmiSrvException(ErrorValue::PAGING, message);
    }
    return Filter::adopt(parsed);
}

std::vector<FilterCondition> filter_conditions(Filter const& filter) {
    Schema::FilterHandle const* const handle = filter.handle();
    std::vector<FilterCondition> conditions(Schema::filter_condition_count(handle));
    for (uint64_t i = 0; i < conditions.size(); ++i) {
        // The vector has its full size from the start, so this reference stays valid.
        FilterCondition& condition = conditions[i];
        Schema::filter_condition_path(handle, i, &condition.path, &append_to_string);
        condition.comparator = Schema::filter_condition_comparator(handle, i);
        Schema::filter_condition_value(handle, i, node_of(condition.value));
    }
    return conditions;
}

std::string filter_logic_text(Filter const& filter) {
    // Any answer but 1 reads as AND.
    return Schema::filter_logic_is_or(filter.handle()) == 1 ? "OR" : "AND";
}

std::vector<Filter> filter_sub_filters(Filter const& filter) {
    Schema::FilterHandle const* const handle = filter.handle();
    uint64_t const count = Schema::filter_group_count(handle);
    std::vector<Filter> groups;
    groups.reserve(count);
    // Each group's handle is adopted by its own Filter.
    for (uint64_t i = 0; i < count; ++i) groups.push_back(Filter::adopt(Schema::filter_group(handle, i)));
    return groups;
}

std::optional<Value> convert_value_to_type(Value const& value, ValueType type) {
    Value converted;
    if (Schema::filter_convert_value(node_of(ConstValueRef(value)), static_cast<int32_t>(type), node_of(converted)) !=
        1) {
        // Keeps a failed conversion distinct from a converted value.
        return std::nullopt;
    }
    return converted;
}

}  // namespace OrvixSrv::SqliteLogger
