#pragma once

// Small builders of schema values shared by the schema writers: every schema object is a Struct, so the order of
// insertion is the order of the JSON text.

#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"

namespace OrvixPyx::SchemaValues {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

inline Value object_value() {
    Value value;
    value.set_type(ValueType::Struct);
    return value;
}

inline Value vector_value() {
    Value value;
    value.set_type(ValueType::Vector);
    return value;
}

inline Value text_value(std::string const& text) { return Value(std::string_view(text)); }

inline bool is_object(ConstValueRef value) {
    return value.type() == ValueType::Struct || value.type() == ValueType::Map;
}

// Inserts or replaces the member (a Null node becomes a Struct first).
inline void put(ValueRef object, std::string const& name, Value value) {
    object.ensure_object().insert_or_update(name, std::move(value));
}

// Inserts the member unless it is present.
inline void put_new(ValueRef object, std::string const& name, Value value) {
    object.ensure_object().insert(name, std::move(value));
}

inline Value ref_value(std::string const& reference) {
    Value value = object_value();
    put(value, "$ref", text_value(reference));
    return value;
}

// The value becomes {"allOf": [<the value>]}.
inline void wrap_in_all_of(ValueRef value) {
    Value inner;
    value.swap(inner);
    Value list = vector_value();
    list.get_vector() << std::move(inner);
    Value wrapped = object_value();
    put(wrapped, "allOf", std::move(list));
    value.set(std::move(wrapped));
}

// An object that holds none of "$ref", "allOf", "anyOf" and "oneOf": where keywords may go.
inline bool is_plain_object(ConstValueRef value) {
    return is_object(value) && !value.contains("$ref") && !value.contains("allOf") && !value.contains("anyOf") &&
           !value.contains("oneOf");
}

// The first (or, with `last`, the last) plain object of an "allOf" list; a new empty one is appended when there
// is none.
inline ValueRef plain_element_of(ValueRef list, bool last = false) {
    OrvixSrv::VectorView const elements = list.get_vector();
    uint64_t const size = list.size();
    for (uint64_t i = 0; i < size; ++i) {
        uint64_t const index = last ? size - 1 - i : i;
        if (is_plain_object(list[index])) return list[index];
    }
    elements << object_value();
    return list[size];
}

}  // namespace OrvixPyx::SchemaValues
