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
// values of `ma`), corrected where that double is too coarse (AveDev), and is
// a population mean (divisor n).
//
// NaN and degenerate windows, stated once for the family:
// - No value is skipped.  NaN propagates through ordinary arithmetic, so a
//   window holding a NaN gives NaN, and no other window does.  An infinity
//   makes its deviation from the mean NaN, so avedev gives NaN there too; the
//   weighted sums (ema, wma) give the infinity.
// - avedev of values far from 1 in magnitude (its sums past 1.8e308, its
//   deviations below the normal range) is mended as the moments are
//   (extremes.hpp).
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
#include <type_traits>
#include <vector>

#include "core/interrupt.hpp"
#include "core/window/exact.hpp"
#include "core/window/extremes.hpp"
#include "core/window/lanes.hpp"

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
// series itself in its place.  A centred statistic's windows are then mended
// where their centre is too coarse for them (mend()), and the series may be
// surveyed on the way (extremes.hpp), a chunk at a time while its values are
// in cache: `seen` gathers what the chunks hold against the band of its order.
template <typename K, typename Out>
void per_window(const double *x, index_t len, index_t n, Out *out, const K &k, Survey *seen = nullptr) {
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
            if (seen) {
                const Survey chunk = survey(x + s, m + n - 1, band_of(K::scaling.order));
                seen->non_finite |= chunk.non_finite;
                seen->outside |= chunk.outside;
            }
            tick(m);  // the centres' pass
            lanes(x + s, c.get(), m, n, out + s, k, tick);
            k.mend(x + s, c.get(), m, n, out + s);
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

// Whether any window i < count may have 0 < r[i] < |c[i]| / 1024, W windows
// side by side (W = 8, 4 or 2): most chunks hold none.  The largest of
// min(|c| - 1024 r, r) over the windows is above 0 where one does.
template <typename V>
OSTREL_LANE bool coarse_lanes(const double *r, const double *c, index_t count, index_t &done) {
    constexpr index_t width = sizeof(V) / sizeof(double);
    const V zero{}, times = zero + 1024.0;
    V most = zero;
    index_t i = 0;
    for (; i + width <= count; i += width) {
        const V rv = load<V>(r + i), cv = load<V>(c + i);
        const V room = (cv < zero ? -cv : cv) - rv * times;
        const V both = rv < room ? rv : room;
        most = both > most ? both : most;
    }
    done = i;
    for (index_t l = 0; l < width; ++l) {
        if (most[l] > 0.0) return true;
    }
    return false;
}
#ifdef OSTREL_QUADS
OSTREL_AVX512 __attribute__((noinline)) inline bool coarse_octs(const double *r, const double *c, index_t count,
                                                                index_t &done) {
    return coarse_lanes<Oct>(r, c, count, done);
}
OSTREL_AVX2 __attribute__((noinline)) inline bool coarse_quads(const double *r, const double *c, index_t count,
                                                               index_t &done) {
    return coarse_lanes<Quad>(r, c, count, done);
}
#endif
inline bool coarse(double r, double c) { return 0.0 < r && r * 1024.0 < std::fabs(c); }
inline bool any_coarse(const double *r, const double *c, index_t count) {
    index_t done = 0;
    bool hit;
#ifdef OSTREL_QUADS
    if (have_avx512()) hit = coarse_octs(r, c, count, done);
    else if (have_avx2()) hit = coarse_quads(r, c, count, done);
    else
#endif
        hit = coarse_lanes<Pair>(r, c, count, done);
    for (index_t i = done; i < count && !hit; ++i) hit = coarse(r[i], c[i]);
    return hit;
}

// The mean absolute deviation from m, the window's mean as a double.  m is off
// the exact mean by up to its last place, and the result by as much: near
// 1e8 that is 1.5e-8, a relative error of 1e-8 on a spread of 1 (1.9e-7 was
// seen).  Where the result is under |m| / 1024, so that m's last place could
// weigh more than 2^-42 of it, mend() sums the window again (closer_mean).
// The choice is the window's own; looking for such windows after a chunk's
// sums, eight at a time, costs less than a test among the sums.
struct AveDev {
    static constexpr bool centred = true;
    static constexpr Scaling scaling{1, {1}};
    template <typename V>
    V reduce(const double *x, const double *c, index_t n) const {
        const V m = load<V>(c);
        const V s = sum_over<V>(n, [&](index_t j) { return magnitude(load<V>(x + j) - m); });
        return s / splat<V>(static_cast<double>(n));
    }

    // out[i], the result of window i of `count` centred on c[i], again where
    // it is coarse, eight windows at a time where there are eight.  Equal
    // values (a result of 0) are exact already.
    template <typename Out>
    void mend(const double *x, const double *c, index_t count, index_t n, Out *out) const {
        if constexpr (std::is_same_v<Out, double>) {
            if (!any_coarse(out, c, count)) return;
        }
        auto again = [&](index_t i) { return coarse(out[i], c[i]); };
        index_t i = 0;
        for (; i + kLanes <= count; i += kLanes) {
            bool any = false;
            for (int l = 0; l < kLanes; ++l) any |= again(i + l);
            if (!any) continue;
            double closer[kLanes];
            store(closer, closer_mean<Lanes>(x + i, c + i, n));
            for (int l = 0; l < kLanes; ++l) {
                if (again(i + l)) out[i + l] = static_cast<Out>(closer[l]);
            }
        }
        for (; i < count; ++i) {
            if (again(i)) out[i] = static_cast<Out>(closer_mean<double>(x + i, c + i, n));
        }
    }

    // The mean of |x - m - miss|, where miss = sum (x - m) / n is what m
    // misses of the exact mean: worked out at the scale of the deviations
    // (x - m is exact for x within a factor of two of m), it is good to the
    // last places of the spread, not of the mean.
    template <typename V>
    static V closer_mean(const double *x, const double *c, index_t n) {
        const V m = load<V>(c), count = splat<V>(static_cast<double>(n));
        const V miss = sum_over<V>(n, [&](index_t j) { return load<V>(x + j) - m; }) / count;
        return sum_over<V>(n, [&](index_t j) { return magnitude((load<V>(x + j) - m) - miss); }) / count;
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
