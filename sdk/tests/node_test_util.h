/*
 * Compares two value trees and builds closures that fill a node, so that a table of cases can name
 * its inputs as data. The comparison keeps a work list of node pairs in place of recursion: each
 * pair popped is checked on its own fields, its children are pushed as new pairs, and the first
 * difference ends the walk. A maker captures its value when the table is built and writes it only
 * when called with a node, so one maker can fill many nodes. Both trees are only read during a
 * comparison and must not change while it runs, since the list holds plain pointers into them.
 */
#pragma once

// Small helpers for the value node tests: a structural comparison of two trees (field by field, iterative,
// so it works on trees of any depth) that does not depend on the equality code under test elsewhere, and
// makers that set a node to one scalar, for the tables of cases.

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"

namespace node_test {

using namespace OrvixSrv::Detail;

// NaN is unequal to itself under ==, so a check on a node holding it has to compare bits, as
// same_tree does.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The view borrows the record's bytes and is valid only while the record keeps that text.
inline std::string_view record_text_view(RecordText const& text) {
    return {text.data, static_cast<std::size_t>(text.length)};
}

// Exactly the same tree: storage kind, type code, any flag and every payload byte and key.
inline bool same_tree(ValueNode const* a, ValueNode const* b) {
    std::vector<std::pair<ValueNode const*, ValueNode const*>> pending{{a, b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        // Equal storage kinds are established first, because the switch reads the same payload
        // member from both nodes on the strength of x's kind alone.
        if (x->storage != y->storage || x->type_code != y->type_code || x->any != y->any) return false;
        switch (x->storage) {
        case StorageKind::Null: break;
        case StorageKind::Bool:
            if (x->boolean != y->boolean) return false;
            break;
        case StorageKind::Int32:
            if (x->i32 != y->i32) return false;
            break;
        case StorageKind::Double:
            // Bits are compared, not values: a NaN matches a NaN of the same bits, while 0.0 and
            // -0.0 differ.
            if (std::memcmp(&x->dbl, &y->dbl, sizeof(double)) != 0) return false;
            break;
        case StorageKind::Int64:
            if (x->i64 != y->i64) return false;
            break;
        case StorageKind::UInt64:
            if (x->u64 != y->u64) return false;
            break;
        case StorageKind::UInt32:
            if (x->u32 != y->u32) return false;
            break;
        case StorageKind::Bytes:
            if (x->bytes.length != y->bytes.length) return false;
            // An empty block may have a null pointer, which memcmp must not be given even for zero
            // bytes. Capacity is left out, so a grown block equals an exact-size one with the same
            // content.
            if (x->bytes.length != 0 && std::memcmp(x->bytes.data, y->bytes.data, x->bytes.length) != 0) return false;
            break;
        case StorageKind::Vector:
            if (x->vec.count != y->vec.count) return false;
            for (uint64_t i = 0; i < x->vec.count; ++i) pending.emplace_back(&x->vec.elements[i], &y->vec.elements[i]);
            break;
        case StorageKind::Map:
            if (x->map.count != y->map.count) return false;
            // Members are paired by position, so the same members in a different order count as a
            // difference.
            for (uint64_t i = 0; i < x->map.count; ++i) {
                MapMember const* mx = x->map.members[i];
                MapMember const* my = y->map.members[i];
                // The form is part of the comparison: equal names stored one inline and one on a
                // heap block make the trees differ.
                if (mx->key.inl.form != my->key.inl.form) return false;
                if (key_text(mx->key) != key_text(my->key)) return false;
                pending.emplace_back(&mx->value, &my->value);
            }
            break;
        case StorageKind::AlarmRecord: {
            AlarmRecord const& p = *x->alarm;
            AlarmRecord const& q = *y->alarm;
            if (record_text_view(p.name) != record_text_view(q.name) ||
                record_text_view(p.domain) != record_text_view(q.domain) || p.time_raised != q.time_raised ||
                p.time_cleared != q.time_cleared || p.time_confirmed != q.time_confirmed || p.id != q.id ||
                p.alarm_state != q.alarm_state || p.confirmation_state != q.confirmation_state ||
                p.severity != q.severity || p.active != q.active) {
                return false;
            }
            pending.emplace_back(&p.params, &q.params);
            break;
        }
        case StorageKind::MessageRecord: {
            MessageRecord const& p = *x->message;
            MessageRecord const& q = *y->message;
            if (record_text_view(p.name) != record_text_view(q.name) ||
                record_text_view(p.domain) != record_text_view(q.domain) || p.time_raised != q.time_raised ||
                p.severity != q.severity) {
                return false;
            }
            pending.emplace_back(&p.params, &q.params);
            break;
        }
        case StorageKind::EventRecord: {
            EventRecord const& p = *x->event;
            EventRecord const& q = *y->event;
            if (record_text_view(p.name) != record_text_view(q.name) ||
                record_text_view(p.domain) != record_text_view(q.domain) || p.time_received != q.time_received ||
                p.flags != q.flags) {
                return false;
            }
            // An event carries two subtrees, and both must match.
            pending.emplace_back(&p.session, &q.session);
            pending.emplace_back(&p.payload, &q.payload);
            break;
        }
        }
    }
    return true;
}

inline void set_text(ValueNode* node, std::string_view text) { value_set_string(node, text.data(), text.size()); }

// The names of a map's members in member order.
inline std::vector<std::string> member_names(ValueNode const* node) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < map_end(node); ++i) {
        NodeText const key = map_key_at(node, i);
        // The key's length counts one byte past the name, which is dropped here: a length of 3
        // gives a two-character name, and an empty name has length 1.
        names.emplace_back(key.data, key.length - 1);
    }
    return names;
}

// One way of making a node of each kind used by the tables of cases; a maker sets the Null node it is given.
using Maker = std::function<void(ValueNode*)>;

// Leaves the node untouched, so the result is Null only because the node arrives that way.
inline Maker null_node() {
    return [](ValueNode*) {};
}
inline Maker bool_of(bool v) {
    return [v](ValueNode* n) { value_set_bool(n, v); };
}
inline Maker int32_of(int32_t v) {
    return [v](ValueNode* n) { value_set_int32(n, v); };
}
inline Maker uint32_of(uint32_t v) {
    return [v](ValueNode* n) { value_set_uint32(n, v); };
}
inline Maker int64_of(int64_t v) {
    return [v](ValueNode* n) { value_set_int64(n, v); };
}
inline Maker uint64_of(uint64_t v) {
    return [v](ValueNode* n) { value_set_uint64(n, v); };
}
inline Maker double_of(double v) {
    return [v](ValueNode* n) { value_set_double(n, v); };
}
inline Maker datetime_of(int64_t v) {
    return [v](ValueNode* n) { value_set_datetime(n, v); };
}
inline Maker timespan_of(int64_t v) {
    return [v](ValueNode* n) { value_set_timespan(n, v); };
}
// The closure owns a copy of the string, so the maker can outlive the argument it was built from.
inline Maker text_of(std::string v) {
    return [v](ValueNode* n) { set_text(n, v); };
}
// The node that `inner` makes, marked Any.
inline Maker marked(Maker inner) {
    return [inner](ValueNode* n) {
        // The value goes in first and the type is set on the filled node: marked(int32_of(5))
        // stores 5, then applies Any.
        inner(n);
        value_set_type(n, OrvixSrv::ValueType::Any);
    };
}

}  // namespace node_test
