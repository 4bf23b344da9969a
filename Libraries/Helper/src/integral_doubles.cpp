/*
 * Turns whole-numbered doubles inside a value tree into integers, and picks a value type for a
 * given 64-bit integer. normalize_integral_doubles walks vectors, maps and structs recursively and
 * rewrites qualifying doubles in place; the two integer_value overloads build new values instead.
 */
#include "Helper/integral_doubles.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "Helper/numbers.h"
#include "OrvixSrv/ValueType.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

namespace {

void normalize_double(ValueRef node) noexcept {
    double const d = node.get_double();
    // The range test must come before the cast, because converting an out-of-range double to
    // int64_t is undefined. Fractions, infinities and NaN stay doubles.
    if (!std::isfinite(d) || !Numbers::is_integral(d) || !Numbers::fits_int64(d)) {
        return;
    }
    auto const whole = static_cast<int64_t>(d);
    if (whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max()) {
        node.set(static_cast<int>(whole));
    } else {
        node.set(static_cast<long long>(whole));
    }
}

// The largest magnitude up to which every integer has an exact double.
constexpr int64_t kLargestExactInteger = 9007199254740991;

}  // namespace

Value integer_value(int64_t value) noexcept {
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
        return Value(static_cast<int>(value));
    }
    // 5000000000 is past the int range but exact as a double, so it becomes one; 9007199254740992
    // becomes a long long. normalize_double differs here: it stores 5000000000.0 as a long long.
    if (value >= -kLargestExactInteger && value <= kLargestExactInteger) return Value(static_cast<double>(value));
    return Value(static_cast<long long>(value));
}

Value integer_value(uint64_t value) noexcept {
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return integer_value(static_cast<int64_t>(value));
    }
    return Value(static_cast<unsigned long long>(value));
}

void normalize_integral_doubles(ValueRef node) noexcept {
    switch (node.type()) {
    case ValueType::Double: normalize_double(node); break;
    case ValueType::Vector:
        for (auto const element : node.get_vector()) {
            normalize_integral_doubles(element);
        }
        break;
    case ValueType::Map:
    case ValueType::Struct: {
        ObjectView const object = node.get_object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            normalize_integral_doubles(*it);
        }
        break;
    }
    default: break;
    }
}

}  // namespace OrvixSrv
