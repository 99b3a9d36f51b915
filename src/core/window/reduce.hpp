// Window statistics reduced window by window: weighted averages (ema, wma),
// dispersion and shape (var, std, avedev, zscore, skew, kurt), rank and slope
// (ts_rank, slope) and the two-input statistics (covariance, correlation,
// regression).
//
// One pattern for the whole family: per_window hands every complete window,
// as a pointer to its n consecutive values (two pointers for two inputs), to
// the statistic's reduce(), which computes it from those n values alone.
// Nothing carries over from one window to the next: a running floating-point
// sum or moment keeps the roundings of values that have left the window.
//
// Moments are centred (two-pass): the window's mean first, then the powers of
// the deviations from it.  Raw moments (mean of x^4 minus 4 mean x^3 ...)
// cancel when the mean is large against the spread: the excess kurtosis of
// 1, 2, 3, 4, 6 shifted by 1e4 comes out -13.5 from raw moments and -1.2
// two-pass, and a series' correlation with itself near 1e8 comes out 0 or 2.
// Every moment is a population moment (divisor n).
//
// NaN and degenerate windows, stated once for the family:
// - No value is skipped.  NaN propagates through ordinary arithmetic, so a
//   window holding a NaN gives NaN, and no other window does.  An infinity
//   makes its deviation from the mean NaN, so the moment statistics give NaN
//   there too; the weighted sums (ema, wma) give the infinity.
// - ts_rank is never NaN: NaN ranks above every number.
// - A window of equal values has zero spread, exactly: its mean is taken as
//   that value (summing and dividing would turn three times 0.1 into a mean of
//   0.10000000000000002 and leave spurious deviations).  var, std and avedev
//   give 0 there; zscore, skew, kurt, correlation and the regression on a
//   constant x give 0/0, NaN; the regression of a constant y gives 0.
// - A series shorter than the window gives an empty result.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace ostrel::window {

using index_t = std::ptrdiff_t;

template <typename K, typename T, typename Out>
void per_window(const T *x, index_t len, index_t n, Out *out, const K &k) {
    for (index_t i = 0; i + n <= len; ++i) out[i] = static_cast<Out>(k.reduce(x + i, n));
}

template <typename K, typename Out>
void per_window(const double *a, const double *b, index_t len, index_t n, Out *out, const K &k) {
    for (index_t i = 0; i + n <= len; ++i) out[i] = static_cast<Out>(k.reduce(a + i, b + i, n));
}

// ---------------------------------------------------------------- helpers

// Sums of K terms over j = 0 .. n-1, two interleaved accumulators per term so
// that consecutive additions do not wait on each other.
template <std::size_t K, typename Terms>
std::array<double, K> sums(index_t n, Terms terms) {
    std::array<double, K> a{}, b{};
    index_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const std::array<double, K> t = terms(j), u = terms(j + 1);
        for (std::size_t k = 0; k < K; ++k) {
            a[k] += t[k];
            b[k] += u[k];
        }
    }
    if (j < n) {
        const std::array<double, K> t = terms(j);
        for (std::size_t k = 0; k < K; ++k) a[k] += t[k];
    }
    for (std::size_t k = 0; k < K; ++k) a[k] += b[k];
    return a;
}

// The window's mean; exactly the common value when all values are equal.
inline double centre(const double *x, index_t n) {
    const double first = x[0];
    bool equal = true;
    const double total = sums<1>(n, [&](index_t j) {
        equal &= x[j] == first;
        return std::array<double, 1>{x[j]};
    })[0];
    return equal ? first : total / static_cast<double>(n);
}

// Central moments of one window: mean, and the means of d^2 (and d^3, d^4)
// for d the deviation from the mean.
struct Moments {
    double mean, m2, m3, m4;
};

template <int Order>
Moments moments(const double *x, index_t n) {
    const double m = centre(x, n);
    const double dn = static_cast<double>(n);
    if constexpr (Order == 2) {
        const auto s = sums<1>(n, [&](index_t j) {
            const double d = x[j] - m;
            return std::array<double, 1>{d * d};
        });
        return {m, s[0] / dn, 0.0, 0.0};
    } else if constexpr (Order == 3) {
        const auto s = sums<2>(n, [&](index_t j) {
            const double d = x[j] - m, d2 = d * d;
            return std::array<double, 2>{d2, d2 * d};
        });
        return {m, s[0] / dn, s[1] / dn, 0.0};
    } else {
        static_assert(Order == 4);
        const auto s = sums<2>(n, [&](index_t j) {
            const double d = x[j] - m, d2 = d * d;
            return std::array<double, 2>{d2, d2 * d2};
        });
        return {m, s[0] / dn, 0.0, s[1] / dn};
    }
}

// ---------------------------------------------------------------- one input

// The truncated exponential average: weights alpha (1 - alpha)^(n-1-j) for
// column j, alpha = 2 / (n + 1), not divided by their sum (1 - (1 - alpha)^n),
// so a constant c gives c (1 - (1 - alpha)^n): ema([1, 1, 1], 3) is 0.875.
struct Ema {
    std::vector<double> w;
    explicit Ema(index_t n) : w(n) {
        const double alpha = 2.0 / static_cast<double>(n + 1);
        for (index_t j = 0; j < n; ++j) w[j] = alpha * std::pow(1.0 - alpha, static_cast<double>(n - 1 - j));
    }
    double reduce(const double *x, index_t n) const {
        return sums<1>(n, [&](index_t j) { return std::array<double, 1>{x[j] * w[j]}; })[0];
    }
};

// Linear weights 2 (j + 1) / (n (n + 1)): the newest value weighs most, the
// weights sum to 1.
struct Wma {
    std::vector<double> w;
    explicit Wma(index_t n) : w(n) {
        const double total = static_cast<double>(n) * static_cast<double>(n + 1);
        for (index_t j = 0; j < n; ++j) w[j] = static_cast<double>(2 * (j + 1)) / total;
    }
    double reduce(const double *x, index_t n) const {
        return sums<1>(n, [&](index_t j) { return std::array<double, 1>{x[j] * w[j]}; })[0];
    }
};

struct Var {
    double reduce(const double *x, index_t n) const { return moments<2>(x, n).m2; }
};

struct Std {
    double reduce(const double *x, index_t n) const { return std::sqrt(moments<2>(x, n).m2); }
};

struct AveDev {
    double reduce(const double *x, index_t n) const {
        const double m = centre(x, n);
        const double s = sums<1>(n, [&](index_t j) { return std::array<double, 1>{std::fabs(x[j] - m)}; })[0];
        return s / static_cast<double>(n);
    }
};

// The newest value against its own window.
struct ZScore {
    double reduce(const double *x, index_t n) const {
        const Moments mo = moments<2>(x, n);
        return (x[n - 1] - mo.mean) / std::sqrt(mo.m2);
    }
};

// Skewness, times the bias correction sqrt(n (n - 1)) / (n - 2) when n > 2.
struct Skew {
    double correction = 1.0;
    explicit Skew(index_t n) {
        if (n > 2) correction = std::sqrt(static_cast<double>(n * (n - 1))) / static_cast<double>(n - 2);
    }
    double reduce(const double *x, index_t n) const {
        const Moments mo = moments<3>(x, n);
        const double sd = std::sqrt(mo.m2);
        return correction * (mo.m3 / (sd * sd * sd));
    }
};

// Excess kurtosis; bias-corrected (the sample G2) when n > 3.
struct Kurt {
    double reduce(const double *x, index_t n) const {
        const Moments mo = moments<4>(x, n);
        const double ratio = mo.m4 / (mo.m2 * mo.m2);
        if (n <= 3) return ratio - 3.0;
        const double dn = static_cast<double>(n);
        return ((dn * dn - 1.0) * ratio - 3.0 * (dn - 1.0) * (dn - 1.0)) / ((dn - 2.0) * (dn - 3.0));
    }
};

// The count of older values at or below the newest one, over n; NaN ranks
// above every number and equal to another NaN.  This is the newest value's
// 0-based rank under a stable ascending sort.  Compared in the series' own
// type, so large integers rank exactly.
template <typename T>
struct Rank {
    double reduce(const T *x, index_t n) const {
        const T newest = x[n - 1];
        index_t below = 0;
        if (newest != newest) {
            below = n - 1;
        } else {
            for (index_t j = 0; j + 1 < n; ++j) below += x[j] <= newest;
        }
        return static_cast<double>(below) / static_cast<double>(n);
    }
};

// Least-squares slope of the values against their positions 0 .. n-1, per
// position: sum (j - c)(y_j - mean) / sum (j - c)^2 with c = (n - 1) / 2, the
// latter n (n^2 - 1) / 12.  Window 1 gives 0/0, NaN.
struct Slope {
    double reduce(const double *y, index_t n) const {
        const double m = centre(y, n);
        const double c = static_cast<double>(n - 1) / 2.0;
        const double s = sums<1>(n, [&](index_t j) {
            return std::array<double, 1>{(static_cast<double>(j) - c) * (y[j] - m)};
        })[0];
        const double dn = static_cast<double>(n);
        return s / (dn * (dn * dn - 1.0) / 12.0);
    }
};

// ---------------------------------------------------------------- two inputs

// Sums of the co-deviations and of the squared deviations of a and b from their window means.
inline std::array<double, 3> codeviations(const double *a, const double *b, index_t n) {
    const double ma = centre(a, n), mb = centre(b, n);
    return sums<3>(n, [&](index_t j) {
        const double da = a[j] - ma, db = b[j] - mb;
        return std::array<double, 3>{da * db, da * da, db * db};
    });
}

struct Covariance {
    double reduce(const double *a, const double *b, index_t n) const {
        return codeviations(a, b, n)[0] / static_cast<double>(n);
    }
};

struct Correlation {
    double reduce(const double *a, const double *b, index_t n) const {
        const auto s = codeviations(a, b, n);
        const double dn = static_cast<double>(n);
        return (s[0] / dn) / (std::sqrt(s[1] / dn) * std::sqrt(s[2] / dn));
    }
};

// Slope of y on x.
struct Regression {
    double reduce(const double *x, const double *y, index_t n) const {
        const auto s = codeviations(x, y, n);
        return s[0] / s[1];
    }
};

}  // namespace ostrel::window
