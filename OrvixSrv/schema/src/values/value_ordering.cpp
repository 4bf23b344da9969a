/*
 * Sorts or shuffles the elements of a vector in place by a specifier such as "name DESC, age". The
 * sort works on a list of element numbers, and only when their order is settled are the elements
 * moved, together with an optional list of positions. The type of the first element decides
 * whether the parts name fields or whole elements are compared. Bad input and exceptions met while
 * sorting come back as PAGING results.
 */
#include "values/value_ordering.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <random>
#include <string>

#include "Helper/string_helper.h"
#include "Helper/value_types.h"
#include "OrvixSrv/ErrorValue.h"
#include "bridge/schema_bridge.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kPartSeparator{", "};
constexpr std::string_view kRandom{"RAND()"};
constexpr std::string_view kDescending{"DESC"};

ResultPair paging_failure(std::string_view text, std::string_view tail = {}) {
    std::string message(text);
    message.append(tail);
    return ResultPair(ErrorValue::PAGING, message);
}

bool is_structured(ValueType type) noexcept {
    switch (type) {
    case ValueType::Map:
    case ValueType::Struct:
    case ValueType::Event:
    case ValueType::Message:
    case ValueType::Alarm: return true;
    default: return false;
    }
}

// The sort fields of the parts, or the failure of the first part that is no field.
ResultPair parse_keys(std::vector<std::string_view> const& parts, std::vector<OrderByKey>& keys) {
    for (auto const part : parts) {
        auto const words = Strings::split_views(part, " ");
        if (words.empty() || words.front().empty()) return paging_failure(kOrderByEmptyField);
        OrderByKey key;
        key.path.assign(words.front());
        if (words.size() > 1) {
            // A lone part with RAND() has already gone to the shuffle in order_by, so this is met
            // only among several parts, where a random key is refused.
            if (Strings::icontains(words[1], kRandom)) return paging_failure(kOrderByRandomField);
            // The word only has to contain DESC; any other word, like none at all, sorts
            // ascending, and words after the second are ignored.
            key.descending = Strings::icontains(words[1], kDescending);
        }
        keys.push_back(std::move(key));
    }
    return ResultPair();
}

// Moves the elements into the order of `order` (entry i names the element that goes to place i) and
// permutes the position list alike. Everything that can fail is allocated before the first element moves,
// so a failure leaves the value and the list as they were.
void rebuild(ValueRef vector, std::vector<uint64_t> const& order, std::vector<uint64_t>* positions) {
    std::size_t const count = order.size();
    // A position list shorter than the vector is left alone; of a longer one only the first
    // `count` entries are permuted.
    bool const permute_positions = positions != nullptr && positions->size() >= count;
    std::vector<uint64_t> old_positions;
    if (permute_positions) {
        old_positions.assign(positions->begin(), positions->begin() + static_cast<std::ptrdiff_t>(count));
    }
    std::vector<Value> taken(count);
    // Emptying all places first keeps an element from being overwritten before it is used. With
    // order {2, 0, 1}, [a, b, c] becomes [c, a, b]. Each index must occur once, as a second use
    // would find an empty Value.
    for (std::size_t i = 0; i < count; ++i) vector[i].swap(taken[i]);
    for (std::size_t i = 0; i < count; ++i) vector[i].swap(taken[order[i]]);
    if (permute_positions) {
        for (std::size_t i = 0; i < count; ++i) (*positions)[i] = old_positions[order[i]];
    }
}

// The value at each key's path in each element, looked up once rather than at every comparison.
using FieldTable = std::vector<std::vector<std::optional<Value>>>;

FieldTable read_fields(ConstValueRef vector, std::vector<OrderByKey> const& keys,
                       OrderByFieldReader const& read_field) {
    uint64_t const count = vector.size();
    FieldTable fields(count);
    for (uint64_t i = 0; i < count; ++i) {
        ConstValueRef const element = vector[i];
        fields[i].reserve(keys.size());
        // A missing field still takes its place as an empty optional, so that column k belongs to
        // keys[k] in every row.
        for (auto const& key : keys) fields[i].push_back(read_field(element, key.path));
    }
    return fields;
}

// The filter engine's lookup: event names and the members of records count as fields.
std::optional<Value> engine_field(ConstValueRef element, std::string const& path) {
    Value found;
    int32_t const found_code =
        Schema::event_value_at_path(element.native_handle(), path.data(), path.size(), ObjectSupport::node_of(found));
    if (found_code != 1) return std::nullopt;
    return found;
}

}  // namespace

ResultPair order_by(ValueRef value, std::string_view specifier, std::vector<uint64_t>* positions) {
    return order_by(value, specifier, positions, engine_field);
}

ResultPair order_by(ValueRef value, std::string_view specifier, std::vector<uint64_t>* positions,
                    OrderByFieldReader const& read_field) {
    if (value.type() != ValueType::Vector) return paging_failure(kOrderByNotVector, value_type_name(value.type()));
    uint64_t const count = value.size();
    // An empty vector returns before the specifier is parsed, so a bad specifier goes unreported
    // for it. The test also has to precede the look at element 0 below.
    if (specifier.empty() || count == 0) return ResultPair();

    auto const parts = Strings::split_views(specifier, kPartSeparator);
    ValueType const first_type = value[0ULL].type();
    bool const structured = is_structured(first_type);
    if (parts.size() >= 2 && !structured) return paging_failure(kOrderByMultipleAtomic, value_type_name(first_type));

    std::vector<uint64_t> order(count);
    std::iota(order.begin(), order.end(), uint64_t{0});
    try {
        if (parts.size() == 1 && Strings::icontains(parts.front(), kRandom)) {
            std::random_device device;
            std::mt19937 generator(device());
            std::shuffle(order.begin(), order.end(), generator);
        } else if (structured) {
            std::vector<OrderByKey> keys;
            ResultPair parsed = parse_keys(parts, keys);
            if (parsed.result() != ErrorValue::SUCCESS) return parsed;
            FieldTable const fields = read_fields(value, keys, read_field);
            // Elements that lack a field go behind those that have it, in either direction.
            std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
                // The first key that differs decides. For (B, 2), (B, 1), (C, 1) under "name DESC,
                // age" the order becomes {2, 1, 0}: C first, then the two B by age.
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    auto const& a = fields[x][k];
                    auto const& b = fields[y][k];
                    if (a && b) {
                        // Descending swaps the operands instead of negating the result: negation
                        // would make equal fields each precede the other, which std::sort does not
                        // allow.
                        ConstValueRef const first = keys[k].descending ? ConstValueRef(*b) : ConstValueRef(*a);
                        ConstValueRef const second = keys[k].descending ? ConstValueRef(*a) : ConstValueRef(*b);
                        if (first < second) return true;
                        if (second < first) return false;
                    } else if (a || b) {
                        return a.has_value();
                    }
                }
                // Elements equal in every key end up in no fixed order, as std::sort is not
                // stable.
                return false;
            });
        } else {
            // Apart from RAND() and DESC the text does not matter here. [3, 1, 2] with DESC gives
            // the order {0, 2, 1} and so [3, 2, 1].
            bool const descending = Strings::icontains(parts.front(), kDescending);
            ConstValueRef const elements = value;
            std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
                return descending ? elements[y] < elements[x] : elements[x] < elements[y];
            });
        }
        rebuild(value, order, positions);
    } catch (std::exception const& failure) {
        // A throw from the field reader or a comparison arrives here before rebuild has run, so
        // the elements still stand in their old order.
        std::string tail(failure.what());
        tail.push_back(')');
        return paging_failure(kOrderByFieldFailed, tail);
    }
    return ResultPair();
}

}  // namespace OrvixSrv
