#include "Helper/value_paging.h"

#include <limits>

#include "Helper/numbers.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

bool is_container(ValueType type) noexcept {
    return type == ValueType::Vector || type == ValueType::Map || type == ValueType::Struct;
}

bool is_record(ValueType type) noexcept {
    return type == ValueType::Message || type == ValueType::Event || type == ValueType::Alarm;
}

void cut_child(ValueRef child, int32_t depth);

// The children of one node, as the depth cut sees them.
void cut_children(ValueRef value, int32_t depth) {
    switch (value.type()) {
    case ValueType::Vector: {
        uint64_t const count = value.size();
        for (uint64_t i = 0; i < count; ++i) cut_child(value[i], depth);
        return;
    }
    case ValueType::Map:
    case ValueType::Struct:
        for (auto member : value.get_object().values()) cut_child(member, depth);
        return;
    case ValueType::Message: cut_child(value.get_message().parameters(), depth); return;
    case ValueType::Alarm: cut_child(value.get_alarm().parameters(), depth); return;
    case ValueType::Event: cut_child(value.get_event().payload(), depth); return;
    default: return;
    }
}

void cut_child(ValueRef child, int32_t depth) {
    ValueType const type = child.type();
    if (!is_container(type) && !is_record(type)) return;
    if (depth > 0) {
        cut_children(child, depth - 1);
    } else if (is_record(type)) {
        child.set_type(ValueType::Struct);
    } else {
        child.clear();
    }
}

}  // namespace

ResultPair limit_depth(ValueRef value, int32_t depth) {
    // A negative depth is the paging record's "no cut"; cutting there would empty every container child.
    if (depth >= 0) cut_children(value, depth);
    return ResultPair();
}

Value paging_from_query(std::map<std::string, std::string> const& parameters) {
    Value record;
    // The record is a Map (ensure_object would make a Null value a Struct).
    auto const members = [&record] {
        if (record.type() != ValueType::Map) record.set_type(ValueType::Map);
        return record.get_object();
    };
    for (char const* name : {kPagingLimit, kPagingOffset}) {
        auto const found = parameters.find(name);
        if (found != parameters.end()) members().insert_or_update(name, Value(Strings::to_int32(found->second)));
    }
    for (char const* name : {kPagingFilter, kPagingOrderBy}) {
        auto const found = parameters.find(name);
        if (found != parameters.end()) members().insert_or_update(name, Value(std::string_view(found->second)));
    }
    return record;
}

PageWindow page_window(uint64_t count, int64_t offset, int64_t limit) noexcept {
    // The limit is compared with what is left behind the offset instead of being added to it, so no offset
    // and limit, however close to 2^63, can wrap round to a small or negative end.
    uint64_t const wanted = offset > 0 ? static_cast<uint64_t>(offset) : 0;
    PageWindow window;
    window.begin = wanted < count ? wanted : count;
    window.end = count;
    if (limit >= 0 && static_cast<uint64_t>(limit) < count - window.begin) {
        window.end = window.begin + static_cast<uint64_t>(limit);
    }
    return window;
}

}  // namespace OrvixSrv
