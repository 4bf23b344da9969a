#pragma once

// The paging of one ListEvents command: its "limit", "offset", "orderBy", "filter" and "filterMap", the
// parsed filter, and which of them the SQL took over. Without a limit the page holds DEFAULT_LIST_LIMIT
// events, or 500 when that is not configured either.

#include <cstdint>
#include <string>

#include "OrvixSrvExt.h"
#include "objects/filter.h"

namespace OrvixSrv {

struct PagingMetadata {
    static constexpr int32_t kDefaultLimit = 500;

    PagingMetadata(Command& command, Value const& default_limit_value);
    // The limit reference may point into `default_limit`.
    PagingMetadata(PagingMetadata const&) = delete;
    PagingMetadata& operator=(PagingMetadata const&) = delete;

    bool limit_is_zero() const noexcept { return limit.bound() && limit.get_int32() == 0; }

    ValueRef paging;
    ValueRef limit;
    ValueRef offset;
    ValueRef order_by;
    ValueRef filter;
    ValueRef filter_map;
    Filter parsed_filter;
    ResultPair filter_result;
    bool has_paging = false;
    bool order_in_sql = true;
    bool filter_in_sql = true;
    bool offset_in_sql = true;
    int32_t limit_value = kDefaultLimit;
    std::string limit_text = "500";
    int32_t offset_value = 0;
    std::string offset_text = "0";
    Value default_limit;
};

}  // namespace OrvixSrv
