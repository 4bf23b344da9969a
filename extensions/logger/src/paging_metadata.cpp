/*
 * Splits a command's paging object into its members, with limit and offset also kept as number and
 * text, and falls back to a default limit when the command names none.
 */
#include "logger/paging_metadata.h"

namespace OrvixSrv {
namespace {

// A non-object, a missing member and an unset one all give an unbound reference, so callers need
// to test only bound().
ValueRef member(ValueRef object, char const* name) {
    if (object.type() != ValueType::Map && object.type() != ValueType::Struct) return ValueRef();
    ValueRef found = object[name];
    if (!found.bound() || !found.isset()) return ValueRef();
    return found;
}

}  // namespace

PagingMetadata::PagingMetadata(Command& command, Value const& default_limit_value) {
    if (command.has_paging() && command.paging()->isset()) {
        paging = ValueRef(*command.paging());
        limit = member(paging, "limit");
        offset = member(paging, "offset");
        order_by = member(paging, "orderBy");
        filter = member(paging, "filter");
        filter_map = member(paging, "filterMap");
        if (filter.bound()) {
            // A parse failure is only kept in filter_result; the flag below is cleared either way.
            filter_result = Filter::parse(filter, parsed_filter);
            filter_in_sql = false;
        }
        if (offset.bound()) {
            offset_value = offset.get_int32();
            offset_text = std::to_string(offset_value);
            offset_in_sql = false;
        }
        if (order_by.bound()) order_in_sql = false;
        has_paging = true;
    }
    if (limit.bound()) {
        limit_value = limit.get_int32();
    } else if (default_limit_value.isset()) {
        limit_value = ConstValueRef(default_limit_value).get_int32();
        // Wrapped in a struct so that limit is bound as if the command had sent it: a default of
        // 100 gives limit_text "100", while has_paging stays as it was.
        default_limit.set_type(ValueType::Struct);
        default_limit.get_object().insert("limit", Value(limit_value));
        limit = ValueRef(default_limit)["limit"];
    }
    limit_text = std::to_string(limit_value);
}

}  // namespace OrvixSrv
