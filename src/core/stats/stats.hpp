// Statistics shared by the numeric families: numpy's linear quantile, the
// two-pass sample standard deviation, a scale that keeps squares and sums in
// range (and the statistics taken through it), and compounding a run of
// returns.  Each
// is written once here and used by the cross-sectional kernels, the analysis
// figures and the chart data alike.  Plain C++; callers may release the GIL.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/power_of_two.hpp"

namespace ostrel::stats {

// ---------------------------------------------------------------- quantiles

// numpy's linear interpolation from a to b at weight t: from whichever end is
// nearer, so that t = 0 gives a and t = 1 gives b exactly and the result does
// not step backwards as t grows.
inline double lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

// np.quantile's default ("linear") rule at level q of m > 0 values, operation
// for operation, so that the result equals numpy's to the last bit.
// `neighbours(i)` gives the i-th smallest value and the one after it
// (i + 1 < m); `largest()` the largest value.  At or past the last position
// numpy takes the largest value for both neighbours and measures the weight
// from position -1: an infinite largest value then gives NaN (inf - inf), as
// numpy does.
template <typename Neighbours, typename Largest>
double linear_quantile(std::size_t m, double q, Neighbours &&neighbours, Largest &&largest) {
    const double last = static_cast<double>(m - 1);
    const double at = last * q;
    if (at < last) {
        const double below = std::floor(at);
        const std::pair<double, double> ab = neighbours(static_cast<std::size_t>(below));
        return lerp(ab.first, ab.second, at - below);
    }
    const double top = largest();
    return lerp(top, top, at + 1.0);
}

// The same over m > 0 values sorted in ascending order.
inline double linear_quantile(const double *sorted, std::size_t m, double q) {
    return linear_quantile(
        m, q, [sorted](std::size_t i) { return std::make_pair(sorted[i], sorted[i + 1]); },
        [sorted, m] { return sorted[m - 1]; });
}

// ---------------------------------------------------------------- moments

// Which values a statistic counts: those that are not NaN (pandas' reductions,
// where +-inf is a value), or the finite ones only.
enum class Counted { Present, Finite };

inline bool counts(double v, Counted rule) {
    return rule == Counted::Present ? !std::isnan(v) : std::isfinite(v);
}

// The squared deviations of the counted values of x[0 .. n) about `mean`:
// the second pass of the two-pass form, summing the squares of deviations from
// a mean taken first.  The one-pass raw moments cancel when the level is large
// against the spread (values near 1e8 moving by 1e-2 lose every digit of the
// variance).  `x` is anything indexed by position: a pointer or a strided view.
struct Squares {
    double sum;
    std::int64_t count;

    // The sample standard deviation (divisor count - 1); NaN below two values.
    double sample_std() const {
        return count < 2 ? NAN : std::sqrt(sum / static_cast<double>(count - 1));
    }
    // Whether no square nor sum left the range of doubles: the sum is neither
    // past the largest double (nor NaN, from a mean that overflowed) nor down
    // where squares lose digits as subnormals or vanish.  Of values whose
    // largest magnitude lies within safe_scale's band, only those without
    // spread (squares of 0: equal values, or fewer than two) fall outside,
    // and scaling changes nothing for them.
    bool in_range() const { return sum >= 0x1p-800 && sum <= DBL_MAX; }
};
template <typename Values>
Squares squared_deviations(const Values &x, std::size_t n, double mean, Counted rule) {
    double squares = 0.0;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!counts(v, rule)) continue;
        squares += (v - mean) * (v - mean);
        ++count;
    }
    return {squares, count};
}

// The mean of the counted values (their sum over their count; NaN for none).
struct Mean {
    double value;
    std::int64_t count;
};
template <typename Values>
Mean mean(const Values &x, std::size_t n, Counted rule) {
    double sum = 0.0;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!counts(v, rule)) continue;
        sum += v;
        ++count;
    }
    return {count > 0 ? sum / static_cast<double>(count) : NAN, count};
}

// ---------------------------------------------------------------- scale

// The power of two that brings the largest finite magnitude of x[0 .. n)
// into [0.5, 1) (NaN and +-inf are left out; none finite, or only zeros,
// needs none).
template <typename Values>
PowerOfTwo unit_scale(const Values &x, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        if (a > largest && a != INFINITY) largest = a;  // false for NaN
    }
    if (largest == 0.0) return {};
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest = f * 2^exponent, 0.5 <= f < 1
    return {exponent};
}

// A power of two that brings values near 1 before they are squared or summed.
// Such sums leave the range of doubles long before the values do: the
// variance of values near 1e160 overflows (1e320 is past 1.8e308) and that of
// values near 1e-165 underflows to 0, so a cross-section scaled that way would
// z-score to NaN or to all 0.  Scaling by a power of two is exact, and every
// sum, product, quotient and square root of the scaled values is the scaled
// result to the last bit: a statistic taken on the scaled values and scaled
// back is the one the values would give in a wider range of doubles.  Values
// whose largest magnitude lies within 2^-400 .. 2^400 square and sum safely
// and are left as they are, so that they are computed as they always were.
// Scaled, the largest magnitude lies in [0.5, 1); a value 2^1022 times
// smaller than it may lose digits as a subnormal, too little to move any sum
// that holds the largest.
// The scale for the finite values of x[0 .. n) (see unit_scale).
template <typename Values>
PowerOfTwo safe_scale(const Values &x, std::size_t n) {
    constexpr int kSafeExponent = 400;
    const PowerOfTwo scale = unit_scale(x, n);
    if (scale.exponent >= -kSafeExponent && scale.exponent <= kSafeExponent) return {};
    return scale;
}

// x read through a power of two: element i is x[i] * 2^-exponent.
template <typename Values>
struct ScaledDown {
    const Values &x;
    PowerOfTwo scale;

    double operator[](std::size_t i) const { return scale.down(x[i]); }
};

// A statistic of x[0 .. n) that must not depend on the values' scale, taken
// where its squares and sums stay inside the range of doubles.  fn(values,
// scale) computes it from `values` (x itself, or x read through `scale`, by
// which it scales back what is not scale-free) and says whether its sums
// stayed in range.  It runs on x as it is first, so that values which need no
// scaling keep every bit and cost nothing more; only when its sums left the
// range does it run again, on x brought near 1 by safe_scale's power of two.
template <typename Values, typename Fn>
void scale_free(const Values &x, std::size_t n, Fn &&fn) {
    if (fn(x, PowerOfTwo{})) return;
    const PowerOfTwo scale = safe_scale(x, n);
    if (!scale.identity()) fn(ScaledDown<Values>{x, scale}, scale);
}

// Mean and sample standard deviation of the counted values, in two passes,
// whatever their scale: values near 1e200 have a deviation near 1e200, not
// inf, and values near 1e-165 not 0.
struct MeanStd {
    double mean, std;
    std::int64_t count;
};
template <typename Values>
MeanStd mean_std(const Values &x, std::size_t n, Counted rule) {
    MeanStd out{};
    scale_free(x, n, [&](const auto &v, PowerOfTwo scale) {
        const Mean m = mean(v, n, rule);
        const Squares s = squared_deviations(v, n, m.value, rule);
        out = {scale.up(m.value), scale.up(s.sample_std()), m.count};
        return s.in_range();
    });
    return out;
}

// ---------------------------------------------------------------- compounding

// Returns compounded in order, stepping over a missing one: after each step
// the running product of 1 + r, minus 1.  A missing r gives a missing value
// and leaves the product as it was, so the run goes on after it as if that
// period had returned 0 (pandas' cumprod, which skips NaN).
class Compounder {
public:
    double step(double r) {
        if (std::isnan(r)) return NAN;
        growth_ *= 1.0 + r;
        return growth_ - 1.0;
    }

private:
    double growth_ = 1.0;
};

// out[i]: r[0 .. i] compounded; r and out may be the same array.
inline void compound(const double *r, std::size_t n, double *out) {
    Compounder c;
    for (std::size_t i = 0; i < n; ++i) out[i] = c.step(r[i]);
}

}  // namespace ostrel::stats
