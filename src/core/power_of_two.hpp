// Scaling by a power of two.
//
// Sums of squares and higher powers leave the range of doubles long before
// the values do (the variance of values near 1e160 overflows, that of values
// near 1e-165 underflows).  Multiplying by a power of two is exact wherever
// the result is a normal double, so a statistic taken on scaled values and
// scaled back is the one the values would give in a wider exponent range.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ostrel {

// 2^k as a double, for -1022 <= k <= 1023.
inline double power_of_two(int k) {
    const std::uint64_t b = static_cast<std::uint64_t>(k + 1023) << 52;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

// v * 2^k, rounded once (only a result below the normal range is rounded).
inline double times_power_of_two(double v, int k) {
    return k >= -1022 && k <= 1023 ? v * power_of_two(k) : std::ldexp(v, k);
}

struct PowerOfTwo {
    int exponent = 0;  // the values are read as v * 2^-exponent

    bool identity() const { return exponent == 0; }
    double down(double v) const { return times_power_of_two(v, -exponent); }
    double up(double v) const { return times_power_of_two(v, exponent); }
};

}  // namespace ostrel
