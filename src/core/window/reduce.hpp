// Window statistics reduced window by window: weighted averages (ema, wma),
// the mean absolute deviation (avedev) and the rank of the newest value
// (ts_rank).  None of them splits into parts that join: a window's weights,
// its mean or its newest value reach every term.
//
// One pattern for the whole family: per_window hands every complete window,
// as a pointer to its n consecutive values, to the statistic's reduce(),
// which computes it from those n values alone.  Nothing carries over from one
// window to the next: a running floating-point sum keeps the roundings of
// values that have left the window.  reduce() is written once over a value
// type V (lanes.hpp): double for one window, or Lanes for eight consecutive
// windows side by side (lane l holds window i + l).
//
// avedev is centred on each window's mean, from its exact sum (exact.hpp: the
// values of `ma`), and is a population mean (divisor n).
//
// NaN and degenerate windows, stated once for the family:
// - No value is skipped.  NaN propagates through ordinary arithmetic, so a
//   window holding a NaN gives NaN, and no other window does.  An infinity
//   makes its deviation from the mean NaN, so avedev gives NaN there too; the
//   weighted sums (ema, wma) give the infinity.
// - ts_rank is never NaN: NaN ranks above every number.
// - A window of equal values has zero spread, exactly: its mean is taken as
//   that value (summing and dividing would turn three times 0.1 into a mean of
//   0.10000000000000002 and leave spurious deviations), and avedev gives 0.
// - A series shorter than the window gives an empty result.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/interrupt.hpp"
#include "core/window/lanes.hpp"
#include "core/window/exact.hpp"

namespace ostrel::window {

using index_t = std::ptrdiff_t;

// The centres of the len - n + 1 windows of x: each window's mean, or exactly
// the common value of a window of equal values (bit for bit: a run of n equal
// values ending at the window's last value).
inline void centres(const double *x, index_t len, index_t n, double *c) {
    exact_sums(x, len, n, c, [n](double s) { return s / static_cast<double>(n); });
    if (n == 1) {
        std::memcpy(c, x, len * sizeof(double));
        return;
    }
    index_t run = 1;
    for (index_t k = 1; k < len; ++k) {
        run = bits(x[k]) == bits(x[k - 1]) ? run + 1 : 1;
        if (run >= n) c[k - n + 1] = x[k];
    }
}

// Windows are taken a chunk at a time, so that the centres and the values of a
// chunk are still in cache when its statistics are reduced.
constexpr index_t kChunk = 4096;  // a multiple of kLanes

// out[i] = k.reduce(x + i, centre + i, n): the statistic of window i, whose
// centre is centre[i].  Kept out of line: inlined into a larger caller, the
// lane loops lose their registers to the caller's and run at half speed.
// `tick` is the whole series' counter, so that a series taken a chunk at a
// time still checks for Ctrl-C however small its chunks' work.
template <typename K, typename Out>
__attribute__((noinline)) void lanes(const double *x, const double *centre, index_t windows,
                                     index_t n, Out *out, const K &k, interrupt::Ticker &tick) {
    index_t i = 0;
    for (; i + kLanes <= windows; i += kLanes) {
        double r[kLanes];
        store(r, k.template reduce<Lanes>(x + i, centre + i, n));
        for (int l = 0; l < kLanes; ++l) out[i + l] = static_cast<Out>(r[l]);
        tick(kLanes * n);
    }
    for (; i < windows; ++i) out[i] = static_cast<Out>(k.template reduce<double>(x + i, centre + i, n));
}

// Statistics that need no centre (the weighted sums, the rank) are handed the
// series itself in its place.
template <typename K, typename Out>
void per_window(const double *x, index_t len, index_t n, Out *out, const K &k) {
    const index_t windows = len - n + 1;
    if (windows <= 0) return;
    interrupt::Ticker tick;
    if constexpr (!K::centred) {
        lanes(x, x, windows, n, out, k, tick);
    } else {
        std::unique_ptr<double[]> c(new double[std::min(windows, kChunk)]);
        for (index_t s = 0; s < windows; s += kChunk) {
            const index_t m = std::min(kChunk, windows - s);
            centres(x + s, m + n - 1, n, c.get());
            tick(m);  // the centres' pass
            lanes(x + s, c.get(), m, n, out + s, k, tick);
        }
    }
}

// The sum over j = 0 .. n-1 of term(j), in two interleaved chains (even and
// odd j), so that consecutive additions do not wait on each other.
template <typename V, typename Term>
OSTREL_LANE V sum_over(index_t n, Term term) {
    V even{}, odd{};
    index_t j = 0;
    for (; j + 1 < n; j += 2) {
        even += term(j);
        odd += term(j + 1);
    }
    if (j < n) even += term(j);
    return even + odd;
}

// ---------------------------------------------------------------- one input

// Sum of w[j] x[j]: the weighted averages.
struct Weighted {
    static constexpr bool centred = false;
    std::vector<double> w;
    template <typename V>
    V reduce(const double *x, const double *, index_t n) const {
        return sum_over<V>(n, [&](index_t j) { return load<V>(x + j) * splat<V>(w[j]); });
    }
};

// The truncated exponential average: weights alpha (1 - alpha)^(n-1-j) for
// column j, alpha = 2 / (n + 1), not divided by their sum (1 - (1 - alpha)^n),
// so a constant c gives c (1 - (1 - alpha)^n): ema([1, 1, 1], 3) is 0.875.
inline Weighted ema_weights(index_t n) {
    Weighted k{std::vector<double>(n)};
    const double alpha = 2.0 / static_cast<double>(n + 1);
    for (index_t j = 0; j < n; ++j) k.w[j] = alpha * std::pow(1.0 - alpha, static_cast<double>(n - 1 - j));
    return k;
}

// Linear weights 2 (j + 1) / (n (n + 1)): the newest value weighs most, the
// weights sum to 1.
inline Weighted wma_weights(index_t n) {
    Weighted k{std::vector<double>(n)};
    const double total = static_cast<double>(n) * static_cast<double>(n + 1);
    for (index_t j = 0; j < n; ++j) k.w[j] = static_cast<double>(2 * (j + 1)) / total;
    return k;
}

struct AveDev {
    static constexpr bool centred = true;
    template <typename V>
    V reduce(const double *x, const double *c, index_t n) const {
        const V m = load<V>(c);
        const V s = sum_over<V>(n, [&](index_t j) { return magnitude(load<V>(x + j) - m); });
        return s / splat<V>(static_cast<double>(n));
    }
};

// The count of older values at or below the newest one, over n; NaN ranks
// above every number and equal to another NaN.  This is the newest value's
// 0-based rank under a stable ascending sort.
struct Rank {
    static constexpr bool centred = false;
    template <typename V>
    V reduce(const double *x, const double *, index_t n) const {
        const V newest = load<V>(x + n - 1), one = splat<V>(1.0), zero{};
        V below = sum_over<V>(n - 1, [&](index_t j) { return select(load<V>(x + j) <= newest, one, zero); });
        below = select(newest != newest, splat<V>(static_cast<double>(n - 1)), below);
        return below / splat<V>(static_cast<double>(n));
    }
};

}  // namespace ostrel::window
